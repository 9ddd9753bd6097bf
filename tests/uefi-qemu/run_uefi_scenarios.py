#!/usr/bin/env python3
"""Boots the test system image through the boot image's UEFI road under real
UEFI firmware (QEMU virt, cortex-a15, Debian's AAVMF).

Reads the scenario table (scenarios.txt) and for each scenario asked for:
packs the test system image with tavro-pack, prepares the fixtures (initrd,
device-tree files, a FAT ESP with startup.nsh, a software TPM) in its own
temporary directory, starts qemu-system-arm with the firmware, waits for the
system image's two result lines (or, for a boot that must fail, the
loader's messages followed by the shell prompt) and checks them against the
scenario's expectations. A scenario passes on the result lines and QEMU's
exit status only; one that reaches its time limit fails.

With --enrol it makes the Secure Boot test keys instead (PK, KEK, db and
another key that is never enrolled; self-signed, in the --keys directory)
and enrols them into a fresh copy of the firmware's variable store through
the firmware's own interfaces: a setup-mode boot whose shell loads the
authenticated variables with dmpstore. Scenarios that sign the image or
start from that store need it first.

Per run it prints the firmware's time to the loader's first message and the
loader's time to its last message and to the system image's report.

Exit status: 0 when every scenario passed, 1 when one failed, 2 on bad usage.
"""

import argparse
import hashlib
import os
import pathlib
import random
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
import uuid
import zlib

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "qemu"))
from qemu_process import Qemu, ScenarioError, parse_line, parse_result, run_each, scenario_main  # noqa: E402
import signing  # noqa: E402

UEFI_PREFIX = "tavro-uefi "
LOADER_PREFIX = "EFI stub: "
LAST_LOADER_MESSAGE = "EFI stub: Exiting boot services..."
SHELL_PROMPT = "FS0:\\> "
SHELL_COUNTDOWN = "startup.nsh"
FIRMWARE_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
FIRMWARE_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"

# The boot manager's refusal of an image that fails signature verification,
# and its last word when nothing else boots.
REFUSED = re.compile(r"BdsDxe: failed to load Boot[0-9A-F]{4} [^\n]*: Access Denied")
NOTHING_TO_BOOT = "BdsDxe: No bootable option or device was found."

# Secure Boot test keys: the enrolled ones and one that never is.
KEY_NAMES = ("PK", "KEK", "db", "other")
ENROLLED_STORE = "vars.fd"
SIGNATURE_OWNER = uuid.UUID("a1fb26c3-35a8-4d7e-8aa2-b664100793ba")
GLOBAL_VARIABLE = uuid.UUID("8be4df61-93ca-11d2-aa0d-00e098032b8c")
IMAGE_SECURITY_DATABASE = uuid.UUID("d719b2cb-3d3a-4596-a3bc-dad00e67656f")
# NON_VOLATILE | BOOTSERVICE_ACCESS | RUNTIME_ACCESS
# | TIME_BASED_AUTHENTICATED_WRITE_ACCESS
AUTHENTICATED_WRITE = 0x27
# (variable, vendor GUID, signing key) in the order of enrolment: db and
# KEK while the store is still in setup mode, PK (signed by itself) last.
ENROLMENT = (("db", IMAGE_SECURITY_DATABASE, "KEK"), ("KEK", GLOBAL_VARIABLE, "PK"),
             ("PK", GLOBAL_VARIABLE, "PK"))
ESCAPE = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")

# Tags of the loader's measurements into PCR 9.
TAG_LOAD_OPTIONS = "8f3b22ed"
TAG_INITRD = "8f3b22ec"

# What every boot that reaches the system image must show.
HANDOVER = {
    "r0": "00000000", "r1": "ffffffff", "mode": "svc", "mmu": "off", "dcache": "off",
    "thumb": "no", "sum": "ok", "status": "0",
    "tree": "ok", "rsv": "0", "st": "ok", "mmap_table": "ok", "memreserve": "ok",
    "cpu": "svc-mmu-on", "mmap": "vamap", "types": "loader",
}

