#!/bin/sh
# Writes the target test program's fixtures into DIR: for each NAME, NAME.raw
# (the original) and NAME.xz (packed by xz).
# Usage: make_target_fixtures.sh DIR XZ ARM_LIBRARY
set -eu
dir=$1 xz=$2 arm=$3
mkdir -p "$dir"
pack() {
    name=$1
    shift
    "$xz" --format=xz "$@" -c "$dir/$name.raw" > "$dir/$name.xz"
}
head -c 200000 "$arm" > "$dir/arm_code.raw"
pack arm_code --check=crc32 --arm --lzma2=preset=6
seq 1 20000 | head -c 100000 > "$dir/blocks.raw"
pack blocks --check=none --block-size=30000 -6
tail -c 150000 "$arm" > "$dir/sized_blocks.raw"
pack sized_blocks --check=crc32 -T2 --block-size=40000 --arm --lzma2=preset=3
"$xz" --format=xz --check=none -9 -c "$arm" | head -c 70000 > "$dir/noise.raw"
pack noise --check=crc32
head -c 100000 "$arm" > "$dir/literal_positions.raw"
pack literal_positions --check=crc32 --lzma2=lc=0,lp=4,pb=4
# Blocks of 4,099 bytes: their data starts at every address mod 4.
head -c 30000 "$arm" > "$dir/odd_blocks.raw"
pack odd_blocks --check=crc32 --block-size=4099 --arm --lzma2=preset=6
tail -c 30000 "$arm" > "$dir/odd_plain_blocks.raw"
pack odd_plain_blocks --check=crc32 --block-size=4099 -6
head -c 1000 "$arm" > "$dir/crc64.raw"
pack crc64 --check=crc64
