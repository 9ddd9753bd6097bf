#!/bin/sh
# Writes small valid .xz streams into DIR as the fuzz target's seed corpus.
# Usage: make_seeds.sh DIR XZ ARM_LIBRARY
set -eu
dir=$1 xz=$2 arm=$3
mkdir -p "$dir"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c 3000 "$arm" > "$tmp/arm"
seq 1 400 | tr '\n' ' ' > "$tmp/text"
head -c 1500 /dev/zero | tr '\0' 'a' > "$tmp/same"
# Incompressible: ARM code already packed.
"$xz" --format=xz --check=none -c "$tmp/arm" | head -c 1200 > "$tmp/noise"
: > "$tmp/empty"
n=0
for input in arm text same noise empty; do
    for options in "--check=crc32 -6" "--check=none -0" "--check=crc32 --arm --lzma2=preset=6" \
                   "--check=crc32 --block-size=700" "--check=crc32 -T2 --block-size=900" \
                   "--check=crc32 --lzma2=lc=0,lp=2,pb=2"; do
        n=$((n + 1))
        # shellcheck disable=SC2086
        "$xz" --format=xz $options -c "$tmp/$input" > "$dir/seed-$n.xz"
    done
done
