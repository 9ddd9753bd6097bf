#!/usr/bin/env python3
"""Boots the test system image through U-Boot on both roads (QEMU virt,
cortex-a15, Debian's u-boot-qemu as the firmware): bootz enters the boot
image at its first byte, bootefi starts it as a UEFI application.

Reads the scenario table (scenarios.txt) and for each scenario asked for:
packs the test system image with tavro-pack, puts the files into RAM (QEMU's
loader device) or onto a FAT disk, starts qemu-system-arm with U-Boot as its
firmware, stops the autoboot, types the scenario's commands at U-Boot's
prompt, waits for the system image's report and checks it against the
scenario's expectations. Each scenario runs in its own temporary directory
and ends within a hard time limit; one that reaches it fails, and so does a
boot command that gives control back to U-Boot.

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
import uuid
import zlib

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "qemu"))
sys.path.insert(0, str(HERE.parent / "uefi-qemu"))
from qemu_process import Qemu, ScenarioError, parse_line, parse_result, scenario_main  # noqa: E402
import run_scenarios as bare  # noqa: E402
import run_uefi_scenarios as uefi  # noqa: E402

FIRMWARE = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
AUTOBOOT = "Hit any key to stop autoboot"
PROMPT = re.compile(r"(?:^|\n)=> ")
TREE_PREFIX = "tavro-tree "
RAM_BASE = 0x40000000
KERNEL_ADDR = 0x40400000      # U-Boot's ${kernel_addr_r}
INITRD_ADDR = 0x44000000      # and ${ramdisk_addr_r}
OPTION_ADDR = 0x48000000      # a Boot#### value, BootOrder 4 KiB above
FREE_RAM_BEHIND = 70680       # what the bare road needs behind the boot image
APP_PATH = "tavro/tavro.efi"  # on the FAT disk
PARTITION_START = 2048        # the disk's one MBR partition, in sectors
DISK_SIGNATURE = 0x7a5e10aa

INITRD_MEDIA_GUID = uuid.UUID("5568e427-68fc-4f3d-ac74-ca555231cc68")

# What every bare hand-over must show, beside the mode's own fields.
BARE_HANDOVER = {"pc": "+0x8000", "r0": "0", "r1": "board", "r2": "tree", "thumb": "no",
                 "mmu": "off", "dcache": "off", "sum": "ok", "pt": "row", "status": "0"}
BARE_MODES = {"svc": {"mode": "svc", "masks": "IF"},
              "hyp": {"mode": "hyp", "masks": "AIF", "hsctlr": "off", "hvbar": "boot"}}
# On the UEFI road the checks of tests/uefi-qemu, in the entry mode.
# U-Boot's SetVirtualAddressMap converts the system table's pointers but
# keeps its old CRC: with the virtual map on, the report names that fault.
UEFI_MODES = {"svc": {"mode": "svc", "cpu": "svc-mmu-on", "st": "fw-stale-crc"},
              "hyp": {"mode": "hyp", "cpu": "hyp-mmu-on", "st": "fw-stale-crc",
                      "hsctlr": "off", "hvbar": "image"}}


def number(text):
    return int(text, 0)


def load_scenarios(path):
    """The table's lines (the format of tests/uefi-qemu); a line with
    mode=* stands for one scenario per entry mode, its name's '*' replaced
    by the mode."""
    scenarios = []
    for s in uefi.load_scenarios(path):
        if s["setup"].get("mode", "svc") not in ("svc", "hyp", "*"):
            raise ScenarioError(f"{s['name']}: unknown mode {s['setup']['mode']}")
        if s["setup"].get("mode") != "*":
            scenarios.append(s)
            continue
        for mode in ("svc", "hyp"):
            scenarios.append({"name": s["name"].replace("*", mode),
                              "setup": dict(s["setup"], mode=mode), "expect": dict(s["expect"])})
    names = [s["name"] for s in scenarios]
    if len(set(names)) != len(names):
        raise ScenarioError(f"{path}: a scenario name is used twice")
    return scenarios


def device_path_node(kind, subtype, data):
    return struct.pack("<BBH", kind, subtype, 4 + len(data)) + data


def file_path_node(path):
    return device_path_node(4, 4, ("\\" + path.replace("/", "\\") + "\0").encode("utf-16-le"))


END_OF_PATH = device_path_node(0x7f, 0xff, b"")


def load_option(partition, image_path, initrd_path, options):
    """A Boot#### value: active, the image's file path on the partition,
    then (for U-Boot's LoadFile2 initrd provider) the initrd media node with
    the initrd file's path; the options as UTF-16 optional data."""
    start, sectors = partition
    disk = device_path_node(4, 1, struct.pack("<IQQI12sBB", 1, start, sectors, DISK_SIGNATURE,
                                              b"", 1, 1))
    paths = disk + file_path_node(image_path) + END_OF_PATH
    if initrd_path:
        paths += (device_path_node(4, 3, INITRD_MEDIA_GUID.bytes_le) + disk + file_path_node(initrd_path)
                  + END_OF_PATH)
    description = "Tavro\0".encode("utf-16-le")
    return struct.pack("<IH", 1, len(paths)) + description + paths + options.encode("utf-16-le")


def with_partition_table(volume, disk):
    """disk: one MBR partition holding the FAT volume's bytes.
    Returns the partition's start and size in sectors."""
    data = volume.read_bytes()
    sectors = (len(data) + 511) // 512
    mbr = bytearray(512)
    struct.pack_into("<I", mbr, 440, DISK_SIGNATURE)
    struct.pack_into("<B3sB3sII", mbr, 446, 0, b"\xfe\xff\xff", 0x0c, b"\xfe\xff\xff",
                     PARTITION_START, sectors)
    mbr[510:512] = b"\x55\xaa"
    with open(disk, "wb") as f:
        f.write(bytes(mbr) + bytes((PARTITION_START - 1) * 512) + data.ljust(sectors * 512, b"\0"))
    return PARTITION_START, sectors


def uboot_quote(text):
    """A value typed at U-Boot's prompt in double quotes: its shell takes a
    back slash as an escape."""
    if any(c in text for c in '"\\$'):
        raise ScenarioError(f"cannot type {text!r} at U-Boot's prompt")
    return f'"{text}"'


class Runner:
    def __init__(self, args):
        self.args = args
        machines = bare.load_machines(args.machines)
        self.rows = {"svc": machines["cortex-a15"], "hyp": machines["cortex-a15-hyp"]}
        self.bare = bare.Runner(args, machines)
        self.uefi = uefi.Runner(args)

    def run(self, scenario):
        setup, expect = scenario["setup"], scenario["expect"]
        road = setup.get("boot", "bootz")
        if road not in ("bootz", "bootefi", "disk", "bootmgr"):
            raise ScenarioError(f"unknown boot {road}")
        mode = setup.get("mode", "svc")
        with tempfile.TemporaryDirectory(prefix="tavro-uboot-") as tmp:
            work = pathlib.Path(tmp)
            image, data, unpacked = self.bare.pack({"image": setup.get("image", "small")}, work)
            machine = "virt,virtualization=on" if mode == "hyp" else "virt"
            qemu = [self.args.qemu, "-M", machine, "-cpu", "cortex-a15", "-m", "1024", "-bios", FIRMWARE,
                    "-nic", "none", "-display", "none", "-serial", "stdio",
                    "-semihosting-config", "enable=on,target=native"]
            qemu += setup.get("qemu", "").split()
            commands = []
            if "bootargs" in setup:
                commands.append(f"setenv bootargs {uboot_quote(setup['bootargs'])}")
            load = number(setup.get("at", hex(KERNEL_ADDR)))
            initrd = None
            if road in ("bootz", "bootefi"):
                qemu += ["-device", f"loader,file={image},addr={load:#x},force-raw=on"]
            if road == "bootz":
                if "machid" in setup:
                    commands.append(f"setenv machid {setup['machid']}")
                ramdisk = "-"
                if "initrd" in setup:
                    initrd = self.uefi.fixture(setup["initrd"], work)
                    where = setup.get("initrd_at", hex(INITRD_ADDR))
                    at = (load + len(data) + FREE_RAM_BEHIND + 7) & ~7 if where == "behind" else number(where)
                    qemu += ["-device", f"loader,file={initrd},addr={at:#x},force-raw=on"]
                    ramdisk = f"{at:#x}:{initrd.stat().st_size:x}"
                    initrd = (at, initrd)
                commands.append(f"bootz {load:#x} {ramdisk} ${{fdtcontroladdr}}")
            elif road == "bootefi":
                commands.append(f"bootefi {load:#x}:{len(data):x} ${{fdtcontroladdr}}")
            else:
                qemu += self.disk(setup, image, work, commands)
            proc = Qemu(qemu, tmp, stdin=True)
            try:
                tree = self.drive(proc, commands)
                status, text = proc.finish()
            finally:
                proc.stop()
            result = parse_result(text)
            try:
                if road == "bootz":
                    return self.check_bare(setup, expect, mode, text, result, status, tree, load, unpacked,
                                           initrd)
                return self.check_uefi(setup, expect, mode, text, result, status, work)
            except ScenarioError as e:
                raise ScenarioError(f"{e}\ncommand: {shlex.join(qemu)}\noutput:\n{text}") from None

    def disk(self, setup, image, work, commands):
        """A disk with the image at APP_PATH and the files 'files=' names on
        one FAT partition; the commands that start the image from it."""
        volume = self.uefi.make_esp({"app": APP_PATH, "files": setup.get("files", "")}, image, work)
        disk = work / "disk.img"
        partition = with_partition_table(volume, disk)
        volume.unlink()
        qemu = ["-drive", f"if=none,file={disk},format=raw,id=disk", "-device", "virtio-blk-device,drive=disk"]
        commands.append("virtio scan")
        if setup["boot"] == "disk":
            commands.append(f"load virtio 0 ${{kernel_addr_r}} {APP_PATH}")
            commands.append("bootefi ${kernel_addr_r} ${fdtcontroladdr}")
            return qemu
        # The boot manager: Boot0001, first in BootOrder, written from RAM.
        option = work / "boot0001.bin"
        option.write_bytes(load_option(partition, APP_PATH, setup.get("initrd_file"), setup.get("options", "")))
        order = work / "bootorder.bin"
        order.write_bytes(struct.pack("<H", 1))
        qemu += ["-device", f"loader,file={option},addr={OPTION_ADDR:#x},force-raw=on",
                 "-device", f"loader,file={order},addr={OPTION_ADDR + 0x1000:#x},force-raw=on"]
        commands.append(f"setenv -e -nv -bs -rt -i {OPTION_ADDR:#x}:{option.stat().st_size:x} Boot0001")
        commands.append(f"setenv -e -nv -bs -rt -i {OPTION_ADDR + 0x1000:#x}:2 BootOrder")
        commands.append("bootefi bootmgr ${fdtcontroladdr}")
        return qemu

    def drive(self, proc, commands):
        """Stops the autoboot, reads U-Boot's tree address, types the
        commands one prompt at a time and waits for the report. Returns
        the tree address."""
        deadline = time.monotonic() + self.args.timeout

        def prompts(text):
            return len(PROMPT.findall(text))

        if not proc.wait_for(lambda t: AUTOBOOT in t, deadline):
            raise ScenarioError(f"no autoboot countdown from U-Boot; output:\n{proc.text()}")
        proc.send(b" ")
        tree = None
        for i, command in enumerate(["printenv fdtcontroladdr"] + commands):
            if not proc.wait_for(lambda t: prompts(t) > i, deadline):
                raise ScenarioError(f"no U-Boot prompt before {command!r}; output:\n{proc.text()}")
            proc.send(command.encode() + b"\n")
            if i == 0:
                if not proc.wait_for(lambda t: "fdtcontroladdr=" in t, deadline):
                    raise ScenarioError(f"U-Boot names no tree; output:\n{proc.text()}")
                tree = int(proc.text().split("fdtcontroladdr=", 1)[1].split()[0], 16)
        # The last command boots: a prompt after it means U-Boot has
        # control again.
        n = len(commands) + 1
        if not proc.wait_for(lambda t: parse_result(t) is not None or prompts(t) > n, deadline):
            ended = proc.proc.poll()
            why = (f"QEMU ended with status {ended}" if ended is not None
                   else f"nothing within {self.args.timeout} s")
            raise ScenarioError(f"no result line ({why}); output:\n{proc.text()}")
        if parse_result(proc.text()) is None:
            raise ScenarioError(f"the boot command returned to U-Boot; output:\n{proc.text()}")
        return tree

    def check_bare(self, setup, expect, mode, text, result, status, tree, load, unpacked, initrd):
        want = dict(BARE_HANDOVER, **BARE_MODES[mode])
        want.update(expect)
        tree_line = parse_line(text, TREE_PREFIX) or {}
        problems = []
        rsv = want.pop("rsv", None)
        if rsv is not None and tree_line.get("rsv") != rsv:
            problems.append(f"rsv={tree_line.get('rsv')}, expected {rsv}")
        if want.pop("initrd", None):
            # U-Boot reserves the initrd in the tree: its bytes as loaded.
            at, path = initrd
            data = path.read_bytes()
            entry = f"{at:08x},{len(data):08x},{zlib.crc32(data):08x}"
            if entry not in [v for k, v in tree_line.items() if k.startswith("rsv") and k != "rsv"]:
                problems.append(f"no reservation {entry} (the initrd) in the tree: {tree_line}")
        if want.get("hvbar") == "moved" and "hvbar" in result:
            # the copy's vectors, not those of the image where U-Boot put it
            at_load = load + bare.boot_symbol(self.bare.symbols, "boot_hyp_vectors")
            if int(result["hvbar"], 16) == at_load:
                problems.append(f"hvbar={result['hvbar']}: the vectors where U-Boot loaded the image, "
                                f"expected the relocated copy's")
        if problems:
            raise ScenarioError("; ".join(problems))
        stage = {"board": number(setup.get("machid", "0")), "tree": tree}
        self.bare.check(want, result, status, self.rows[mode], RAM_BASE, stage, None, None, load, None,
                        unpacked)
        return " ".join(f"{k}={v}" for k, v in result.items())

    def check_uefi(self, setup, expect, mode, text, result, status, work):
        report = parse_line(text, uefi.UEFI_PREFIX, anywhere=True)
        if report is None:
            raise ScenarioError("no UEFI report line")
        want = dict(UEFI_MODES[mode])
        want.update(expect)
        problems = []

        def field(key):
            if key not in result:
                raise ScenarioError(f"result line lacks {key}: {result}")
            return int(result[key], 16)

        if want.pop("hsctlr", None) == "off" and field("hsctlr") & 0x5:
            problems.append(f"hsctlr={result['hsctlr']}, expected M and C clear")
        if want.pop("hvbar", None) == "image":
            # the loaded image's own vectors (U-Boot loads it page-aligned)
            vectors = bare.boot_symbol(self.bare.symbols, "boot_hyp_vectors")
            if (field("hvbar") - vectors) % 0x1000:
                problems.append(f"hvbar={result['hvbar']}, expected the image's boot_hyp_vectors "
                                f"(offset {vectors:#x})")
        line = f"EFI stub: Entering in {mode.upper()} mode with MMU enabled"
        if (line in text) != (want.pop("entry_line", "1") == "1"):
            problems.append(f"the console {'shows' if line in text else 'lacks'} {line!r}")
        if want.pop("initrd_base", None) == "below-limit":
            # pages of their own below (destination rounded down to 4 MiB) + 512 MiB
            base, size = int(report.get("initrd_base", "1"), 16), int(report.get("initrd_len", "0"))
            limit = ((field("pc") & 0xffc00000) + 0x20000000) & 0xffffffff
            if base % 0x1000 or base < RAM_BASE or base + size > limit:
                problems.append(f"initrd at {base:#x} (+{size:#x}), expected pages below {limit:#x}")
        if problems:
            raise ScenarioError("; ".join(problems) + f"\nresult: {result}")
        self.uefi.check(setup, want, text, result, report, status, work)
        return " ".join(f"{k}={v}" for k, v in report.items())


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("scenarios", nargs="*", help="names to run (default: all)")
    p.add_argument("--table", default=str(HERE / "scenarios.txt"))
    p.add_argument("--machines", default=str(HERE.parent / "cache-mmu" / "machines.txt"),
                   help="the machine list (machines.txt)")
    p.add_argument("--arm-dir", help="the ARM build tree")
    p.add_argument("--pack", help="the tavro-pack tool")
    p.add_argument("--fixtures", default=str(HERE.parent / "uefi-qemu" / "fixtures"))
    p.add_argument("--qemu", default="qemu-system-arm")
    p.add_argument("--timeout", type=float, default=30.0, help="seconds per scenario")
    p.add_argument("--list", action="store_true", help="list the scenarios and exit")
    args = p.parse_args()

    return scenario_main("run_uboot_scenarios", args, lambda: load_scenarios(args.table), lambda: Runner(args),
                         required=("--arm-dir", "--pack"),
                         paths=("arm_dir", "pack", "fixtures"))


if __name__ == "__main__":
    sys.exit(main())
