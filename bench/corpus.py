#!/usr/bin/env python3
"""Corpora of ARM machine code for the decoder benchmarks.

A corpus is named, or a comma-separated list of files and directories (a
directory gives its regular files in path order; links are skipped); ELF
files are stripped with arm-none-eabi-strip, everything is concatenated:
  archives          the toolchain's .a libraries in path order, the first
                    SIZE bytes (default 8 MiB)
  shared-libraries  the stripped ARM shared libraries of Debian's cross
                    library packages (scripts/setup installs them), about
                    10.9 MB

Run as a program it writes one corpus to a file (used by xz-decode-bench).
Exit status: 0 written, 2 on a failure."""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

ARM_LIBRARY_DIRS = ["/usr/lib/arm-none-eabi/lib", "/usr/lib/gcc/arm-none-eabi"]
SHARED_LIBRARY_PACKAGES = [
    "libc6-armhf-cross", "libc6-armel-cross", "libstdc++6-armhf-cross", "libstdc++6-armel-cross",
    "libasan8-armhf-cross", "libasan8-armel-cross", "libubsan1-armhf-cross", "libubsan1-armel-cross",
    "libgfortran5-armhf-cross", "libgomp1-armhf-cross"]
DEFAULT_SIZE = 8 << 20


class Failure(Exception):
    pass


def run(cmd, timeout):
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout,
                           env=dict(os.environ, QEMU_AUDIO_DRV="none"))
    except subprocess.TimeoutExpired:
        raise Failure(f"no end within {timeout} s: {' '.join(map(str, cmd))}")
    except OSError as e:
        raise Failure(f"cannot run {cmd[0]}: {e}")
    return p.returncode, p.stdout.decode("latin-1")


def arm_code(size):
    """size bytes of ARM machine code: the toolchain's libraries, in order."""
    files = sorted(p for d in ARM_LIBRARY_DIRS for p in pathlib.Path(d).rglob("*.a") if p.is_file())
    data = bytearray()
    for f in files:
        if len(data) >= size:
            break
        data += f.read_bytes()
    if len(data) < size:
        raise Failure(f"only {len(data)} bytes of ARM libraries under {ARM_LIBRARY_DIRS}")
    return bytes(data[:size])


def stripped(path, work):
    """The file's bytes; ELF files stripped of everything but what runs."""
    data = path.read_bytes()
    if not data.startswith(b"\x7fELF"):
        return data
    out = work / "stripped.elf"
    status, text = run(["arm-none-eabi-strip", "--strip-all", "-o", out, path], 60)
    if status != 0:
        raise Failure(f"arm-none-eabi-strip {path} failed:\n{text}")
    return out.read_bytes()


def shared_library_files():
    """The shared objects (regular files, no links) of SHARED_LIBRARY_PACKAGES."""
    status, text = run(["dpkg-query", "-L"] + SHARED_LIBRARY_PACKAGES, 60)
    if status != 0:
        raise Failure(f"dpkg-query -L failed (install them with scripts/setup):\n{text}")
    files = set()
    for line in text.splitlines():
        p = pathlib.Path(line.strip())
        if ".so" in p.name and p.is_file() and not p.is_symlink() and p.read_bytes()[:4] == b"\x7fELF":
            files.add(p)
    return sorted(files)


def corpus(spec, size, work):
    """The bytes of one corpus (see the corpora above)."""
    if spec == "archives":
        return arm_code(size)
    if spec == "shared-libraries":
        paths = shared_library_files()
    else:
        paths = []
        for part in spec.split(","):
            p = pathlib.Path(part)
            if p.is_dir():
                paths += sorted(f for f in p.rglob("*") if f.is_file() and not f.is_symlink())
            elif p.is_file():
                paths.append(p)
            else:
                raise Failure(f"corpus {part}: no such file or directory")
    data = b"".join(stripped(p, work) for p in paths)
    if not data:
        raise Failure(f"corpus {spec} is empty")
    return data


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                epilog="\n".join(__doc__.splitlines()[2:]),
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("corpus", metavar="NAME|DIR|FILE[,...]")
    p.add_argument("-o", "--output", required=True, help="file to write")
    p.add_argument("--size", type=int, default=DEFAULT_SIZE, help="bytes of the archives corpus")
    args = p.parse_args()
    if args.size <= 0:
        p.error("--size must be positive")
    try:
        with tempfile.TemporaryDirectory(prefix="corpus-") as tmp:
            data = corpus(args.corpus, args.size, pathlib.Path(tmp))
        pathlib.Path(args.output).write_bytes(data)
    except (Failure, OSError) as e:
        print(f"corpus.py: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
