#!/usr/bin/env python3
"""Start-up cost of the bare road on QEMU's virt machine, in guest instructions.

Boots the boot image with test system images (the test image's code alone,
and the same code followed by each corpus of ARM machine code) under
-icount shift=0,sleep=off, where the generic timer ticks once every 16 guest
instructions and the test image reports the count at its entry (cntvct=).
The decoder's own part is measured by running the image's decoder library
(the same ARMv4 objects) alone on the same payload stream, from the CRC
table's fill to its release (decode_count.bin). The rest of each boot is
spent outside the decoder: firmware stub, start-up sequence, relocation,
cache work, table fix-up, and the test image's few instructions up to the
count. Also prints the boot image's stub size (everything but the payload
and its size word), packed with a one-byte system image.

Corpora (--corpus, repeatable; default archives and shared-libraries): see
bench/corpus.py.

Exit status: 0 when measured and the outside share stays under 2 %, the stub
at or below 56 KiB and each named corpus within its decoder aim, 1 when a
target is missed, 2 on a setup or run failure."""

import argparse
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
import corpus as corpora  # noqa: E402  (bench/corpus.py)

TICK_INSTRUCTIONS = 16          # CNTFRQ 62.5 MHz, one instruction a nanosecond
STREAM_BLOCK = 0x42000000       # decode_count.cpp's stream_block
STUB_LIMIT = 56 * 1024
OUTSIDE_LIMIT = 0.02
# Decoder instructions per unpacked byte that the named corpora must not exceed.
DECODER_AIMS = {"archives": 31.0, "shared-libraries": 66.0}


Failure = corpora.Failure


def system_image(code, extra):
    """The test system image: its code, extra bytes, size word at 0x08 and
    the CRC-32 of everything before the last word (as the image checks)."""
    body = bytearray(code)
    body += bytes(-len(body) % 4)
    body += extra + bytes(-len(extra) % 4)
    struct.pack_into("<I", body, 0x08, len(body) + 4)
    return bytes(body + struct.pack("<I", zlib.crc32(body)))


run = corpora.run


def field(text, prefix, key):
    for line in text.splitlines():
        if line.startswith(prefix):
            for w in line.split():
                if w.startswith(key + "="):
                    return w[len(key) + 1:]
    raise Failure(f"no {key}= in a '{prefix}' line:\n{text}")


def qemu_base(args):
    return [args.qemu, "-M", "virt", "-cpu", "cortex-a15", "-m", "512", "-nodefaults",
            "-display", "none", "-monitor", "none", "-serial", "none", "-nic", "none",
            "-icount", "shift=0,sleep=off", "-semihosting-config", "enable=on,target=native"]


def pack(args, image, work, name):
    """Packs image into a boot image; returns (file bytes, symbol offsets)."""
    src = work / f"{name}.sys"
    out = work / f"{name}.img"
    sym = work / f"{name}.sym"
    src.write_bytes(image)
    status, text = run([args.pack, src, "--bss-size", "2048", "-o", out, "--symbols", sym,
                        "--stub-dir", args.stub_dir], 300)
    if status != 0:
        raise Failure(f"tavro-pack failed:\n{text}")
    symbols = {}
    for line in sym.read_text().splitlines():
        offset, label = line.split(None, 1)
        symbols[label] = int(offset, 16)
    return out, out.read_bytes(), symbols


def boot_count(args, image_path):
    status, text = run(qemu_base(args) + ["-kernel", image_path], args.timeout)
    if status != 0:
        raise Failure(f"boot ended with status {status}:\n{text}")
    return int(field(text, "tavro-system-image ", "cntvct"), 16) * TICK_INSTRUCTIONS


def decode_count(args, stream, unpacked, work):
    block = work / "stream.block"
    block.write_bytes(struct.pack("<II", len(stream), unpacked) + stream)
    status, text = run(qemu_base(args) + [
        "-kernel", args.decode_count,
        "-device", f"loader,file={block},addr={STREAM_BLOCK:#x},force-raw=on"], args.timeout)
    if status != 0:
        raise Failure(f"decode_count failed (status {status}):\n{text}")
    out = int(field(text, "decode-count ", "out"), 16)
    if out != unpacked:
        raise Failure(f"decode_count unpacked {out} bytes, expected {unpacked}")
    return int(field(text, "decode-count ", "ticks"), 16) * TICK_INSTRUCTIONS


