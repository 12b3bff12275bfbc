#!/usr/bin/env bash
# scripts/run on a machine without a module, run twice, with a real capture pair already in the
# output folder: the demo on the emulated module writes its pair into the build's demo folder
# and says so before the run, and the real pair is left as it was, byte for byte and time for
# time.
#
#   run_script_test.sh SOURCE_DIR WORK_DIR GENERATOR
#
# The run's build goes to WORK_DIR/build, configured first with WORK_DIR/real as the output
# folder, which stands for /tmp of a default build (scripts/run keeps the folder it finds).
set -euo pipefail
source_dir=$1
work=$2
generator=$3
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

if grep -qsx 833c /sys/bus/usb/devices/*/idVendor; then
    echo "a module of vendor 833c is attached: scripts/run would run on it; skipped"
    exit 77
fi

rm -rf "$work"
mkdir -p "$work/real"
build=$work/build
real=$work/real
demo=$build/demo
# The stand-in real captures: bytes no emulated frame has, and a time long past.
for name in f2_hand.bin f2_bg.bin; do
    head -c 38456 /dev/zero | tr '\0' '\132' >"$real/$name"
    touch -d '2026-01-02 03:04:05.678' "$real/$name"
done
before=$(cd "$real" && sha256sum f2_hand.bin f2_bg.bin && stat -c '%n %Y.%y %i' f2_hand.bin f2_bg.bin)

cmake -S "$source_dir" -B "$build" -G "$generator" -DUSB_FFC_OUTPUT_DIR="$real" \
    -DUSB_FFC_BUILD_TESTS=OFF -DUSB_FFC_BUILD_EMULATOR=ON >/dev/null

for round in 1 2; do
    start=$(date +%s)
    out=$(BUILD_DIR=$build JOBS=${JOBS:-4} "$source_dir/scripts/run" </dev/null 2>&1) ||
        fail "round $round: scripts/run failed: $out"
    # The one line before the run says that it is a demo, and where its pair goes.
    line=$(grep -F '*** No module attached' <<<"$out") || fail "round $round: no line before the run in: $out"
    [[ $line == *"EMULATED"*"the demo's captures go to $demo, never to $real."* ]] ||
        fail "round $round: the line before the run does not name $demo: $line"
    # The transcript's saved lines, the listing and the page are all the demo folder's.
    for name in f2_hand.bin f2_bg.bin; do
        grep -qF "saved $demo/$name (cnt=" <<<"$out" ||
            fail "round $round: no \"saved $demo/$name\" in: $out"
        [[ -f $demo/$name && $(stat -c %Y "$demo/$name") -ge $start ]] ||
            fail "round $round: $demo/$name not written by this run"
    done
    grep -qF "*** The run's page (pictures, scales, header fields, warnings): $demo/f2_report.html" <<<"$out" ||
        fail "round $round: the page is not the demo folder's: $out"
    ! grep -qF "$real/" <<<"$out" || fail "round $round: the run names the real folder: $out"
    after=$(cd "$real" && sha256sum f2_hand.bin f2_bg.bin && stat -c '%n %Y.%y %i' f2_hand.bin f2_bg.bin)
    [[ $after == "$before" ]] || fail "round $round: the real captures changed:
before: $before
after:  $after"
    listing=$(find "$real" -mindepth 1 -printf '%f\n' | sort | tr '\n' ' ')
    [[ $listing == "f2_bg.bin f2_hand.bin " ]] || fail "round $round: the real folder holds $listing"
done

# A run whose saves fail (a folder where the hand capture goes; the tool still ends with 0, the
# module opened): scripts/run ends non-zero, and the page and picture of the run before, which
# would show that run's pair as this one's, are gone; the folder in the way is left alone.
rm -f "$demo/f2_hand.bin"
mkdir "$demo/f2_hand.bin"
status=0
out=$(BUILD_DIR=$build JOBS=${JOBS:-4} "$source_dir/scripts/run" </dev/null 2>&1) || status=$?
[[ $status == 1 ]] || fail "a failed save: scripts/run ended with $status: $out"
grep -qF "save $demo/f2_hand.bin failed" <<<"$out" || fail "a failed save: no save line in: $out"
grep -qF "$demo/f2_hand.bin: not written by this run" <<<"$out" ||
    fail "a failed save: the listing does not say so: $out"
grep -qF "*** This run did not write both captures" <<<"$out" || fail "a failed save: not said: $out"
for name in f2_report.html f2_frames.png; do
    [[ ! -e $demo/$name ]] || fail "a failed save: the earlier run's $name is still in $demo"
    grep -qF "*** Removed $demo/$name: it showed an earlier run's captures." <<<"$out" ||
        fail "a failed save: the removal of $name is not said: $out"
done
! grep -qF "The run's page" <<<"$out" || fail "a failed save: a page is named: $out"
[[ -d $demo/f2_hand.bin ]] || fail "a failed save: the folder at the capture path is gone"

((failures == 0)) || exit 1
echo "scripts/run twice: the demo pair in $demo, the real pair in $real untouched; a failed save ends 1, the old page gone"
