#!/usr/bin/env bash
# The launcher runs an unmodified program against the emulated module: standard input and output
# pass through, the program's exit status comes back, and the traffic log shows every step.
# usage: launcher_test.sh LAUNCHER CLIENT WORKDIR
set -euo pipefail
launcher=$1 client=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

# A client that finds the module, exchanges one command and reads a frame header.
out=$("$launcher" --log "$work/log" -- "$client" 0x833c cfg 1 claim 0 \
      out 0x03 73b6b66b 2000 in 0x82 4096 2000 in 0x81 64 1000)
grep -q '^open 1.2 OK$' <<<"$out" || fail "client did not open the module: $out"
grep -q '^in 0x82 OK 8 73b6b66b00000000 ' <<<"$out" || fail "no reply: $out"
grep -q '^in 0x81 OK 28 1bb1b11b01000000' <<<"$out" || fail "no frame header: $out"
steps=$(sed -E 's/^ *[0-9.]+ ms dev0 //; s/ data=.*//' "$work/log" | tr -s ' ')
expected='OPEN
GET_CAPABILITIES value=31
SETCONFIGURATION value=1
CLAIMINTERFACE value=0
SUBMIT ep=0x03 len=4
REAP ep=0x03 len=4 actual=4 status=0
SUBMIT ep=0x82 len=4096
REAP ep=0x82 len=4096 actual=8 status=0
SUBMIT ep=0x81 len=64
REAP ep=0x81 len=64 actual=28 status=0'
[ "$steps" = "$expected" ] || fail "traffic log differs:
$steps"

# The program's exit status and standard input come through.
set +e
"$launcher" --scenario none -- "$client" 0x833c >"$work/none" 2>&1
status=$?
set -e
[ "$status" = 1 ] || fail "exit status $status, expected the client's 1"
[ "$(cat "$work/none")" = "no device" ] || fail "unexpected output: $(cat "$work/none")"
[ "$(printf 'abc' | "$launcher" -- /bin/cat)" = abc ] || fail "standard input did not pass through"

# Options: --help lists every scenario, a wrong one is refused.
help=$("$launcher" --help)
for s in $("$launcher" --list); do
    grep -q "^  $s " <<<"$help" || fail "--help does not list $s"
done
set +e
"$launcher" --scenario nonesuch -- /bin/true 2>"$work/err"
status=$?
set -e
[ "$status" = 2 ] && grep -q 'no scenario "nonesuch"' "$work/err" || fail "bad scenario accepted"
echo "launcher: OK"