def measure(args, name, image, work):
    path, data, sym = pack(args, image, work, name)
    start, size_word = sym["payload_start"], sym["unpacked_size_word"]
    stream = data[start:size_word]
    unpacked = struct.unpack_from("<I", data, size_word)[0]
    total = boot_count(args, path)
    decoder = decode_count(args, stream, unpacked, work)
    return {"unpacked": unpacked, "stream": len(stream), "total": total, "decoder": decoder,
            "outside": total - decoder}


def stub_size(args, work):
    """The boot image's size less its payload and size word, packed with a
    one-byte system image."""
    _, data, sym = pack(args, b"\0", work, "tiny")
    return len(data) - (sym["unpacked_size_word"] + 4 - sym["payload_start"])


def main():
    build = os.environ.get("TAVRO_BUILD_DIR", "build")
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                epilog="\n".join(__doc__.splitlines()[2:]),
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=build,
                   help="build directory (default: $TAVRO_BUILD_DIR, else build)")
    p.add_argument("--corpus", action="append", metavar="NAME|DIR|FILE[,...]",
                   help="a corpus of ARM code to unpack (repeatable; default archives and "
                   "shared-libraries)")
    p.add_argument("--size", type=int, default=corpora.DEFAULT_SIZE,
                   help="bytes of the archives corpus (default 8 MiB)")
    p.add_argument("--qemu", default="qemu-system-arm")
    p.add_argument("--timeout", type=int, default=600, help="seconds per QEMU run")
    args = p.parse_args()
    if args.size <= 0:
        p.error("--size must be positive")
    b = pathlib.Path(args.build).resolve()
    args.pack = b / "tools/tavro-pack/tavro-pack"
    args.stub_dir = b / "arm/boot/image"
    args.decode_count = b / "arm/bench/startup-cost/decode_count.bin"
    code_path = b / "arm/tests/system-image/system-image-code.bin"
    for f in (args.pack, args.stub_dir, args.decode_count, code_path):
        if not f.exists():
            print(f"run.py: {f} missing: build the tree first", file=sys.stderr)
            return 2

    specs = args.corpus or ["archives", "shared-libraries"]
    try:
        code = code_path.read_bytes()
        with tempfile.TemporaryDirectory(prefix="startup-cost-") as tmp:
            work = pathlib.Path(tmp)
            small = measure(args, "small", system_image(code, b""), work)
            large = [(spec, measure(args, "large", system_image(code, corpora.corpus(spec, args.size, work)),
                                    work))
                     for spec in specs]
            stub = stub_size(args, work)
    except Failure as e:
        print(f"run.py: {e}", file=sys.stderr)
        return 2

    print("bare road, QEMU virt cortex-a15, -icount shift=0,sleep=off (instructions since reset)")
    print(f"small: {small['unpacked']:9} bytes unpacked from {small['stream']:8}: "
          f"total {small['total']:11}, decoder {small['decoder']:11}, outside {small['outside']:9}")
    print(f"fixed overhead outside the decoder (small): {small['outside']} instructions")
    ok = True
    for spec, m in large:
        grown = m["unpacked"] - small["unpacked"]
        per_byte = (m["total"] - small["total"]) / grown
        decoder_per_byte = (m["decoder"] - small["decoder"]) / grown
        outside_per_byte = (m["outside"] - small["outside"]) / grown
        share = m["outside"] / m["total"]
        aim = DECODER_AIMS.get(spec)
        print(f"corpus {spec}: {m['unpacked']} bytes unpacked from {m['stream']}: "
              f"total {m['total']}, decoder {m['decoder']}, outside {m['outside']}")
        print(f"  per unpacked byte (corpus - small): {per_byte:.2f} instructions, "
              f"decoder {decoder_per_byte:.2f}" + (f" (aim <= {aim})" if aim else "") +
              f", outside {outside_per_byte:.4f}")
        print(f"  share outside the decoder: {100.0 * share:.2f} % (target < 2 %)")
        ok = ok and share < OUTSIDE_LIMIT and (aim is None or decoder_per_byte <= aim)
    print(f"stub (image without payload and size word, one-byte system image): {stub} bytes "
          f"(target <= {STUB_LIMIT})")
    return 0 if ok and stub <= STUB_LIMIT else 1


if __name__ == "__main__":
    sys.exit(main())
