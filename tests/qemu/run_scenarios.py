#!/usr/bin/env python3
"""Boots the test system image in QEMU through the real boot image.

Reads the scenario table (scenarios.txt) and the machine list
(machines.txt), and for each scenario asked for: packs the test system
image with tavro-pack (or patches a packed image to damage its payload),
starts qemu-system-arm with the boot-stage harness, waits for the system
image's result line or the start-up console's halt message, and checks them
against the scenario's expectations. Each scenario runs in its own temporary
directory and ends within a hard time limit; a scenario that reaches the
limit fails.

Exit status: 0 when every scenario passed, 1 when one failed, 2 on bad usage.
"""

import argparse
import pathlib
import re
import shlex
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from qemu_process import Qemu, ScenarioError, parse_result, scenario_main
import signing

HARNESS_PREFIX = "tavro-harness "
HALT_TEXT = "\n\n -- System halted"
XZ_MAGIC = b"\xfd7zXZ\x00"

# The harness and its stack lie at RAM base + 0x10000 .. + 0x20000.
HARNESS_END = 0x20000

MESSAGES = {
    "wrong-magic": "Input is not in the XZ format (wrong magic bytes)",
    "sha256-check": "Input was encoded with settings that are not supported by this XZ decoder",
    "x86-filter": "Input was encoded with settings that are not supported by this XZ decoder",
    "flipped-byte": "XZ-compressed data is corrupt",
}


def number(text):
    return int(text, 0)


def load_machines(path):
    machines = {}
    for line in pathlib.Path(path).read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        f = line.split()
        if len(f) < 8:
            raise ScenarioError(f"{path}: short line: {line}")
        machines[f[0]] = {
            "machine": f[1],
            "cpu": None if f[2] == "-" else f[2],
            "base": number(f[3]) - 0x10000,
            "midr": number(f[4]),
            "method": f[5],
            "entry": f[6],
            "options": f[8:] if len(f) > 8 else [],
        }
    return machines


def load_scenarios(path, machines):
    """name, then setup words, then 'expect:' and expectation words. A line
    named "cpu-*" with cpu=* stands for one scenario per machine; there
    mode=entry and masks=entry follow the machine's entry mode, and a Hyp
    entry is also checked for the Hyp hand-over."""
    scenarios = []
    for line in pathlib.Path(path).read_text().splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        words = shlex.split(line, comments=True)
        if "expect:" not in words:
            raise ScenarioError(f"{path}: no 'expect:' in: {line}")
        i = words.index("expect:")
        setup = dict(w.split("=", 1) for w in words[1:i])
        expect = dict(w.split("=", 1) for w in words[i + 1:])
        if setup.get("cpu") != "*":
            scenarios.append({"name": words[0], "setup": setup, "expect": expect})
            continue
        for name, m in machines.items():
            s, e = dict(setup, cpu=name), dict(expect)
            hyp = m["entry"] == "hyp"
            if hyp:
                s["h.mode"] = "hyp"
                e.update(hsctlr="off", hvbar="boot")
            if e.get("mode") == "entry":
                e["mode"] = "hyp" if hyp else "svc"
            if e.get("masks") == "entry":
                e["masks"] = "AIF" if hyp else "IF"
            scenarios.append({"name": words[0].replace("*", name), "setup": s, "expect": e})
    return scenarios


def page_table_flags(machine):
    """Section flags of the flat page table the machine's row builds, or None."""
    method = machine["method"]
    if method in ("mmu", "mmu_v6", "faraday"):
        return "1e"
    if method == "mmu_v7":
        # cortex-r5 (PMSA, no VMSA) turns the caches on without a table.
        return None if (machine["midr"] >> 4) & 0xfff == 0xc15 else "0e"
    return None


def base_relative(value, base):
    """'+0x100' is base-relative, anything else absolute."""
    if value.startswith("+"):
        return base + number(value[1:])
    return number(value)


def payload_offset(image):
    """The .xz stream's offset: offset_table slot 2, at the start of the data
    section (PE BaseOfData); file offsets and link addresses are the same."""
    (data_start,) = struct.unpack_from("<I", image, 0x70)
    (at,) = struct.unpack_from("<I", image, data_start + 8)
    if image[at:at + len(XZ_MAGIC)] != XZ_MAGIC:
        raise ScenarioError(f"no .xz stream at offset_table slot 2 ({at:#x})")
    return at


