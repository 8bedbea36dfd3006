#!/usr/bin/env bash
# The package round trip: builds the Debian package from the build tree,
# installs it with apt-get, burns the sample image onto two virtual cards with
# the INSTALLED programs, checks the cards with sfdisk and the magic block,
# purges the package and checks that nothing is left behind.
#   scripts/package-test.sh [BUILD_DIR]      (root only; skipped otherwise)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"

if [ "$(id -u)" -ne 0 ]; then
    echo "package test skipped: needs root (apt-get install)"
    exit 0
fi
if dpkg-query -W -f='${Status}' vorlanecard 2>/dev/null | grep -q "install ok installed"; then
    echo "package test skipped: vorlanecard is installed on this machine; not touching it" >&2
    exit 0
fi

fail() {
    echo "package test FAILED: $*" >&2
    exit 1
}

echo "-- building the package"
rm -f "$build"/vorlanecard_*.deb
cmake --build "$build" --target package >/dev/null
deb=$(ls "$build"/vorlanecard_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for needed in fdisk exfatprogs dosfstools libqt6svg6 libqt6widgets6 libc6 libudev1 libmount1; do
    grep -qw "$needed" <<<"$depends" || fail "Depends lacks $needed"
done
# Nothing of the build or test tree is packed.
contents=$(dpkg-deb -c "$deb")
grep -q "vorlane-build-tree\|_test\b\|\.card$" <<<"$contents" && fail "test files in the package"

work=$(mktemp -d)
cleanup() {
    apt-get purge -y -qq vorlanecard >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "-- installing $deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./$deb" >/dev/null
mapfile -t files < <(dpkg -L vorlanecard)
[ "$(command -v vorlane)" = /usr/bin/vorlane ] || fail "vorlane is not on the PATH"
version=$(sed -n 's/^project(VorlaneCard VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
for program in vorlane vorlane-img vorlanecard; do
    [ "$($program --version)" = "$program $version" ] || fail "$program --version"
    man -w "$program" >/dev/null || fail "no manual page for $program"
done
for file in /usr/share/bash-completion/completions/vorlane \
    /usr/share/bash-completion/completions/vorlane-img \
    /usr/share/applications/vorlanecard.desktop \
    /usr/share/polkit-1/actions/org.vorlane.vorlanecard.policy \
    /usr/share/icons/hicolor/scalable/apps/vorlanecard.svg \
    /usr/lib/vorlanecard/Sarnet.so /usr/lib/vorlanecard/config.cfg /usr/lib/vorlanecard/log.ini; do
    [ -e "$file" ] || fail "$file is not installed"
done
grep -q "^Exec=pkexec /usr/bin/vorlanecard$" /usr/share/applications/vorlanecard.desktop ||
    fail "the desktop entry does not start /usr/bin/vorlanecard"
grep -q ">/usr/bin/vorlanecard<" /usr/share/polkit-1/actions/org.vorlane.vorlanecard.policy ||
    fail "the polkit action does not name /usr/bin/vorlanecard"
before=$(find /usr/lib/vorlanecard -printf '%p %s %T@\n' | sort)

echo "-- burning two virtual cards with the installed vorlane"
# Root without a home of its own: the work directory is /var/lib/vorlanecard.
# Relative paths are taken from here.
cd "$work"
mkdir cards
truncate -s 1G cards/E.card cards/F.card
run() { env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
run vorlane-img sample -o sample.img
run vorlane --cards-dir=cards --json list | grep -q '"card":"F"' || fail "vorlane list"
run vorlane --cards-dir cards --yes burn --image=sample.img --kind product E F ||
    fail "the burn failed"
for card in cards/E.card cards/F.card; do
    magic=$(dd if="$card" bs=512 skip=14 count=1 status=none | head -c 16)
    [ "$magic" = VORLANE_CARD_IMG ] || fail "$card: no magic block at sector 14"
    sfdisk -l "$card" | grep -q "^$card" || fail "$card: no partition"
done
sfdisk -l cards/E.card | sed -n '/^Device/,$p'
[ -f /var/lib/vorlanecard/config.cfg ] || fail "the work directory is not /var/lib/vorlanecard"
ls /var/lib/vorlanecard/log_directory/*.log >/dev/null || fail "no log files in the work directory"
after=$(find /usr/lib/vorlanecard -printf '%p %s %T@\n' | sort)
[ "$before" = "$after" ] || fail "the program wrote into its install tree"
cd - >/dev/null

echo "-- purging"
apt-get purge -y -qq vorlanecard >/dev/null
for file in "${files[@]}"; do
    case "$file" in
    /. | /usr | /usr/bin | /usr/lib | /usr/share | /usr/share/man | /usr/share/man/man1 | \
        /usr/share/applications | /usr/share/icons* | /usr/share/polkit-1* | \
        /usr/share/bash-completion*) continue ;;
    esac
    [ -e "$file" ] && fail "$file is left behind"
done
[ -e /var/lib/vorlanecard ] && fail "/var/lib/vorlanecard is left behind"
echo "package round trip passed"