# Processor modes (CPSR mode field) a hand-over may be checked for.
MODES = {"svc": 0x13, "hyp": 0x1a}

# Memory types (in the final map) of what the system image is handed:
# EfiLoaderData (2) for what it may reuse once it has read it, and
# EfiACPIReclaimMemory (9) for the records it keeps.
MEMORY_TYPES = {
    "image": 2, "tree": 2, "cpu": 2, "memreserve": 2, "initrd": 2, "initrd_data": 2,
    "seed": 9, "display": 9, "tpm": 9, "mmap": 9,
}


def load_scenarios(path):
    """name, then setup words, then 'expect:' and expectation words."""
    scenarios = []
    for line in pathlib.Path(path).read_text().splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        words = shlex.split(line, comments=True)
        if "expect:" not in words:
            raise ScenarioError(f"{path}: no 'expect:' in: {line}")
        i = words.index("expect:")
        pairs = [w.split("=", 1) for w in words[1:i] + words[i + 1:]]
        if any(len(p) != 2 for p in pairs):
            raise ScenarioError(f"{path}: a word without '=' in: {line}")
        setup = dict(pairs[:i - 1])
        expect = dict(pairs[i - 1:])
        scenarios.append({"name": words[0], "setup": setup, "expect": expect})
    names = [s["name"] for s in scenarios]
    if len(set(names)) != len(names):
        raise ScenarioError(f"{path}: a scenario name is used twice")
    return scenarios


def needs_keys(scenario):
    """Whether a scenario signs its image or starts from the enrolled store."""
    setup = scenario["setup"]
    return "sign" in setup or setup.get("vars") == "enrolled"


def initrd_bytes(size):
    """The initrd fixture: incompressible, the same on every run."""
    return random.Random(0x1d17).randbytes(size)


def unescape(value):
    return urllib.parse.unquote(value, encoding="latin-1")