def patch_payload(image, damage):
    data = bytearray(image)
    at = payload_offset(image)
    if damage == "wrong-magic":
        data[at + 1] ^= 0x20
    elif damage == "sha256-check":
        data[at + 7] = 0x0a
        struct.pack_into("<I", data, at + 8, zlib.crc32(bytes(data[at + 6:at + 8])))
    elif damage == "x86-filter":
        block = at + 12
        if data[block] != 0x02 or data[block + 2] != 0x07:
            raise ScenarioError("block header is not the ARM + LZMA2 layout")
        data[block + 2] = 0x04
        struct.pack_into("<I", data, block + 8, zlib.crc32(bytes(data[block:block + 8])))
    elif damage == "flipped-byte":
        data[at + 12 + 12 + 40] ^= 0x01
    else:
        raise ScenarioError(f"unknown damage {damage}")
    return bytes(data)


def read_symbols(path):
    """The 'OFFSET NAME' lines tavro-pack --symbols wrote, as a dict."""
    symbols = {}
    for line in pathlib.Path(path).read_text().splitlines():
        offset, name = line.split(None, 1)
        symbols[name] = int(offset, 16)
    return symbols


def boot_symbol(symbols, name):
    if name not in symbols:
        raise ScenarioError(f"the boot image has no symbol {name}")
    return symbols[name]


def parse_harness(text):
    for line in text.splitlines():
        if line.startswith(HARNESS_PREFIX):
            f = dict(w.split("=", 1) for w in line[len(HARNESS_PREFIX):].split())
            return {k: int(v, 16) for k, v in f.items()}
    return None


