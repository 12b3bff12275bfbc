#!/usr/bin/env bash
# docs/developing.md's recipe "Adding a transport" held to the code: every file it names is
# there; every served transport of emu/ (a class deriving from ServedTransport) has a launcher
# mode that includes it and runs it through serve_until_stopped; and no mode writes the end of a
# run itself (that is finish_run's) or prints with fprintf (lines go through error_line).
# usage: transport_recipe_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
fail() { echo "FAIL: $*" >&2; exit 1; }

recipe=$(sed -n '/^## Adding a transport$/,/^## /p' docs/developing.md)
[ -n "$recipe" ] || fail "docs/developing.md has no section \"Adding a transport\""

# Every path the recipe names, in backticks: a file, or a folder ending in /.
paths=$(grep -oE '`[A-Za-z0-9_./-]+/[A-Za-z0-9_./-]*`' <<<"$recipe" | tr -d '`' | sort -u)
[ -n "$paths" ] || fail "the recipe names no file"
for path in $paths; do
    [ -e "$path" ] || fail "the recipe names $path, which is not there"
done

# Every served transport has its mode.
served=$(grep -l -E 'class [A-Za-z]+ : public ServedTransport' emu/*/*.h || true)
[ -n "$served" ] || fail "no class of emu/ derives from ServedTransport"
for header in $served; do
    name=$(basename "$header")
    folder=$(basename "$(dirname "$header")")
    modes=$(grep -l "#include \"$name\"" emu/launcher/*_serve.cpp || true)
    [ -n "$modes" ] || fail "$header: no mode in emu/launcher/*_serve.cpp includes it"
    for mode in $modes; do
        grep -q 'serve_until_stopped(' "$mode" || fail "$mode does not run $name through serve_until_stopped"
    done
    grep -q "add_subdirectory($folder)" emu/CMakeLists.txt || fail "emu/CMakeLists.txt does not add $folder"
    grep -q 'ffc_emu_transport' "emu/$folder/CMakeLists.txt" ||
        fail "emu/$folder/CMakeLists.txt does not link ffc_emu_transport"
done

# The end of a run is finish_run's, in every mode; lines go through error_line.
for mode in emu/launcher/*_serve.cpp emu/launcher/umockdev_run.cpp; do
    if grep -nE 'fprintf|outputs\.write\(|departure_message|\.dropped\(\)|exit_status_of_signal\(stop_signal' "$mode" |
        grep -v 'before anything ran'; then
        fail "$mode writes the end of a run itself, or prints with fprintf (above)"
    fi
done
grep -q 'finish_run(' emu/launcher/umockdev_run.cpp || fail "umockdev_run.cpp does not end with finish_run"
grep -q 'finish_run(' emu/launcher/serving.cpp || fail "serving.cpp does not end with finish_run"
echo "transport recipe: OK"