def make_fat_volume(files, esp):
    """A FAT volume at esp holding files (volume path: host path)."""
    total = sum(pathlib.Path(p).stat().st_size for p in files.values())
    kib = max(4096, (total * 5 // 4 + (2 << 20)) // 1024)
    subprocess.run(["mkfs.vfat", "-C", str(esp), str(kib)], check=True, capture_output=True, timeout=30)
    made = set()
    for dest, source in files.items():
        parts = dest.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d not in made:
                subprocess.run(["mmd", "-i", str(esp), "::/" + d], check=True, capture_output=True, timeout=30)
                made.add(d)
        subprocess.run(["mcopy", "-i", str(esp), str(source), "::/" + dest], check=True,
                       capture_output=True, timeout=30)
    return esp


def firmware_command(qemu, vars_copy, memory="1024"):
    """qemu-system-arm on virt with the firmware and its variable store
    vars_copy; the serial console on standard input and output."""
    return [qemu, "-M", "virt", "-cpu", "cortex-a15", "-m", memory,
            "-drive", f"if=pflash,unit=0,format=raw,readonly=on,file={FIRMWARE_CODE}",
            "-drive", f"if=pflash,unit=1,format=raw,file={vars_copy}",
            "-nic", "none", "-boot", "menu=on,splash-time=0",
            "-display", "none", "-serial", "stdio", "-semihosting-config", "enable=on,target=native"]


def root_compatible(dtb):
    """The first string of the root node's "compatible" in a flattened tree."""
    if len(dtb) < 40 or struct.unpack_from(">I", dtb, 0)[0] != 0xd00dfeed:
        raise ScenarioError("not a flattened device tree")
    off_struct, off_strings = struct.unpack_from(">II", dtb, 8)
    pos, depth = off_struct, 0
    while pos + 4 <= len(dtb):
        tag = struct.unpack_from(">I", dtb, pos)[0]
        pos += 4
        if tag == 1:  # node: its name, padded
            pos = (dtb.index(b"\0", pos) + 4) & ~3
            depth += 1
        elif tag == 3:  # property: length, name offset, value, padded
            length, name_at = struct.unpack_from(">II", dtb, pos)
            pos += 8
            name = dtb[off_strings + name_at:dtb.index(b"\0", off_strings + name_at)]
            if depth == 1 and name == b"compatible":
                return dtb[pos:pos + length].split(b"\0")[0].decode("latin-1")
            pos = (pos + length + 3) & ~3
        elif tag == 2:
            depth -= 1
            if depth == 0:
                break
        elif tag != 4:
            break
    raise ScenarioError("the tree's root has no compatible")


class Runner:
    def __init__(self, args):
        self.args = args

    def machine_compatible(self, setup, work):
        """The root compatible of the tree QEMU itself builds for the machine."""
        dtb = work / "machine.dtb"
        subprocess.run([self.args.qemu, "-M", f"virt,dumpdtb={dtb}", "-cpu", "cortex-a15",
                        "-m", setup.get("memory", "1024"), "-nic", "none", "-display", "none"],
                       check=True, capture_output=True, timeout=30)
        return root_compatible(dtb.read_bytes())

    def system_image(self, name):
        path = pathlib.Path(self.args.arm_dir) / "tests/system-image" / f"system-image-{name}.bin"
        if not path.exists():
            raise ScenarioError(f"no test system image {path}")
        return path

    def pack(self, setup, work):
        out = work / "app.efi"
        cmd = [self.args.pack, "--bss-size", "2048", str(self.system_image(setup.get("image", "small"))),
               "-o", str(out)]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise ScenarioError(f"tavro-pack failed: {r.stderr.strip()}")
        if "sign" in setup:
            if setup["sign"] not in KEY_NAMES:
                raise ScenarioError(f"unknown key {setup['sign']}")
            stem = self.key_store() / setup["sign"]
            signed = work / "app-signed.efi"
            signing.sign(out, stem, signed)
            signing.verify(signed, stem)
            out = signed
        return out

    def key_store(self):
        """The --keys directory, once the enrolment has filled it."""
        keys = pathlib.Path(self.args.keys or "")
        if not self.args.keys or not (keys / ENROLLED_STORE).exists():
            raise ScenarioError(f"no enrolled key store in {self.args.keys}: run --enrol --keys DIR first")
        return keys

    def fixture(self, name, work):
        """A file to hand to the firmware or to put on the ESP."""
        path = work / f"fixture-{name}"
        if path.exists():
            return path
        if name == "initrd":
            path.write_bytes(initrd_bytes(40000))
        elif name in ("initrd-head", "initrd-tail"):
            whole = initrd_bytes(40000)
            path.write_bytes(whole[:15000] if name == "initrd-head" else whole[15000:])
        elif name in ("tree", "tree-damaged", "tree-truncated"):
            dts = pathlib.Path(self.args.fixtures) / "board.dts"
            subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", str(path), str(dts)],
                           check=True, timeout=30)
            data = bytearray(path.read_bytes())
            if name == "tree-damaged":
                data[0] ^= 0xff  # the magic
            elif name == "tree-truncated":
                data = data[:len(data) // 2]
            path.write_bytes(bytes(data))
        else:
            raise ScenarioError(f"unknown fixture {name}")
        return path

    def make_esp(self, setup, app, work):
        """A FAT volume: the image (as EFI/BOOT/BOOTARM.EFI, or at the path
        'app=' names with startup.nsh running it with 'options='), and the
        files 'files=PATH:FIXTURE,...' names."""
        files = {}
        for item in filter(None, setup.get("files", "").split(",")):
            dest, _, fixture = item.partition(":")
            files[dest] = self.fixture(fixture, work)
        app_path = setup.get("app", "EFI/BOOT/BOOTARM.EFI")
        files[app_path] = app
        if "options" in setup:
            nsh = work / "startup.nsh"
            command = "\\" + app_path.replace("/", "\\")
            nsh.write_bytes(f"fs0:\r\n{command} {setup['options']}\r\n".encode())
            files["startup.nsh"] = nsh
        return make_fat_volume(files, work / "esp.img")

    def start_tpm(self, work):
        """swtpm for this run, in its own state directory; it also ends by
        itself once QEMU closes its connection."""
        state = work / "tpm"
        state.mkdir()
        sock = state / "sock"
        pidfile = state / "pid"
        subprocess.run(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}",
                        "--ctrl", f"type=unixio,path={sock}", "--pid", f"file={pidfile}",
                        "--terminate", "--daemon"], check=True, capture_output=True, timeout=30)
        end = time.monotonic() + 10
        while not (sock.exists() and pidfile.exists()) and time.monotonic() < end:
            time.sleep(0.05)
        if not pidfile.exists():
            raise ScenarioError("swtpm did not start")
        return int(pidfile.read_text().strip()), sock

    @staticmethod
    def stop_tpm(pid):
        try:
            os.kill(pid, 15)
        except ProcessLookupError:
            return
        end = time.monotonic() + 5
        while time.monotonic() < end:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass

    def run(self, scenario):
        setup, expect = scenario["setup"], scenario["expect"]
        with tempfile.TemporaryDirectory(prefix="tavro-uefi-") as tmp:
            work = pathlib.Path(tmp)
            app = self.pack(setup, work)
            vars_copy = work / "vars.fd"
            if setup.get("vars", "enrolled") != "enrolled":
                raise ScenarioError(f"unknown vars {setup['vars']}")
            store = self.key_store() / ENROLLED_STORE if "vars" in setup else FIRMWARE_VARS
            shutil.copyfile(store, vars_copy)
            qemu = firmware_command(self.args.qemu, vars_copy, setup.get("memory", "1024"))
            boot = setup.get("boot", "kernel")
            if boot == "kernel":
                qemu += ["-kernel", str(app)]
                if "append" in setup:
                    qemu += ["-append", setup["append"]]
                if "initrd" in setup:
                    qemu += ["-initrd", str(self.fixture(setup["initrd"], work))]
            elif boot == "esp":
                esp = self.make_esp(setup, app, work)
                qemu += ["-drive", f"file={esp},format=raw,if=virtio"]
            else:
                raise ScenarioError(f"unknown boot {boot}")
            qemu += setup.get("qemu", "").split()
            tpm_pid = None
            try:
                if setup.get("tpm") == "1":
                    tpm_pid, sock = self.start_tpm(work)
                    qemu += ["-chardev", f"socket,id=tpmc,path={sock}", "-tpmdev", "emulator,id=tpm,chardev=tpmc",
                             "-device", "tpm-tis-device,tpmdev=tpm"]
                return self.boot(qemu, setup, expect, work)
            finally:
                if tpm_pid is not None:
                    self.stop_tpm(tpm_pid)

    def boot(self, qemu, setup, expect, work):
        proc = Qemu(qemu, str(work), stdin=True)
        try:
            deadline = time.monotonic() + self.args.timeout
            if "options" in setup:
                # Any key but ESC runs startup.nsh at once instead of after
                # the shell's countdown.
                if not proc.wait_for(lambda t: SHELL_COUNTDOWN in t, deadline):
                    raise ScenarioError(f"the shell did not offer startup.nsh; output:\n{proc.text()}")
                proc.send(b"\r")
            if "key" in setup:
                # A key on the console once the text 'key=' names is shown.
                want = unescape(setup["key"])
                if not proc.wait_for(lambda t: want in t, deadline):
                    raise ScenarioError(f"no {want!r} on the console; output:\n{proc.text()}")
                proc.send(b" ")
            if "fail" in expect:
                return self.check_failure(proc, expect, deadline)
            if "refused" in expect:
                return self.check_refusal(proc, deadline)
            if not proc.wait_for(lambda t: parse_result(t) is not None, deadline):
                ended = proc.proc.poll()
                why = (f"QEMU ended with status {ended}" if ended is not None
                       else f"nothing within {self.args.timeout} s")
                raise ScenarioError(f"no result line ({why}); output:\n{proc.text()}")
            proc.wait_for(lambda t: False, time.monotonic() + 10)  # the exit status
            status = proc.proc.poll()
            text = proc.text()
            timing = self.timing(proc, text)
        finally:
            proc.stop()
        result = parse_result(text)
        uefi = parse_line(text, UEFI_PREFIX, anywhere=True)
        if uefi is None:
            raise ScenarioError(f"no UEFI report line; output:\n{text}")
        try:
            self.check(setup, expect, text, result, uefi, status, work)
        except ScenarioError as e:
            raise ScenarioError(f"{e}\ncommand: {shlex.join(qemu)}\noutput:\n{text}") from None
        fields = " ".join(f"{k}={v}" for k, v in uefi.items())
        return f"{timing}\n  {fields}"

    def timing(self, proc, text):
        first = text.find(LOADER_PREFIX)
        last = text.find(LAST_LOADER_MESSAGE)
        report = text.find(UEFI_PREFIX)
        parts = []
        t_first = proc.arrival(first) if first >= 0 else None
        if t_first is not None:
            parts.append(f"firmware {t_first:.2f} s to the loader's first message")
            t_last = proc.arrival(last) if last >= 0 else None
            t_report = proc.arrival(report) if report >= 0 else None
            if t_last is not None:
                parts.append(f"loader {t_last - t_first:.2f} s to its last message")
            if t_report is not None:
                parts.append(f"{t_report - t_first:.2f} s to the system image's report")
        else:
            t_report = proc.arrival(report) if report >= 0 else None
            if t_report is not None:
                parts.append(f"no loader message; {t_report:.2f} s to the system image's report")
        return "timing: " + ", ".join(parts)

    @staticmethod
    def text_once(proc, seen, deadline, missing):
        """The console text once seen(text) holds; QEMU is stopped either
        way. missing: the error when it does not hold by the deadline."""
        try:
            if not proc.wait_for(seen, deadline):
                raise ScenarioError(f"{missing}; output:\n{proc.text()}")
            return proc.text()
        finally:
            proc.stop()

    def check_failure(self, proc, expect, deadline):
        """fail='A|B|...': the loader's messages in this order, then the
        shell prompt again (the firmware has control back)."""
        messages = [unescape(m) for m in expect["fail"].split("|")]

        def seen(text):
            at = 0
            for m in messages:
                at = text.find(m, at)
                if at < 0:
                    return False
                at += len(m)
            return text.find(SHELL_PROMPT, at) >= 0

        text = self.text_once(proc, seen, deadline, f"not the messages {messages} and then {SHELL_PROMPT!r}")
        if parse_result(text) is not None:
            raise ScenarioError("the system image was entered")
        for key, want in expect.items():
            if key == "nolog" and unescape(want) in text:
                raise ScenarioError(f"the console shows {unescape(want)!r}")
        return f"failed as expected, then {SHELL_PROMPT.strip()}"

    def check_refusal(self, proc, deadline):
        """refused=1: the firmware's boot manager refuses the image ("Access
        Denied") and finds nothing else to boot; no word from the loader."""
        def seen(text):
            refusal = REFUSED.search(text)
            return refusal is not None and text.find(NOTHING_TO_BOOT, refusal.end()) >= 0

        text = self.text_once(proc, seen, deadline,
                              f"no refusal {REFUSED.pattern!r} followed by {NOTHING_TO_BOOT!r}")
        if LOADER_PREFIX in text or parse_result(text) is not None:
            raise ScenarioError(f"the refused image ran; output:\n{text}")
        return f"refused: {REFUSED.search(text).group(0)}"

    def check(self, setup, expect, text, result, uefi, status, work):
        problems = []
        want_all = dict(HANDOVER)
        want_all.update(expect)

        def number(key, fields):
            if key not in fields:
                raise ScenarioError(f"report lacks {key}: {fields}")
            return int(fields[key], 16)

        cpsr = number("cpsr", result)
        sctlr = number("sctlr", result)
        for key, want in want_all.items():
            if key == "status":
                if status != int(want):
                    problems.append(f"exit status {status}, expected {want}")
            elif key in ("r0", "r1", "sum"):
                if result.get(key) != want:
                    problems.append(f"{key}={result.get(key)}, expected {want}")
            elif key == "mode":
                if cpsr & 0x1f != MODES[want]:
                    problems.append(f"cpsr={cpsr:#x}, expected {want} mode")
            elif key == "thumb":
                if cpsr & 0x20:
                    problems.append(f"cpsr={cpsr:#x}: Thumb state")
            elif key == "mmu":
                if sctlr & 1:
                    problems.append(f"sctlr={sctlr:#x}, expected MMU off")
            elif key == "dcache":
                if sctlr & 4:
                    problems.append(f"sctlr={sctlr:#x}, expected data cache off")
            elif key == "cpu":
                # entry_cpsr, entry_sctlr, handover_cpsr, handover_sctlr
                words = [int(w, 16) for w in uefi.get("cpu", "0,0,0,0").split(",")] \
                    if uefi.get("cpu", "none") != "none" else None
                if words is None or len(words) != 4:
                    problems.append(f"no processor state table: cpu={uefi.get('cpu')}")
                else:
                    # svc-mmu-on or hyp-mmu-on: entered in that mode with its MMU on,
                    # handed over in it
                    mode = MODES[want.split("-")[0]]
                    if words[0] & 0x1f != mode or not words[1] & 1 or words[2] & 0x1f != mode:
                        problems.append(f"cpu={uefi['cpu']}, expected {want}: entered in that mode "
                                        f"with its MMU on, handed over in it")
            elif key == "pc":
                # the destination the loader reported with efi=debug
                marker = "image addr == "
                at = text.find(marker)
                if at < 0:
                    problems.append("no image address in the loader's debug messages")
                else:
                    dest = int(text[at + len(marker):].split(",")[0], 16)
                    if number("pc", result) != dest:
                        problems.append(f"pc={result['pc']}, expected {dest:#x}")
            elif key == "bootargs":
                got = uefi.get("bootargs")
                got = None if got in (None, "none") else unescape(got)
                if (None if want == "none" else want) != got:
                    problems.append(f"bootargs {got!r}, expected {want!r}")
            elif key == "initrd":
                data = self.fixture(want, work).read_bytes()
                if uefi.get("initrd_len") != str(len(data)) or \
                        uefi.get("initrd_crc") != f"{zlib.crc32(data):08x}":
                    problems.append(f"initrd table len={uefi.get('initrd_len')} crc={uefi.get('initrd_crc')}, "
                                    f"expected len={len(data)} crc={zlib.crc32(data):08x}")
            elif key == "tpm_pcr9":
                problems += self.check_measurements(want, uefi, setup, work)
            elif key == "log":
                for m in want.split("|"):
                    if unescape(m) not in text:
                        problems.append(f"the console lacks {unescape(m)!r}")
            elif key == "nolog":
                for m in want.split("|"):
                    if unescape(m) in text:
                        problems.append(f"the console shows {unescape(m)!r}")
            elif key == "modes":
                # the mode list names the mode the display table describes
                line = f"Resolution {uefi.get('fb', '?').rsplit('x', 1)[0]}-"
                if "  * = current mode" not in text or line not in text:
                    problems.append(f"no mode list naming {line!r}")
            elif key == "fb_in_ram":
                base = int(uefi.get("fb_base", "0"), 16)
                if not 0x40000000 <= base < 0x40000000 + int(setup.get("memory", "1024")) * 0x100000:
                    problems.append(f"frame buffer at {base:#x} is not in RAM")
            elif key == "types":
                got = dict(t.split(":", 1) for t in uefi.get("types", "").split(",") if ":" in t)
                for name in ("image", "tree", "cpu", "memreserve", "mmap"):
                    if name not in got:
                        problems.append(f"types={uefi.get('types')} lacks {name}")
                for name, value in got.items():
                    if str(MEMORY_TYPES.get(name)) != value:
                        problems.append(f"{name} lies in memory of type {value}, expected {MEMORY_TYPES.get(name)}")
            elif key == "pci_bridge_bm":
                functions = [f.split(":") for f in uefi.get("pci", "none").split(",") if f != "none"]
                bridges = [(at, int(cmd, 16)) for at, cls, cmd in functions if cls == "0604"]
                if not bridges:
                    problems.append(f"no PCI bridge in pci={uefi.get('pci')}")
                for at, cmd in bridges:
                    if bool(cmd & 4) != (want == "1"):
                        problems.append(f"bridge {at} command {cmd:#06x}, expected bus master "
                                        f"{'on' if want == '1' else 'off'}")
            elif key == "rt":
                if want == "some" and int(uefi.get("rt", "0")) == 0:
                    problems.append("no runtime descriptors in the map")
            elif key == "compat" and want == "machine":
                machine = self.machine_compatible(setup, work)
                if unescape(uefi.get("compat", "")) != machine:
                    problems.append(f"compat={uefi.get('compat')}, expected QEMU's {machine!r}")
            else:
                if uefi.get(key) != want:
                    problems.append(f"{key}={uefi.get(key)}, expected {want}")
        if problems:
            raise ScenarioError("; ".join(problems) + f"\nresult: {result}\nuefi: {uefi}")

    def check_measurements(self, want, uefi, setup, work):
        """want: 'options,initrd' (the tags in this order, into PCR 9); the
        initrd's SHA-256 digest must be that of the file, the options' that
        of the load options the firmware built from -append and -initrd."""
        got = uefi.get("tpm_pcr9", "none")
        events = [] if got == "none" else [e.split(":") for e in got.split(",")]
        tags = {"options": TAG_LOAD_OPTIONS, "initrd": TAG_INITRD}
        names = want.split(",")
        if [t for t, _ in events] != [tags[n] for n in names]:
            return [f"tpm_pcr9={got}, expected the tags {[tags[n] for n in names]}"]
        problems = []
        for (tag, digest), name in zip(events, names):
            if name == "initrd":
                data = self.fixture(setup["initrd"], work).read_bytes()
                expected = [hashlib.sha256(data).hexdigest()[:8]]
            else:
                options = setup.get("append", "")
                if "initrd" in setup:
                    options = (options + " initrd=initrd").strip()
                raw = options.encode("utf-16-le")
                expected = [hashlib.sha256(raw + b"\0\0").hexdigest()[:8]]
            if digest not in expected:
                problems.append(f"{name} measured with SHA-256 {digest}..., expected {expected[0]}...")
        return problems