class Runner:
    def __init__(self, args, machines):
        self.args = args
        self.machines = machines
        self.symbols = {}  # of the last boot image packed

    def system_image(self, name):
        kind, _, form = name.partition("-")
        path = pathlib.Path(self.args.arm_dir) / "tests/system-image" / f"system-image-{kind}.{form or 'bin'}"
        if not path.exists():
            raise ScenarioError(f"no test system image {path}")
        return path

    def pack(self, setup, work):
        image = self.system_image(setup.get("image", "small"))
        out = work / "boot.img"
        cmd = [self.args.pack, "--startup-console", setup.get("console", "none")]
        if image.suffix == ".bin":
            cmd += ["--bss-size", "2048"]
        cmd += [str(image), "-o", str(out), "--symbols", str(work / "boot.sym")]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise ScenarioError(f"tavro-pack failed: {r.stderr.strip()}")
        self.symbols = read_symbols(work / "boot.sym")
        data = out.read_bytes()
        if "damage" in setup:
            data = patch_payload(data, setup["damage"])
            out.write_bytes(data)
        if setup.get("sign") == "1":
            # Signed with a key made for this run; sbverify must accept the
            # file, and the signed file itself is booted.
            signed = work / "boot-signed.img"
            stem = signing.make_key(work, "signer")
            signing.sign(out, stem, signed)
            signing.verify(signed, stem)
            out, data = signed, signed.read_bytes()
        return out, data, image.stat().st_size

    def direct_image(self, setup, work):
        """The test system image itself, entered by the harness at RAM start
        + 0x8000 over a page table the harness builds: checks the checks."""
        data = bytearray(self.system_image(setup.get("image", "small")).read_bytes())
        if "corrupt" in setup:
            data[number(setup["corrupt"])] ^= 0x01
        out = work / "system.img"
        out.write_bytes(data)
        return out, bytes(data), len(data)

    def run(self, scenario):
        setup, expect = scenario["setup"], scenario["expect"]
        m = self.machines.get(setup.get("cpu", ""))
        if m is None:
            raise ScenarioError(f"unknown cpu {setup.get('cpu')}")
        base = m["base"]
        with tempfile.TemporaryDirectory(prefix="tavro-qemu-") as tmp:
            work = pathlib.Path(tmp)
            if "direct" in setup:
                boot_img, boot_bytes, unpacked = self.direct_image(setup, work)
                load = base_relative(setup.get("at", "+0x8000"), base)
            else:
                boot_img, boot_bytes, unpacked = self.pack(setup, work)
                load = base_relative(setup.get("at", "+0x1000000"), base)
            machine = setup.get("machine", m["machine"])
            qemu = [self.args.qemu, "-M", machine]
            if m["cpu"]:
                qemu += ["-cpu", m["cpu"]]
            qemu += m["options"] + setup.get("qemu", "").split()
            qemu += ["-display", "none", "-serial", "none", "-nic", "none",
                     "-kernel", str(pathlib.Path(self.args.arm_dir) / "tests/qemu/harness.bin"),
                     "-device", f"loader,file={boot_img},addr={load:#x},force-raw=on"]
            harness = ["image=%#x" % load]
            if "direct" in setup:
                harness.append("road=direct")
            tree_at = None
            if "tree" in setup:
                dts = pathlib.Path(self.args.trees) / (setup["tree"] + ".dts")
                dtb = work / "tree.dtb"
                subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", str(dtb), str(dts)],
                               check=True, timeout=30)
                tree_at = base_relative(setup.get("tree_at", "+0x7000000"), base)
                qemu += ["-device", f"loader,file={dtb},addr={tree_at:#x},force-raw=on"]
                harness.append("tree=%#x" % tree_at)
            dest = None
            if "uefi" in setup:
                dest = base_relative(setup["uefi"], base)
                entry = self.uefi_entry(boot_bytes, load)
                harness += ["road=uefi", "entry=%#x" % entry, "dest=%#x" % dest]
            if "untouched" in expect:
                start = (base + 0x8000 + unpacked + 3) & ~3
                harness += ["fill=%#x" % start, "fill_len=%#x" % number(expect["untouched"])]
            for key, value in setup.items():
                if key.startswith("h."):
                    if value.startswith("+"):
                        value = "%#x" % base_relative(value, base)
                    harness.append(f"{key[2:]}={value}")
            qemu += ["-semihosting-config",
                     "enable=on,target=native,arg=harness,arg=" + " ".join(harness).replace(",", ",,")]

            proc = Qemu(qemu, tmp)
            try:
                deadline = time.monotonic() + self.args.timeout
                if "halt" in expect:
                    message = MESSAGES.get(expect["halt"], expect["halt"])
                    want = "\n\n" + message + HALT_TEXT
                    if not proc.wait_for(lambda t: want in t, deadline):
                        raise ScenarioError(f"no halt message {message!r}; output:\n{proc.text()}")
                    if "untouched" in expect:
                        self.check_untouched(proc, expect["untouched"], base, unpacked, work)
                    return f"halted with {message!r}"
                if not proc.wait_for(lambda t: parse_result(t) is not None, deadline):
                    ended = proc.proc.poll()
                    why = (f"QEMU ended with status {ended}" if ended is not None
                           else f"nothing within {self.args.timeout} s")
                    raise ScenarioError(f"no result line ({why}); output:\n{proc.text()}")
                status, text = proc.finish()
            finally:
                proc.stop()
            result = parse_result(text)
            stage = parse_harness(text) or {}
            self.check(expect, result, status, m, base, stage, tree_at, boot_bytes, load, dest, unpacked)
            return " ".join(f"{k}={v}" for k, v in result.items())

    def uefi_entry(self, image, load):
        return load + boot_symbol(self.symbols, "start_from_uefi")

    def check_untouched(self, proc, spec, base, unpacked, work):
        """spec: LEN — the LEN bytes behind destination + unpacked size still
        hold the harness's fill pattern."""
        length = number(spec)
        start = base + 0x8000 + unpacked
        start = (start + 3) & ~3
        dump = work / "dump.bin"
        proc.monitor(f'pmemsave {start:#x} {length:#x} "{dump}"')
        end = time.monotonic() + 10
        while (not dump.exists() or dump.stat().st_size < length) and time.monotonic() < end:
            time.sleep(0.05)
        if not dump.exists():
            raise ScenarioError("the monitor wrote no memory dump")
        data = dump.read_bytes()
        for i in range(0, length, 4):
            (word,) = struct.unpack_from("<I", data, i)
            if word != ((start + i) ^ 0xa5a5a5a5):
                raise ScenarioError(f"memory at {start + i:#x} behind the destination was written")

    def check(self, expect, result, status, m, base, stage, tree_at, image, load, dest, unpacked):
        def field(key):
            if key not in result:
                raise ScenarioError(f"result line lacks {key}: {result}")
            return int(result[key], 16)

        problems = []
        cpsr = field("cpsr")
        sctlr = field("sctlr")
        for key, want in expect.items():
            if key == "status":
                if status != number(want):
                    problems.append(f"exit status {status}, expected {want}")
            elif key in ("r0", "r1", "r2"):
                if want == "board":
                    value = stage.get("board")
                elif want == "tree":
                    value = tree_at if tree_at is not None else stage.get("tree")
                else:
                    value = number(want)
                if field(key) != value:
                    problems.append(f"{key}={result[key]}, expected {value:#x}")
            elif key == "pc":
                value = dest if want == "dest" else base_relative(want, base)
                if field("pc") != value:
                    problems.append(f"pc={result['pc']}, expected {value:#x}")
            elif key == "mode":
                modes = {"usr": 0x10, "svc": 0x13, "hyp": 0x1a, "sys": 0x1f}
                if cpsr & 0x1f != modes[want]:
                    problems.append(f"cpsr={cpsr:#x}, expected {want} mode")
            elif key == "masks":
                bits = {"I": 0x80, "F": 0x40, "A": 0x100}
                mask = sum(bits[c] for c in want)
                if cpsr & mask != mask:
                    problems.append(f"cpsr={cpsr:#x}, expected {want} masked")
            elif key == "unmasked":
                bits = {"I": 0x80, "F": 0x40, "A": 0x100}
                mask = sum(bits[c] for c in want)
                if cpsr & mask:
                    problems.append(f"cpsr={cpsr:#x}, expected {want} not masked")
            elif key == "thumb":
                if cpsr & 0x20:
                    problems.append(f"cpsr={cpsr:#x}: Thumb state")
            elif key == "mmu":
                if (sctlr & 1) != (want == "on"):
                    problems.append(f"sctlr={sctlr:#x}, expected MMU {want}")
            elif key == "dcache":
                if bool(sctlr & 4) != (want == "on"):
                    problems.append(f"sctlr={sctlr:#x}, expected data cache {want}")
            elif key == "sum":
                if result.get("sum") != want:
                    problems.append(f"sum={result.get('sum')}, expected {want}")
            elif key == "pt":
                flags = page_table_flags(m) if want == "row" else want
                if flags == "none":
                    if result.get("pt") in ("1e", "0e"):
                        problems.append(f"pt={result.get('pt')}, expected no table")
                elif flags is not None and result.get("pt") != flags:
                    problems.append(f"pt={result.get('pt')}, expected {flags}")
            elif key == "hsctlr":
                h = field("hsctlr")
                if want == "off" and h & 0x5:
                    problems.append(f"hsctlr={h:#x}, expected M and C clear")
            elif key == "hvbar" and want == "moved":
                # relocated: the copy's boot_hyp_vectors, above the unpacked image
                h = field("hvbar")
                copy_floor = base + 0x8000 + unpacked
                if h % 32 or h < copy_floor:
                    problems.append(f"hvbar={h:#x}, expected the relocated copy's vectors "
                                    f"above {copy_floor:#x}")
            elif key == "hvbar":
                h = field("hvbar")
                vectors = load + boot_symbol(self.symbols, "boot_hyp_vectors")
                if h != vectors:
                    problems.append(f"hvbar={h:#x}, expected boot_hyp_vectors at {vectors:#x}")
            else:
                problems.append(f"unknown expectation {key}")
        if problems:
            raise ScenarioError("; ".join(problems) + f"\nresult: {result}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("scenarios", nargs="*", help="names to run (default: all)")
    p.add_argument("--table", default=str(pathlib.Path(__file__).with_name("scenarios.txt")))
    p.add_argument("--machines", required=True, help="the machine list (machines.txt)")
    p.add_argument("--arm-dir", required=True, help="the ARM build tree")
    p.add_argument("--pack", required=True, help="the tavro-pack tool")
    p.add_argument("--trees", default=str(pathlib.Path(__file__).with_name("trees")))
    p.add_argument("--qemu", default="qemu-system-arm")
    p.add_argument("--timeout", type=float, default=60.0, help="seconds per scenario")
    p.add_argument("--list", action="store_true", help="list the scenarios and exit")
    args = p.parse_args()
    machines = {}

    def load():
        machines.update(load_machines(args.machines))
        return load_scenarios(args.table, machines)

    return scenario_main("run_scenarios", args, load, lambda: Runner(args, machines),
                         paths=("arm_dir", "pack", "trees"))


if __name__ == "__main__":
    sys.exit(main())
