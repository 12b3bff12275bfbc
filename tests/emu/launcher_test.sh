#!/usr/bin/env bash
# The launcher runs an unmodified program against the emulated module: standard input and output
# pass through, the program's exit status comes back, and the traffic log shows every step.
# usage: launcher_test.sh LAUNCHER CLIENT WORKDIR SYSCALL_FAULTS
set -euo pipefail
launcher=$1 client=$2 work=$3 faults=$4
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

# Options: --help lists every scenario, a wrong one is refused; -h is --help.
help=$("$launcher" --help)
[ "$("$launcher" -h)" = "$help" ] || fail "-h is not --help"
# Its columns: an option and its value beside the first line of its help when they fit in 15
# columns, on a line of their own when they do not; the rest of the help below, indented.
while IFS= read -r line; do
    grep -qxF -- "$line" <<<"$help" || fail "--help has no line \"$line\":
$help"
done <<'LINES'
  --scenario NAME  which modules are attached (default: reference)
  --log FILE       write the module's traffic log (ioctls, URBs, times) to FILE
                   ("-" for standard error)
  --replay-fast    answer at once instead of after the recorded delays
  --replay-device BUS.DEV
                   the device of FILE to replay (default: the one with bulk
  -h, --help       print this text and exit
  -V, --version    print the version and exit
LINES
for s in $("$launcher" --list); do
    grep -q "^  $s " <<<"$help" || fail "--help does not list $s"
done
set +e
"$launcher" --scenario nonesuch -- /bin/true 2>"$work/err"
status=$?
set -e
if ! { [ "$status" = 2 ] && grep -q 'no scenario "nonesuch"' "$work/err"; }; then
    fail "bad scenario accepted"
fi

# run_bounded OUT ERR CMD...: runs CMD with its output in OUT and ERR, for at most a minute (a
# launcher that blocks fails instead of hanging the test); status gets its exit status.
run_bounded() {
    local out=$1 err=$2
    shift 2
    set +e
    timeout -k 5 60 "$@" >"$out" 2>"$err" </dev/null
    status=$?
    set -e
}
# in_poll PID: a child of the process PID waits in poll(2) (system call 7 on x86_64). A libusb
# client's main thread gets there once its transfer's submit has been answered: the module has
# taken it, and the log has its SUBMIT, however slow the machine.
in_poll() {
    local child
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        [ "$(cut -d' ' -f1 /proc/"$child"/syscall 2>/dev/null)" = 7 ] && return 0
    done
    return 1
}
# one_line ERR TEXT: ERR is one line that starts with "ffc_emu: " and contains TEXT.
one_line() {
    [ "$(wc -l <"$1")" = 1 ] && [ "$(head -c 9 "$1")" = "ffc_emu: " ] && grep -qF -- "$2" "$1"
}

# Options refused with one line and status 2, before the program runs (it would make ran).
while IFS='|' read -r name says args; do
    rm -f "$work/ran"
    options=()
    eval "options=($args)"
    run_bounded "$work/out" "$work/err" "$launcher" "${options[@]}" -- /bin/sh -c "touch '$work/ran'"
    if ! { [ "$status" = 2 ] && one_line "$work/err" "$says" && [ ! -e "$work/ran" ]; }; then
        fail "$name: status $status, ran: $(ls "$work/ran" 2>/dev/null), said: $(cat "$work/err")"
    fi
done <<'CASES'
seed not a number|--seed wants a decimal number|--seed abc
seed negative|--seed wants a decimal number|--seed -1
seed beyond 64 bits|--seed wants a decimal number|--seed 18446744073709551616
device with a space|--replay-device wants BUS.DEV|--replay x.pcap --replay-device ' 1.2'
device with a sign|--replay-device wants BUS.DEV|--replay x.pcap --replay-device 1.-0
device bus too large|--replay-device wants BUS.DEV|--replay x.pcap --replay-device 65536.1
record named empty|--record needs a value, got an empty one|--record ''
log named empty|--log needs a value, got an empty one|--log ''
scenario named empty|--scenario needs a value, got an empty one|--scenario ''
record on standard output|--record -: standard output is the program's|--record -
replay-fast without a capture|--replay-fast and --replay-device need --replay FILE|--replay-fast
replay-device without a capture|--replay-fast and --replay-device need --replay FILE|--replay-device 1.2
CASES

# The serving modes refused the same way, before anything is served or written: --gadget takes
# the next word as its controller only when it is no option, and a controller is a file name in
# the gadgetfs mount, never a path out of it.
echo "as it was" >"$work/victim"
while IFS='|' read -r name says args; do
    options=()
    eval "options=($args)"
    run_bounded "$work/out" "$work/err" "$launcher" --log "$work/gadget.log" "${options[@]}"
    if ! { [ "$status" = 2 ] && one_line "$work/err" "$says" && [ ! -e "$work/gadget.log" ] &&
        [ "$(cat "$work/victim")" = "as it was" ]; }; then
        fail "$name: status $status, said: $(cat "$work/err")"
    fi
done <<CASES
--gadget before an option|--gadget serves one module; this scenario has 2|--gadget --scenario two
a controller out of the mount|--gadget ../..$work/victim: a controller is named by its file in /dev/gadget, not by a path|--gadget ../..$work/victim
a controller in a folder|--gadget a/b: a controller is named by its file|--gadget a/b
CASES

# A record or log that cannot be written is found out before the run, or before the USB/IP server
# serves (it would say so and serve until the time-out), without blocking on a FIFO, and leaves
# whatever stands at the other path, and at its own, as it was.
mkfifo "$work/fifo"
mkdir -p "$work/folder"
echo "elsewhere" >"$work/target"
ln -sf "$work/target" "$work/link"
for mode in program usbip; do
    while IFS='|' read -r name says option path; do
        rm -f "$work/ran"
        echo "earlier run" >"$work/earlier"
        other=--log
        [ "$option" = --log ] && other=--record
        if [ "$mode" = program ]; then
            run=(-- /bin/sh -c "touch '$work/ran'")
        else
            run=(--usbip 127.0.0.1:0)
        fi
        run_bounded "$work/out" "$work/err" "$launcher" "$other" "$work/earlier" "$option" "$path" \
            "${run[@]}"
        if ! { [ "$status" = 2 ] && one_line "$work/err" "$says" && [ ! -e "$work/ran" ] &&
            [ "$(cat "$work/earlier")" = "earlier run" ] && [ -p "$work/fifo" ] &&
            [ -d "$work/folder" ] && [ "$(readlink "$work/link")" = "$work/target" ] &&
            [ "$(cat "$work/target")" = elsewhere ]; }; then
            fail "$mode, $name: status $status, said: $(cat "$work/err"), earlier file: $(cat "$work/earlier")"
        fi
    done <<CASES
record in a missing folder|cannot write the record: $work/nonesuch/run.pcap: No such file or directory|--record|$work/nonesuch/run.pcap
log in a missing folder|cannot write the log: $work/nonesuch/run.log: No such file or directory|--log|$work/nonesuch/run.log
record onto a FIFO|cannot write the record: $work/fifo: a FIFO stands there, and only a regular file is replaced|--record|$work/fifo
log onto a FIFO|cannot write the log: $work/fifo: a FIFO stands there|--log|$work/fifo
log onto a device|cannot write the log: /dev/null: a character device stands there|--log|/dev/null
record onto a folder|cannot write the record: $work/folder: a folder stands there|--record|$work/folder
log onto a symbolic link|cannot write the log: $work/link: a symbolic link stands there|--log|$work/link
record onto a symbolic link|cannot write the record: $work/link: a symbolic link stands there|--record|$work/link
CASES
done
[ "$(find "$work" -name '.*')" = "" ] || fail "a new file was left behind: $(find "$work" -name '.*')"

# A log or record that fails while it is written (here: beyond the file size limit) is one line
# with the reason and status 125, and the earlier file at the path stays as it was.
many_ops=(cfg 1 claim 0)
for _ in 1 2 3 4 5 6; do many_ops+=(out 0x03 72b6b66b 2000 in 0x82 4096 2000); done
for option in --log --record; do
    echo "earlier run" >"$work/big"
    set +e
    (ulimit -f 1 && trap '' XFSZ &&
        exec "$launcher" "$option" "$work/big" -- "$client" 0x833c "${many_ops[@]}") \
        >"$work/out" 2>"$work/err" </dev/null
    status=$?
    set -e
    what=${option#--}
    if ! { [ "$status" = 125 ] && [ "$(cat "$work/big")" = "earlier run" ] &&
        one_line "$work/err" "cannot write the $what: $work/big: File too large" &&
        grep -q '^in 0x82 OK 8' "$work/out"; }; then
        fail "$what beyond the size limit: status $status, said: $(cat "$work/err")"
    fi
done

# A record that the file system cannot hold, and one whose bytes the close says never reached
# the disk (a network file system's failed close, preloaded: syscall_faults.cpp): one line with
# the reason and status 125, never a silent 0; the earlier file stays as it was, no new file of
# the launcher's is left. The full one is a small tmpfs in a mount namespace of its own, filled.
mkdir -p "$work/full/captures"
set +e
unshare -rm sh -c 'full=$1 launcher=$2; shift 2
mount -t tmpfs -o size=64k ffc_full "$full" || exit 99
echo "earlier run" >"$full/run.pcap" && { dd if=/dev/zero of="$full/fill" bs=1k 2>/dev/null; :; }
"$launcher" --record "$full/run.pcap" -- "$@" >/dev/null 2>"$full/../err" </dev/null
echo "status $?"; cat "$full/run.pcap"; ls -A "$full"' sh "$work/full/captures" \
    "$launcher" "$client" 0x833c "${many_ops[@]}" >"$work/full/out" 2>"$work/full/why"
namespace=$?
set -e
[ "$namespace" = 0 ] || fail "no mount namespace for a full file system: $(cat "$work/full/why")"
if ! { [ "$(cat "$work/full/out")" = "status 125
earlier run
fill
run.pcap" ] && one_line "$work/full/err" \
    "cannot write the record: $work/full/captures/run.pcap: No space left on device"; }; then
    fail "a record on a full file system: $(cat "$work/full/out"), said: $(cat "$work/full/err")"
fi
echo "earlier run" >"$work/closed.pcap"
set +e
LD_PRELOAD="$faults${LD_PRELOAD:+:$LD_PRELOAD}" FFC_FAULT_FCLOSE_EIO=.closed.pcap \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    "$launcher" --record "$work/closed.pcap" -- "$client" 0x833c cfg 1 claim 0 \
    >"$work/out" 2>"$work/err" </dev/null
status=$?
set -e
if ! { [ "$status" = 125 ] && [ "$(cat "$work/closed.pcap")" = "earlier run" ] &&
    one_line "$work/err" "cannot write the record: $work/closed.pcap: Input/output error"; }; then
    fail "a record whose close fails: status $status, said: $(cat "$work/err")"
fi
[ "$(find "$work" -name '.*')" = "" ] || fail "a new file was left behind: $(find "$work" -name '.*')"

# A saved record is on the disk with its name: its new file flushed, renamed onto the path, and
# then the folder flushed, so that a power cut cannot take the rename back (strace).
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -f -qq -o "$work/trace" \
    -e trace=openat,fsync,rename "$launcher" --record "$work/synced.pcap" -- true </dev/null
steps=$(awk -v folder="\"$work\"," '
    / rename\(/ && index($0, "/.synced.pcap.") && index($0, "/synced.pcap\") = 0") { renamed = 1; next }
    renamed && / openat\(AT_FDCWD, / && index($0, folder) && /O_DIRECTORY/ { fd = $NF; next }
    renamed && fd != "" && $0 ~ (" fsync\\(" fd "\\) += 0$") { print "flushed"; exit }
' "$work/trace")
[ "$steps" = flushed ] || fail "the record's folder is not flushed after its rename:
$(grep -e rename -e fsync -e O_DIRECTORY "$work/trace")"

# The log on standard error, which cannot be written: the status says so.
set +e
"$launcher" --log - -- "$client" 0x833c cfg 1 claim 0 >"$work/out" 2>/dev/full </dev/null
status=$?
set -e
[ "$status" = 125 ] || fail "a log lost on standard error: status $status"

# --usbip on a host name or an IPv6 address: a bad command line, said as such, nothing served.
for where in localhost:3240 ::1:3240 '[::1]:3240'; do
    run_bounded "$work/out" "$work/err" "$launcher" --usbip "$where"
    if ! { [ "$status" = 2 ] && one_line "$work/err" "--usbip $where: ADDRESS must be a numeric IPv4 address"; }; then
        fail "--usbip $where: status $status, said: $(cat "$work/err")"
    fi
done

# --list and --help that cannot be written: one line and status 125, not a silent 0.
for option in --list --help; do
    set +e
    "$launcher" "$option" >/dev/full 2>"$work/err"
    status=$?
    set -e
    if ! { [ "$status" = 125 ] && one_line "$work/err" "cannot write to standard output: No space left on device"; }; then
        fail "$option to a full disk: status $status, said: $(cat "$work/err")"
    fi
done

# A program that cannot be started: status 127 and one line that says which and why.
touch "$work/not-executable"
printf '#!/nonesuch/interpreter -x\necho never\n' >"$work/orphan-script"
chmod +x "$work/orphan-script"
while IFS='|' read -r name program says; do
    PATH=$work:$PATH run_bounded "$work/out" "$work/err" "$launcher" -- "$program"
    if ! { [ "$status" = 127 ] && one_line "$work/err" "cannot run $program: $says"; }; then
        fail "$name: status $status, said: $(cat "$work/err")"
    fi
done <<CASES
missing|$work/nonesuch|No such file or directory
not in PATH|nonesuch-program-$$|not found in PATH
a directory|$work/folder|a directory, not a program
not executable|$work/not-executable|not executable (Permission denied)
script without its interpreter|$work/orphan-script|its interpreter /nonesuch/interpreter (named on its #! line) is not there
same, found in PATH|orphan-script|its interpreter /nonesuch/interpreter (named on its #! line) is not there
CASES
for text in "127  PROGRAM could not be started" "128+N  PROGRAM was ended by signal N"; do
    grep -qF "$text" <<<"$help" || fail "--help does not say \"$text\""
done

# The program starts as from a shell: no signal ignored or blocked, even when the launcher was
# started with some ignored.
for ignored in '' 'PIPE INT HUP'; do
    set +e
    # shellcheck disable=SC2086 # the signal names as words
    (if [ -n "$ignored" ]; then trap '' $ignored; fi &&
        exec "$launcher" -- grep -E '^Sig(Ign|Blk):' /proc/self/status) \
        >"$work/out" 2>"$work/err" </dev/null
    set -e
    [ "$(cut -f2 "$work/out" | sort -u)" = 0000000000000000 ] ||
        fail "with ${ignored:-nothing} ignored the program started with $(cat "$work/out" "$work/err")"
done

# SIGINT or SIGTERM to the launcher: the program is ended, the record and the log hold what was
# captured, the testbed's folder is gone, and the status is 128 + the signal.
for sig in INT TERM; do
    tmp=$work/tmp-$sig
    rm -rf "$tmp" "$work/run.pcap" "$work/run.log" && mkdir -p "$tmp"
    TMPDIR=$tmp "$launcher" --record "$work/run.pcap" --log "$work/run.log" -- "$client" 0x833c \
        cfg 1 claim 0 out 0x03 72b6b66b 2000 in 0x81 64 60000 >"$work/out" 2>"$work/err" </dev/null &
    pid=$!
    for _ in $(seq 100); do
        grep -q '^out 0x03 OK' "$work/out" && break
        sleep 0.1
    done
    grep -q '^out 0x03 OK' "$work/out" || fail "SIG$sig: the program did not get going: $(cat "$work/out" "$work/err")"
    for _ in $(seq 200); do
        in_poll "$pid" && break
        sleep 0.05
    done
    in_poll "$pid" || fail "SIG$sig: the frame read was never submitted: $(cat "$work/out" "$work/err")"
    kill -s "$sig" "$pid"
    for _ in $(seq 200); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -9 "$pid"
        fail "SIG$sig: the launcher did not end"
    fi
    set +e
    wait "$pid"
    status=$?
    set -e
    expected=$((128 + $(kill -l "$sig")))
    [ "$status" = "$expected" ] || fail "SIG$sig: status $status, expected $expected"
    [ "$(tshark -n -r "$work/run.pcap" -Y 'usb.transfer_type == 0x03' -T fields -E separator=" " \
        -e usb.endpoint_address -e usb.urb_type 2>/dev/null | tr '\n' ' ')" = \
        "0x03 'S' 0x03 'C' 0x81 'S' " ] || fail "SIG$sig: the record does not hold the run's URBs"
    grep -q 'SUBMIT ep=0x81 len=64' "$work/run.log" || fail "SIG$sig: the log does not hold the run"
    [ -z "$(ls -A "$tmp")" ] || fail "SIG$sig: left behind in TMPDIR: $(ls -A "$tmp")"
done
# A second stop signal is a second one: a program that ignores SIGTERM is killed at once then,
# not after the grace of 10 s.
"$launcher" -- sh -c "trap '' TERM; echo ready; exec sleep 600" >"$work/out" 2>"$work/err" </dev/null &
pid=$!
for _ in $(seq 100); do
    grep -q ready "$work/out" && break
    sleep 0.1
done
kill -s TERM "$pid"
sleep 0.2
started=$(date +%s%N)
kill -s TERM "$pid"
set +e
wait "$pid"
status=$?
set -e
took_ms=$((($(date +%s%N) - started) / 1000000))
if ! { [ "$status" = 143 ] && [ "$took_ms" -lt 5000 ]; }; then
    fail "two SIGTERMs to a program that ignores them: status $status after $took_ms ms"
fi
echo "launcher: OK"