def variable_record(name, guid, attributes, data):
    """One variable as the shell's dmpstore -s writes it and -l reads it:
    name size, data size, UTF-16 name, vendor GUID, attributes, data, then
    the CRC-32 of all that."""
    utf16 = (name + "\0").encode("utf-16-le")
    record = struct.pack("<II", len(utf16), len(data)) + utf16 + guid.bytes_le + \
        struct.pack("<I", attributes) + data
    return record + struct.pack("<I", zlib.crc32(record))


def enrol_keys(args):
    """Makes the test keys in args.keys and enrols them: the firmware's
    shell loads db, KEK and PK as time-based authenticated variables from a
    dmpstore file during a setup-mode boot, shows SecureBoot and SetupMode,
    and powers off. The store is kept only when they read 01 and 00."""
    keys = pathlib.Path(args.keys)
    keys.mkdir(parents=True, exist_ok=True)
    (keys / ENROLLED_STORE).unlink(missing_ok=True)
    for name in KEY_NAMES:
        signing.make_key(keys, name)
    with tempfile.TemporaryDirectory(prefix="tavro-enrol-") as tmp:
        work = pathlib.Path(tmp)
        records = b""
        for var, guid, signer in ENROLMENT:
            esl, auth = work / f"{var}.esl", work / f"{var}.auth"
            owner = str(SIGNATURE_OWNER)
            signing.checked(["cert-to-efi-sig-list", "-g", owner, keys / f"{var}.crt", esl])
            signing.checked(["sign-efi-sig-list", "-g", owner, "-k", keys / f"{signer}.key",
                             "-c", keys / f"{signer}.crt", var, esl, auth])
            records += variable_record(var, guid, AUTHENTICATED_WRITE, auth.read_bytes())
        (work / "keys.dmp").write_bytes(records)
        (work / "startup.nsh").write_bytes(b"fs0:\r\ndmpstore -all -l keys.dmp\r\n"
                                           b"dmpstore SecureBoot\r\ndmpstore SetupMode\r\nreset -s\r\n")
        esp = make_fat_volume({"keys.dmp": work / "keys.dmp", "startup.nsh": work / "startup.nsh"},
                              work / "esp.img")
        vars_copy = work / "vars.fd"
        shutil.copyfile(FIRMWARE_VARS, vars_copy)
        cmd = firmware_command(args.qemu, vars_copy) + ["-drive", f"file={esp},format=raw,if=virtio"]
        proc = Qemu(cmd, str(work), stdin=True)
        try:
            deadline = time.monotonic() + args.timeout
            if not proc.wait_for(lambda t: SHELL_COUNTDOWN in t, deadline):
                raise ScenarioError(f"the shell did not offer startup.nsh; output:\n{proc.text()}")
            proc.send(b"\r")
            proc.wait_for(lambda t: False, deadline)  # reset -s ends QEMU
            status = proc.proc.poll()
            text = ESCAPE.sub("", proc.text()).replace("\r", "")
        finally:
            proc.stop()
        if status is None:
            raise ScenarioError(f"the setup boot did not power off within {args.timeout} s; output:\n{text}")
        loaded = set(re.findall(r"Variable NV\+RT\+BS\+AT '[^']*:(\w+)'", text))
        state = dict(re.findall(r"EFIGlobalVariable:(SecureBoot|SetupMode)' DataSize = 0x01\s+00000000: (\w\w)",
                                text))
        if status != 0 or loaded != {"db", "KEK", "PK"} or state != {"SecureBoot": "01", "SetupMode": "00"}:
            raise ScenarioError(f"enrolment failed: exit status {status}, loaded {sorted(loaded)}, "
                                f"state {state}; output:\n{text}")
        shutil.copyfile(vars_copy, keys / f"{ENROLLED_STORE}.new")
        os.replace(keys / f"{ENROLLED_STORE}.new", keys / ENROLLED_STORE)
    return "keys enrolled: SecureBoot=01 SetupMode=00"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("scenarios", nargs="*", help="names to run (default: all)")
    p.add_argument("--table", default=str(pathlib.Path(__file__).with_name("scenarios.txt")))
    p.add_argument("--arm-dir", help="the ARM build tree")
    p.add_argument("--pack", help="the tavro-pack tool")
    p.add_argument("--fixtures", default=str(pathlib.Path(__file__).with_name("fixtures")))
    p.add_argument("--qemu", default="qemu-system-arm")
    p.add_argument("--timeout", type=float, default=60.0, help="seconds per scenario")
    p.add_argument("--list", action="store_true", help="list the scenarios and exit")
    p.add_argument("--list-keyed", action="store_true",
                   help="list the scenarios that need the enrolled Secure Boot keys and exit")
    p.add_argument("--keys", help="the Secure Boot key store (made by --enrol)")
    p.add_argument("--enrol", action="store_true",
                   help="make the Secure Boot test keys in --keys and enrol them, then exit")
    args = p.parse_args()

    if args.list_keyed:
        try:
            scenarios = load_scenarios(args.table)
        except (OSError, ScenarioError) as e:
            print(f"run_uefi_scenarios: {e}", file=sys.stderr)
            return 2
        for s in scenarios:
            if needs_keys(s):
                print(s["name"])
        return 0
    if args.enrol:
        if not args.keys:
            print("run_uefi_scenarios: --enrol needs --keys", file=sys.stderr)
            return 2
        return run_each([{"name": "secure-boot-enrolment"}], lambda s: enrol_keys(args))

    return scenario_main("run_uefi_scenarios", args, lambda: load_scenarios(args.table), lambda: Runner(args),
                         required=("--arm-dir", "--pack"),
                         paths=("arm_dir", "pack", "fixtures"))


if __name__ == "__main__":
    sys.exit(main())
