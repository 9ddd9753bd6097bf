#!/usr/bin/env python3
"""Fails when an ARM object divides: a reference to a run-time division
routine (__aeabi_*div*, __*divsi3, __*divdi3, __*modsi3, __*moddi3) or an
sdiv/udiv instruction. --defines names functions the object must define, so
a wrong or stale object cannot pass unnoticed."""

import argparse
import pathlib
import re
import subprocess
import sys

DIVISION_ROUTINE = re.compile(r"^(__aeabi_\w*div\w*|__u?div[sd]i3|__u?mod[sd]i3|__gnu_\w*div\w*)$")
DIVISION_INSTRUCTION = re.compile(r"\t[su]div\w*\s")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("object", type=pathlib.Path)
    parser.add_argument("--defines", action="append", default=[], help="a function the object defines")
    parser.add_argument("--prefix", default="arm-none-eabi-", help="binutils prefix")
    args = parser.parse_args()

    if not args.object.is_file():
        print(f"{args.object}: missing (is the ARM build done?)")
        return 1

    problems = []
    symbols = run(args.prefix + "nm", "-C", str(args.object))
    defined = set()
    for line in symbols.splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[0] == "U" and DIVISION_ROUTINE.match(fields[1]):
            problems.append(f"references {fields[1]}")
        if len(fields) >= 3 and fields[1] in "Tt":
            defined.add(re.sub(r"\(.*", "", fields[2]))
    for name in args.defines:
        if name not in defined:
            problems.append(f"does not define {name}")

    for line in run(args.prefix + "objdump", "-d", str(args.object)).splitlines():
        if DIVISION_INSTRUCTION.search(line):
            problems.append(f"division instruction: {line.strip()}")

    for p in problems:
        print(f"{args.object.name}: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
