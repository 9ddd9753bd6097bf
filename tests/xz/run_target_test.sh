#!/bin/sh
# Runs the XZ decoder's target test program on one emulated processor of
# QEMU's versatilepb and checks both its result line and its exit status.
#
# usage: run_target_test.sh IMAGE CPU
set -u

if [ "$#" -ne 2 ] || [ "$1" = "--help" ]; then
    sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'
    [ "$#" -ge 1 ] && [ "$1" = "--help" ] && exit 0
    exit 2
fi
image=$1 cpu=$2

log=$(QEMU_AUDIO_DRV=none timeout 50 qemu-system-arm -M versatilepb -cpu "$cpu" -nodefaults \
    -display none -monitor none -serial none -kernel "$image" \
    -semihosting-config enable=on,target=native 2>&1)
status=$?
printf '%s\n' "$log"
if [ "$status" -eq 124 ]; then
    echo "run_target_test: no exit within 50 s" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "run_target_test: exit status $status" >&2
    exit 1
fi
printf '%s\n' "$log" | grep -qx 'result=pass' || {
    echo "run_target_test: no result=pass line" >&2
    exit 1
}
