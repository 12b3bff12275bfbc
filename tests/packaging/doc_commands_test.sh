#!/usr/bin/env bash
# scripts/doc-commands on small pages of its own: a page whose commands run and print what it
# shows passes; each way a page can be wrong (a command that fails, an output that differs, a
# line missing between two, a marker it cannot read) fails with the page's line named.
# Usage: doc_commands_test.sh SOURCE_DIR
set -euo pipefail
checker=$1/scripts/doc-commands
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# page NAME: writes the page from standard input into a tree of its own, README.md only.
page() {
    mkdir -p "$work/$1"
    cat >"$work/$1/README.md"
}
# expect NAME STATUS TEXT: the checker over that tree ends with STATUS and prints TEXT.
expect() {
    local status=0 out
    out=$("$checker" --tree "$work/$1" 2>&1) || status=$?
    if [[ $status != "$2" ]] || ! grep -qF -- "$3" <<<"$out"; then
        echo "FAIL $1: expected status $2 and '$3'; got status $status:"
        sed 's/^/    /' <<<"$out"
        failures=$((failures + 1))
    else
        echo "ok   $1"
    fi
}

page good <<'PAGE'
# A page

```sh
echo one; echo two; echo three
mkdir made && touch made/here
```

<!-- doc-check: output -->
```text
two
three
```

<!-- doc-check: skip needs a module -->
```sh
false
```

<!-- doc-check: skip-line false -- not here -->
```sh
test -e made/here   # the block before ran in the same folder
false
```

<!-- doc-check: output; folder: /home/me/x; run: echo "at $PWD"; seq 1 9 -->
```text
at /home/me/x
1
...                (the middle)
9
```

<!-- doc-check: first touch seen -->
```sh
test -e seen
```

```text
not a command block: never run
```
PAGE
expect good 0 "5 blocks run, 1 skipped, 0 failed"

page failing-command <<'PAGE'
```sh
echo before
false
echo after
```
PAGE
expect failing-command 1 "FAIL README.md:1: \`echo before\` ... ended with status 1"

page failing-pipe <<'PAGE'
```sh
yes | head -1 | false
```
PAGE
expect failing-pipe 1 "ended with status 1"

page other-output <<'PAGE'
```sh
echo one; echo two
```
<!-- doc-check: output -->
```text
one
three
```
PAGE
expect other-output 1 "has no line"

page lines-apart <<'PAGE'
```sh
echo one; echo two; echo three
```
<!-- doc-check: output -->
```text
one
three
```
PAGE
expect lines-apart 1 "'three'"

page first-fails <<'PAGE'
<!-- doc-check: first exit 3 -->
```sh
true
```
PAGE
expect first-fails 1 "its first step \`exit 3\` ended with status 3"

page output-alone <<'PAGE'
<!-- doc-check: output -->
```text
anything
```
PAGE
expect output-alone 1 "an output block with no run block before it"

page skip-without-reason <<'PAGE'
<!-- doc-check: skip -->
```sh
true
```
PAGE
expect skip-without-reason 2 "README.md:1: a skip needs its reason"

page skip-line-not-there <<'PAGE'
<!-- doc-check: skip-line rm -rf x -- no such line -->
```sh
true
```
PAGE
expect skip-line-not-there 2 "skip-line names no line of the block"

page unknown-marker <<'PAGE'
<!-- doc-check: maybe -->
```sh
true
```
PAGE
expect unknown-marker 2 "unknown doc-check marker: maybe"

page unmarked <<'PAGE'
```
false
```
PAGE
expect unmarked 1 "FAIL README.md:1: a fenced block without a language"

page unclosed <<'PAGE'
```sh
true
PAGE
expect unclosed 2 "a fence that is never closed"

# The copy is the pages' own: a command that writes leaves the tree as it was.
page writes <<'PAGE'
```sh
echo changed >README.md
```
PAGE
expect writes 0 "1 blocks run"
grep -q '^echo changed' "$work/writes/README.md" || {
    echo "FAIL writes: the checker changed the tree it checks"
    failures=$((failures + 1))
}

((failures == 0))
