#!/usr/bin/env python3
"""Finishes the test system image: appends deterministic pseudo-random
padding, records the image size in header word 0x08 and appends the
CRC-32 of everything before it, which the image verifies at run time."""

import argparse
import random
import struct
import sys
import zlib

SIZE_OFFSET = 0x08
MAGIC = b"TSYS"


def padding(length, seed):
    """Incompressible bytes, the same for every build."""
    return random.Random(seed).randbytes(length)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("code", help="the linked image's bytes (objcopy -O binary)")
    p.add_argument("output")
    p.add_argument("--padding", type=int, default=0, help="bytes of padding to append")
    p.add_argument("--seed", type=lambda v: int(v, 0), default=0x7a5e1d)
    args = p.parse_args()

    with open(args.code, "rb") as f:
        code = bytearray(f.read())
    if code[4:8] != MAGIC:
        print(f"{args.code}: not the test system image", file=sys.stderr)
        return 1
    code += bytes(-len(code) % 4)
    body = code + padding(args.padding + (-args.padding % 4), args.seed)
    struct.pack_into("<I", body, SIZE_OFFSET, len(body) + 4)
    body += struct.pack("<I", zlib.crc32(body))
    with open(args.output, "wb") as f:
        f.write(body)
    return 0


if __name__ == "__main__":
    sys.exit(main())
