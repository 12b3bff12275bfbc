#!/usr/bin/env bash
# `cmake --install` puts the binary and the udev rules file where they belong, and nothing
# outside the staging folder.
#
#   install_test.sh SOURCE_DIR BUILD_DIR WORK_DIR GENERATOR LAUNCHER
#
# BUILD_DIR is the build under test; the cases with other settings configure and build the
# tool alone under WORK_DIR. One installed binary, built with an output folder of its own, is
# run against the reference emulated module through LAUNCHER.
set -euo pipefail
source_dir=$1
build=$2
work=$3
generator=$4
launcher=$5
rules=70-usb-ffc.rules
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# installed LABEL BUILD ROOT prefix|destdir [OPTION...]: installs BUILD with --prefix ROOT or
# with DESTDIR=ROOT, then checks from the install manifest that every file went under ROOT (the
# manifest gives the paths a DESTDIR install would have without DESTDIR).
installed() {
    local label=$1 from=$2 root=$3 how=$4 out path
    shift 4
    rm -rf "$root"
    if [[ $how == prefix ]]; then
        # A destination that ignores the prefix would write into this machine's folders.
        # shellcheck disable=SC2016 # the text of cmake_install.cmake, not an expansion
        out=$(grep -rhoE --include=cmake_install.cmake 'file\(INSTALL DESTINATION "[^"]*"' "$from" |
            grep -vF 'DESTINATION "${CMAKE_INSTALL_PREFIX}') &&
            { fail "$label: would install outside the prefix, not installed: $out"; return; }
        out=$(cmake --install "$from" --prefix "$root" "$@" 2>&1) || fail "$label: install failed: $out"
    else
        out=$(DESTDIR=$root cmake --install "$from" "$@" 2>&1) || fail "$label: install failed: $out"
    fi
    while read -r path; do
        [[ $how == prefix ]] || path=$root$path
        [[ $path == "$root"/* && -f $path ]] || fail "$label: $path: not under $root"
    done <"$from/install_manifest.txt"
}

# expect LABEL FILE: FILE exists (a rules file must equal the shipped one, a binary must run).
expect() {
    local label=$1 file=$2
    if [[ ! -f $file ]]; then
        fail "$label: no $file"
    elif [[ $file == *.rules ]]; then
        cmp -s "$file" "$source_dir/udev/$rules" || fail "$label: $file differs from udev/$rules"
    elif [[ ! -x $file ]]; then
        fail "$label: $file is not executable"
    fi
}

# The build under test, staged as a Debian package is: prefix /usr under DESTDIR.
rules_dir=$(sed -n 's/^USB_FFC_UDEV_RULES_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
install_rules=$(sed -n 's/^USB_FFC_INSTALL_UDEV_RULES:[A-Z]*=//p' "$build/CMakeCache.txt")
[[ $rules_dir == /* ]] || rules_dir=/usr/$rules_dir
installed "build under test" "$build" "$work/stage" destdir --prefix /usr
expect "build under test" "$work/stage/usr/bin/usb_ffc"
expect "build under test" "$work/stage/usr/bin/ffc_emu"
expect "build under test" "$work/stage/usr/bin/ffc_station"
for page in usb_ffc ffc_inspect ffc_station ffc_emu; do
    [[ -s $work/stage/usr/share/man/man1/$page.1 ]] || fail "build under test: no man page $page.1"
done
[[ $install_rules == OFF ]] || expect "build under test" "$work/stage$rules_dir/$rules"

# The tool alone, built with other settings (the same settings twice: built once) and installed
# with --prefix ROOT or into DESTDIR=ROOT; where the binary and the rules file land under ROOT.
scratch=$work/scratch
out_dir=$work/captures
built=none
while IFS='|' read -r label settings how install_options binary rules_file; do
    if [[ $settings != "$built" ]]; then
        rm -rf "$scratch"
        # shellcheck disable=SC2086 # settings are words
        if ! log=$(cmake -S "$source_dir" -B "$scratch" -G "$generator" -DUSB_FFC_BUILD_TESTS=OFF \
            -DUSB_FFC_OUTPUT_DIR="$out_dir" $settings 2>&1 && cmake --build "$scratch" -j4 2>&1); then
            fail "$label: build failed: $log"
            continue
        fi
        built=$settings
    fi
    # shellcheck disable=SC2086
    installed "$label" "$scratch" "$work/stage" "$how" $install_options
    expect "$label" "$work/stage$binary"
    # Beside the binary: the tool's and the inspector's pages; the launcher is not built.
    man1=$work/stage$(dirname "$(dirname "$binary")")/share/man/man1
    [[ -s $man1/usb_ffc.1 && -s $man1/ffc_inspect.1 ]] || fail "$label: no man pages in $man1"
    found=$(find "$work/stage" -name 'ffc_emu*')
    [[ -z $found ]] || fail "$label: the launcher installed without the emulator: $found"
    if [[ $rules_file == - ]]; then
        found=$(find "$work/stage" -name '*.rules')
        [[ -z $found ]] || fail "$label: rules installed: $found"
    else
        expect "$label" "$work/stage$rules_file"
    fi
done <<CASES
defaults, --prefix||prefix||/bin/usb_ffc|/lib/udev/rules.d/$rules
defaults, Debian package||destdir|--prefix /usr|/usr/bin/usb_ffc|/usr/lib/udev/rules.d/$rules
absolute rules folder|-DUSB_FFC_UDEV_RULES_DIR=/etc/udev/rules.d|destdir||/usr/local/bin/usb_ffc|/etc/udev/rules.d/$rules
no rules, own prefix|-DUSB_FFC_INSTALL_UDEV_RULES=OFF -DCMAKE_INSTALL_PREFIX=/opt/ffc|destdir||/opt/ffc/bin/usb_ffc|-
CASES

# The installed binary is the tool built with its output folder: a run writes both captures there.
rm -rf "$out_dir" && mkdir -p "$out_dir"
transcript=$("$launcher" --scenario reference -- "$work/stage/opt/ffc/bin/usb_ffc" </dev/null 2>&1) ||
    fail "the installed binary's run failed: $transcript"
for f in f2_hand.bin f2_bg.bin; do
    grep -q "^saved $out_dir/$f (cnt=" <<<"$transcript" || fail "no 'saved $out_dir/$f' in: $transcript"
    [[ $(stat -c %s "$out_dir/$f" 2>/dev/null) == 38456 ]] || fail "$out_dir/$f is not 38456 bytes"
done

rm -rf "$work"
((failures == 0)) || exit 1
echo "install checks pass"
