#!/bin/sh
# Runs the cache and MMU smoke program on one QEMU machine and checks both its
# result line and its exit status.
#
# usage: run_smoke.sh IMAGE MACHINE CPU LOAD MIDR METHOD ENTRY ARGS [QEMU OPTION...]
#        (CPU and ARGS may be -; the fields are those of machines.txt)
set -u

if [ "$#" -lt 8 ] || [ "$1" = "--help" ]; then
    sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'
    [ "$#" -ge 1 ] && [ "$1" = "--help" ] && exit 0
    exit 2
fi

image=$1 machine=$2 cpu=$3 load=$4 midr=$5 method=$6 entry=$7 args=$8
shift 8

set -- -M "$machine" -nodefaults -display none -monitor none -serial none \
    -kernel "$image" "$@"
[ "$cpu" != "-" ] && set -- "$@" -cpu "$cpu"

semihosting="enable=on,target=native,arg=method=$method,arg=entry=$entry"
if [ "$args" != "-" ]; then
    for word in $args; do semihosting="$semihosting,arg=$word"; done
fi

log=$(QEMU_AUDIO_DRV=none timeout 25 qemu-system-arm "$@" -semihosting-config "$semihosting" 2>&1)
status=$?
printf '%s\n' "$log"

if [ "$status" -eq 124 ]; then
    echo "run_smoke: no exit within 25 s" >&2
    exit 1
fi
result=$(printf '%s\n' "$log" | grep '^result=' | tail -n 1)
want="result=pass midr=$(printf '0x%08x' "$midr") load=$(printf '0x%08x' "$load")"
case "$result" in
    "$want"*) ;;
    *) echo "run_smoke: want \"$want\", got \"$result\"" >&2; exit 1 ;;
esac
if [ "$status" -ne 0 ]; then
    echo "run_smoke: exit status $status" >&2
    exit 1
fi
exit 0
