#!/usr/bin/env bash
# The manual pages of several builds, each configured in a scratch folder (the pages are made
# when configuring): every page renders clean through man and through groff with every warning
# on, and the sentences filled in from the build's settings read as the words they are (a
# setting of several words set as one italic argument would run them together).
#
#   man_builds_test.sh SOURCE_DIR SCRATCH_DIR GENERATOR
set -euo pipefail
source_dir=$1
scratch=$2
generator=$3
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# One row per build: its name, its settings (as one word each, separated by spaces, no value
# with a blank except the last), then the page and a sentence it must show, in the page's words
# on one line. The package's build, the default one, and a folder with blanks in its name.
cases() {
    cat <<'CASES'
default|-DCMAKE_INSTALL_PREFIX=/usr/local|usb_ffc|This build's is /tmp.
default|-DCMAKE_INSTALL_PREFIX=/usr/local|usb_ffc|The hand capture is /tmp/f2_hand.bin, the background capture /tmp/f2_bg.bin (the output folder of this build).
default|-DCMAKE_INSTALL_PREFIX=/usr/local|usb_ffc|/usr/local/lib/udev/rules.d/70-usb-ffc.rules The udev rule.
default|-DCMAKE_INSTALL_PREFIX=/usr/local|ffc_emu|This build's usb_ffc writes its capture files into /tmp, on the emulated module as on a real one, replacing a real capture there.
default|-DCMAKE_INSTALL_PREFIX=/usr/local|ffc_emu|ffc_emu -- build/usb_ffc_demo
package|-DCMAKE_INSTALL_PREFIX=/usr -DUSB_FFC_OUTPUT_IN_CURRENT_DIR=ON|usb_ffc|This build does not use it: its captures go into the folder the tool is started in (USB_FFC_OUTPUT_IN_CURRENT_DIR).
package|-DCMAKE_INSTALL_PREFIX=/usr -DUSB_FFC_OUTPUT_IN_CURRENT_DIR=ON|usb_ffc|The hand capture is f2_hand.bin, the background capture f2_bg.bin in the folder the tool is started in (this build's choice)
package|-DCMAKE_INSTALL_PREFIX=/usr -DUSB_FFC_OUTPUT_IN_CURRENT_DIR=ON|usb_ffc|f2_hand.bin f2_bg.bin The capture files, in the folder the tool is started in.
package|-DCMAKE_INSTALL_PREFIX=/usr -DUSB_FFC_OUTPUT_IN_CURRENT_DIR=ON|usb_ffc|/usr/lib/udev/rules.d/70-usb-ffc.rules The udev rule.
package|-DCMAKE_INSTALL_PREFIX=/usr -DUSB_FFC_OUTPUT_IN_CURRENT_DIR=ON|ffc_emu|mkdir -p ~/ffc-emu && cd ~/ffc-emu ffc_emu -- usb_ffc
blanks|-DUSB_FFC_OUTPUT_DIR=/srv/bench captures|usb_ffc|This build's is /srv/bench captures.
blanks|-DUSB_FFC_OUTPUT_DIR=/srv/bench captures|usb_ffc|The hand capture is /srv/bench captures/f2_hand.bin, the background capture /srv/bench captures/f2_bg.bin (the output folder of this build).
blanks|-DUSB_FFC_OUTPUT_DIR=/srv/bench captures|ffc_emu|This build's usb_ffc writes its capture files into /srv/bench captures, on the emulated module
CASES
}

# rendered FILE: the page as man shows it, one line, every run of blanks one blank, wide enough
# that no word is hyphenated; a warning of man's or of groff's (all of them on) fails.
rendered() {
    local file=$1 warnings out
    warnings=$(MANWIDTH=1000 LC_ALL=C.UTF-8 man --warnings=all -l "$file" 2>&1 >/dev/null) ||
        fail "$file: man failed"
    [[ -z $warnings ]] || fail "$file: man: $warnings"
    warnings=$(groff -t -ww -z -man "$file" 2>&1) || fail "$file: groff failed"
    [[ -z $warnings ]] || fail "$file: groff -ww: $warnings"
    out=$(MANWIDTH=1000 LC_ALL=C.UTF-8 man -l "$file" 2>/dev/null)
    tr -s '[:space:]' ' ' <<<"$out"
}

declare -A configured=()
while IFS='|' read -r name settings page sentence; do
    dir=$scratch/$name
    if [[ -z ${configured[$name]:-} ]]; then
        rm -rf "$dir"
        # The settings split at blanks, but the last keeps what follows its '=' whole.
        read -r -a args <<<"${settings%=*}"
        args[-1]+="=${settings##*=}"
        if ! out=$(cmake -S "$source_dir" -B "$dir" -G "$generator" -DUSB_FFC_BUILD_TESTS=OFF \
            -DUSB_FFC_BUILD_EMULATOR=ON "${args[@]}" 2>&1); then
            fail "$name: configure failed: $out"
            continue
        fi
        configured[$name]=yes
        for file in "$dir"/man/*.1; do rendered "$file" >"$file.txt"; done
        # Every page of the tree is made (the emulator is on, so ffc_emu's too).
        made=$(cd "$dir/man" && ls -- *.1 | sort | tr '\n' ' ')
        want=$(cd "$source_dir/man" && ls -- *.1.in | sed 's/\.in$//' | sort | tr '\n' ' ')
        [[ $made == "$want" ]] || fail "$name: pages made: $made; in the tree: $want"
    fi
    text=$(cat "$dir/man/$page.1.txt")
    [[ $text == *"$sentence"* ]] || fail "$name: $page(1) does not read \"$sentence\""
done < <(cases)

((failures == 0)) || exit 1
echo "the pages of ${!configured[*]} render clean and read as words"
