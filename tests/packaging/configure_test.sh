#!/usr/bin/env bash
# Configure-time checks of the build settings, each on a scratch build folder.
#
#   configure_test.sh SOURCE_DIR SCRATCH_DIR GENERATOR
set -euo pipefail
source_dir=$1
scratch=$2
generator=$3
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

configure() {
    rm -rf "$scratch"
    cmake -S "$source_dir" -B "$scratch" -G "$generator" -DUSB_FFC_BUILD_TESTS=OFF "$@" 2>&1
}

# A relative output folder would make the tool write wherever it is started from: refused,
# whichever way it is given (an untyped -D value included, which CMake would otherwise make
# absolute against the folder it runs in).
while IFS='|' read -r setting shown; do
    if out=$(configure "$setting"); then
        fail "$setting: configure succeeded"
    elif ! grep -qF "USB_FFC_OUTPUT_DIR must be an absolute path, got \"$shown\"" <<<"$out"; then
        fail "$setting: no clear message; cmake said: $out"
    fi
done <<'CASES'
-DUSB_FFC_OUTPUT_DIR=captures|captures
-DUSB_FFC_OUTPUT_DIR:PATH=captures|captures
-DUSB_FFC_OUTPUT_DIR:STRING=./out|./out
-DUSB_FFC_OUTPUT_DIR=|
CASES

# A folder the build would rewrite (a backslash made a slash) or break on (a quote ending the
# tool's string, a semicolon splitting it, a # or $( eaten by the build files, a newline in the
# compiler's command line): refused, on one line that says what and shows the value (control
# characters as ?). A PATH typed on the command line is CMake's to convert before any check.
while IFS='|' read -r value what shown; do
    value=${value//<NL>/$'\n'}
    value=${value//<TAB>/$'\t'}
    line=" USB_FFC_OUTPUT_DIR must not hold $what, got \"$shown\""
    if out=$(configure "-DUSB_FFC_OUTPUT_DIR=$value"); then
        fail "$(printf %q "$value"): configure succeeded"
    elif ! grep -qxF -- "  $line" <<<"$out"; then
        fail "$(printf %q "$value"): not the one line \"$line\"; cmake said: $out"
    fi
done <<'CASES'
/tmp/back\slash|a backslash, which CMake would turn into a slash|/tmp/back\slash
/tmp/a"quote|a double quote, which would end the tool's string|/tmp/a"quote
/tmp/a;b|a semicolon, which CMake would split the folder at|/tmp/a;b
/tmp/a<NL>b|a control character (a newline, a tab, ...)|/tmp/a?b
/tmp/a<TAB>b|a control character (a newline, a tab, ...)|/tmp/a?b
/tmp/a#b|a #, which the build files would read as a comment|/tmp/a#b
/tmp/$(HOME)|$(, which make would expand|/tmp/$(HOME)
CASES

# Absolute folders are taken, with trailing slashes dropped from the paths the tool is built with.
while IFS='|' read -r setting built_with; do
    if ! out=$(configure ${setting:+"$setting"}); then
        fail "${setting:-(default)}: configure failed: $out"
    elif ! grep -rqF --exclude=CMakeCache.txt -e "-DUSB_FFC_OUTPUT_DIR=\\\"$built_with\\\"" "$scratch"; then
        fail "${setting:-(default)}: usb_ffc is not built with USB_FFC_OUTPUT_DIR=\"$built_with\":" \
            "$(grep -rhoF --exclude=CMakeCache.txt -- '-DUSB_FFC_OUTPUT_DIR=' "$scratch" | head -1)"
    fi
done <<'CASES'
|/tmp
-DUSB_FFC_OUTPUT_DIR=/var/tmp/ffc|/var/tmp/ffc
-DUSB_FFC_OUTPUT_DIR:PATH=/var/tmp/ffc//|/var/tmp/ffc
-DUSB_FFC_OUTPUT_DIR=/|/
CASES

# The build for the current folder: the tool alone is built so, and its folder is not asked for.
if ! out=$(configure -DUSB_FFC_OUTPUT_IN_CURRENT_DIR=ON); then
    fail "USB_FFC_OUTPUT_IN_CURRENT_DIR=ON: configure failed: $out"
elif ! grep -rqF --exclude=CMakeCache.txt -e "-DUSB_FFC_OUTPUT_IN_CURRENT_DIR=1" "$scratch"; then
    fail "USB_FFC_OUTPUT_IN_CURRENT_DIR=ON: usb_ffc is not built with USB_FFC_OUTPUT_IN_CURRENT_DIR=1"
fi
if ! out=$(configure); then
    fail "(default): configure failed: $out"
elif grep -rqF --exclude=CMakeCache.txt -e "-DUSB_FFC_OUTPUT_IN_CURRENT_DIR=1" "$scratch"; then
    fail "(default): usb_ffc is built for the current folder"
fi

# The dissector goes where this machine's Wireshark reads Lua plugins when that folder is under
# the prefix; under another prefix it stays inside the prefix, and configuring says where
# Wireshark would read it.
lua_dir=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p') || true
if [[ $lua_dir == /usr/* ]]; then
    if ! out=$(configure -DCMAKE_INSTALL_PREFIX=/usr); then
        fail "prefix /usr: configure failed: $out"
    else
        dir=$(sed -n 's/^USB_FFC_WIRESHARK_PLUGIN_DIR:[A-Z]*=//p' "$scratch/CMakeCache.txt")
        [[ /usr/$dir == "$lua_dir" ]] || fail "prefix /usr: the dissector goes to /usr/$dir, not $lua_dir"
        ! grep -qF "Wireshark reads Lua plugins" <<<"$out" || fail "prefix /usr: advice given: $out"
    fi
    if ! out=$(configure -DCMAKE_INSTALL_PREFIX=/opt/ffc); then
        fail "prefix /opt/ffc: configure failed: $out"
    else
        dir=$(sed -n 's/^USB_FFC_WIRESHARK_PLUGIN_DIR:[A-Z]*=//p' "$scratch/CMakeCache.txt")
        [[ $dir != /* ]] || fail "prefix /opt/ffc: the dissector goes outside the prefix, to $dir"
        grep -qF "The dissector goes to /opt/ffc/$dir/ffc.lua, but this machine's Wireshark reads Lua plugins from $lua_dir" <<<"$out" ||
            fail "prefix /opt/ffc: configuring does not say where Wireshark reads: $out"
    fi
else
    echo "no tshark here: the dissector's folder is not checked against Wireshark's"
fi

rm -rf "$scratch"
((failures == 0)) || exit 1
echo "configure checks pass"
