#!/usr/bin/env bash
# Installs the build into a temporary prefix (no root needed), moves the
# tree elsewhere, burns a virtual card with the installed programs run through
# a symbolic link, and checks that the work files land in the user's data
# directory and nothing in the install tree changes.
set -euo pipefail
build="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

cmake --install "$build" --prefix "$tmp/first" >/dev/null
# Moved after installing: nothing may depend on the prefix it was installed to.
mv "$tmp/first" "$tmp/prefix"
prefix="$tmp/prefix"
[ -x "$prefix/bin/vorlane" ] && [ -x "$prefix/bin/vorlane-img" ] || fail "programs not in bin/"
[ -f "$prefix/lib/vorlanecard/Sarnet.so" ] || fail "modules not in lib/vorlanecard/"
[ ! -e "$prefix/lib/vorlanecard/vorlane-build-tree" ] || fail "the build-tree marker was installed"
mkdir -p "$tmp/links" "$tmp/home" "$tmp/cards"
ln -s "$prefix/bin/vorlane" "$tmp/links/vorlane"
before=$(find "$prefix" -printf '%p %s %T@\n' | sort)

cd "$tmp"
run() {
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$tmp/home" VORLANE_CARDS_ONLY=1 \
        XDG_RUNTIME_DIR="$tmp" "$@"
}
run "$prefix/bin/vorlane-img" --version | grep -q "^vorlane-img [0-9]" || fail "vorlane-img --version"
run "$prefix/bin/vorlane-img" sample -o sample.img >/dev/null
truncate -s 1G cards/E.card
run "$tmp/links/vorlane" -d cards --yes burn -i sample.img E >/dev/null ||
    fail "burn with the installed vorlane"
magic=$(dd if=cards/E.card bs=512 skip=14 count=1 status=none | head -c 16)
[ "$magic" = VORLANE_CARD_IMG ] || fail "no magic block on the card"
work="$tmp/home/.local/share/vorlanecard"
[ -f "$work/config.cfg" ] || fail "no config.cfg in $work"
ls "$work" | grep -q . || fail "work directory empty"
after=$(find "$prefix" -printf '%p %s %T@\n' | sort)
[ "$before" = "$after" ] || fail "the programs wrote into their install tree"
# With XDG_DATA_HOME the work directory follows it.
run env XDG_DATA_HOME="$tmp/data" "$prefix/bin/vorlane" -d cards settings --no-first-part-size >/dev/null
[ -f "$tmp/data/vorlanecard/option.cfg" ] || fail "XDG_DATA_HOME not used"
echo "installed tree passed"
