#!/usr/bin/env python3
"""Checks the ARM build's static libraries for what the boot image demands.

Every library named *_armv4.a must hold ARMv4 ARM-state code only: objects
tagged for ARMv4, no interworking branches (bx, blx) and no Thumb code.
Every *_armv4.a and *_armv7.a must be position independent: in allocated
sections only PC-relative relocations, and GOT slots only for the symbols
allowed by --got-symbol (default none).
With --holds LIB:FUNCTION:INSTRUCTION, the function in that library must
contain the instruction (as objdump shows it, comments dropped): settings
that an emulator cannot show wrong are held in the assembled code instead.
"""

import argparse
import pathlib
import re
import subprocess
import sys

PC_RELATIVE = {
    "R_ARM_CALL", "R_ARM_JUMP24", "R_ARM_PC24", "R_ARM_PLT32", "R_ARM_REL32",
    "R_ARM_BASE_PREL", "R_ARM_GOTOFF32", "R_ARM_GOTPC", "R_ARM_PREL31",
    "R_ARM_MOVW_PREL_NC", "R_ARM_MOVT_PREL", "R_ARM_THM_CALL", "R_ARM_NONE",
    "R_ARM_V4BX", "R_ARM_THM_JUMP24", "R_ARM_THM_JUMP11", "R_ARM_THM_JUMP8",
    "R_ARM_THM_MOVW_PREL_NC", "R_ARM_THM_MOVT_PREL",
}
GOT_RELOCS = {"R_ARM_GOT_BREL", "R_ARM_GOT32", "R_ARM_GOT_PREL"}


def run(tool, *args):
    return subprocess.run([tool, *args], check=True, capture_output=True, text=True).stdout


def check_library(lib, tools, got_symbols):
    problems = []
    armv4 = lib.name.endswith("_armv4.a")

    attrs = run(tools["readelf"], "-A", str(lib))
    for member, body in re.findall(r"File: .*?\((.*?)\)\n(.*?)(?=\nFile: |\Z)", attrs, re.S):
        arch = re.search(r"Tag_CPU_arch: (\S+)", body)
        if armv4 and (not arch or arch.group(1) != "v4"):
            problems.append(f"{member}: Tag_CPU_arch {arch.group(1) if arch else 'missing'}, not v4")
        if armv4 and "Tag_THUMB_ISA_use" in body and "Tag_THUMB_ISA_use: No" not in body:
            problems.append(f"{member}: Thumb code")

    if armv4:
        disasm = run(tools["objdump"], "-d", "--no-show-raw-insn", str(lib))
        for line in disasm.splitlines():
            if re.search(r"\t(bx|blx)\w*\s", line):
                problems.append(f"interworking branch: {line.strip()}")

    relocs = run(tools["readelf"], "-r", "-W", str(lib))
    member = "?"
    section = ""
    for line in relocs.splitlines():
        m = re.match(r"File: .*\((.*)\)", line)
        if m:
            member = m.group(1)
            continue
        m = re.match(r"Relocation section '\.rela?(\S*)'", line)
        if m:
            section = m.group(1)
            continue
        fields = line.split()
        if len(fields) < 3 or not fields[2].startswith("R_ARM_"):
            continue
        if section.startswith(".debug") or section.startswith(".ARM.attributes"):
            continue
        kind = fields[2]
        symbol = fields[4] if len(fields) > 4 else ""
        if kind in PC_RELATIVE:
            continue
        if kind in GOT_RELOCS and symbol in got_symbols:
            continue
        problems.append(f"{member}: {kind} against '{symbol}' in {section}")
    return problems


def function_instructions(lib, function, tools):
    """The instructions of one function of a library, whitespace normalised."""
    disasm = run(tools["objdump"], "-d", "--no-show-raw-insn", str(lib))
    body = None
    for line in disasm.splitlines():
        header = re.match(r"[0-9a-f]+ <(.*)>:$", line)
        if header:
            if body is not None:
                break
            if header.group(1) == function:
                body = []
            continue
        if body is not None:
            m = re.match(r"\s*[0-9a-f]+:\t(.*)", line)
            if m:
                body.append(" ".join(m.group(1).split("@")[0].split()))
    return body


def check_holds(libs, holds, tools):
    problems = []
    for hold in holds:
        lib_name, function, instruction = hold.split(":", 2)
        instruction = " ".join(instruction.split())
        lib = next((p for p in libs if p.name == lib_name), None)
        body = function_instructions(lib, function, tools) if lib else None
        if body is None:
            problems.append(f"{lib_name}: no function {function}")
        elif instruction not in body:
            problems.append(f"{lib_name}: {function} lacks '{instruction}'")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir", type=pathlib.Path, help="the ARM build tree")
    parser.add_argument("--require", action="append", default=[],
                        help="a library name that must be present (repeatable)")
    parser.add_argument("--got-symbol", action="append", default=[],
                        help="a symbol that may be reached through a GOT slot")
    parser.add_argument("--holds", action="append", default=[], metavar="LIB:FUNCTION:INSTRUCTION",
                        help="an instruction the function must contain (repeatable)")
    parser.add_argument("--prefix", default="arm-none-eabi-")
    args = parser.parse_args()

    tools = {t: args.prefix + t for t in ("readelf", "objdump")}
    libs = sorted(p for p in args.build_dir.rglob("lib*_armv[47].a")
                  if "CMakeFiles" not in p.parts)
    names = {p.name for p in libs}
    missing = [r for r in args.require if r not in names]
    if missing:
        print("missing libraries: " + ", ".join(missing))
        return 1

    failed = 0
    for lib in libs:
        problems = check_library(lib, tools, set(args.got_symbol))
        rel = lib.relative_to(args.build_dir)
        if problems:
            failed += 1
            print(f"FAIL {rel}")
            for p in problems[:40]:
                print(f"  {p}")
        else:
            print(f"ok   {rel}")
    held = check_holds(libs, args.holds, tools)
    for p in held:
        print(f"FAIL {p}")
    print(f"{len(libs) - failed} passed, {failed} failed, {len(args.holds) - len(held)} of "
          f"{len(args.holds)} instructions held")
    return 1 if failed or held else 0


if __name__ == "__main__":
    sys.exit(main())
