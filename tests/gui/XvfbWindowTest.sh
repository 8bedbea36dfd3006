#!/usr/bin/env bash
# The real vorlanecard program under Xvfb, driven with X events (xdotool):
# two virtual cards burned through the buttons, then a run with a card too
# small for the image, the settings dialog, and the confirmation before a
# run on a block device (a loop device with a mounted file system; Cancel).
# Screenshots go to $VORLANE_SCREENSHOT_DIR when set (docs/ renews them;
# a CJK font such as fonts-wqy-microhei shows the library's Chinese texts).
#   XvfbWindowTest.sh <module dir> <xwd-to-png>
set -euo pipefail
bin=$1
xwd2png=$2
shots=${VORLANE_SCREENSHOT_DIR:-}

tmp=$(mktemp -d /tmp/vorlane-xvfb-XXXXXX)
xvfb_pid=""
app_pid=""
loop=""
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    if [ -n "$loop" ]; then
        umount "$tmp/mnt" 2>/dev/null || true
        losetup -d "$loop" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    [ -f "$tmp/controls.txt" ] && cat "$tmp/controls.txt" >&2
    [ -f "$tmp/app.log" ] && tail -20 "$tmp/app.log" >&2
    exit 1
}

mkdir -p "$tmp/home" "$tmp/cards" "$tmp/run" "$tmp/fb" "$tmp/shots" "$tmp/mnt"
chmod 700 "$tmp/run"
export VORLANE_HOME=$tmp/home VORLANE_CARDS_DIR=$tmp/cards XDG_RUNTIME_DIR=$tmp/run
export VORLANE_MODULE_DIR=$bin VORLANE_CONTROL_MAP=$tmp/controls.txt
export QT_QPA_PLATFORM=xcb LANG=C.UTF-8 LC_ALL=C.UTF-8 VORLANE_CODEPAGE=1252

# A free display number, and Xvfb keeping its screen in $tmp/fb as XWD.
display=""
for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
        display=":$n"
        break
    fi
done
[ -n "$display" ] || fail "no free X display"
Xvfb "$display" -screen 0 1024x768x24 -fbdir "$tmp/fb" -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY=$display
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
sleep 0.5

"$bin/vorlane-img" sample -o "$tmp/sample.img" >/dev/null
truncate -s 1G "$tmp/cards/E.card" "$tmp/cards/F.card"

# key VALUE of the control map ("<name> x y w h enabled", "runs N", ...).
map() { awk -v k="$1" '$1 == k { $1 = ""; sub(/^ /, ""); print; exit }' "$tmp/controls.txt" 2>/dev/null; }
wait_for() { # seconds, shell condition
    local limit=$(($1 * 10))
    shift
    for _ in $(seq "$limit"); do
        if eval "$@"; then return 0; fi
        sleep 0.1
    done
    return 1
}
enabled() { [ "$(map "$1" | awk '{ print $5 }')" = 1 ]; }
click() { # control id: a real pointer click at its centre
    local x y w h
    read -r x y w h _ <<<"$(map "$1")"
    xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
}
shot() { # name: the main window's rectangle (dialogs open over it)
    local x y w h
    read -r x y w h _ <<<"$(map window)"
    sleep 0.6 # the frame buffer follows the last paint
    "$xwd2png" "$tmp/fb/Xvfb_screen0" "$tmp/shots/$1.png" "$x" "$y" "$w" "$h" ||
        fail "screenshot $1"
    [ -n "$shots" ] && cp "$tmp/shots/$1.png" "$shots/$1.png"
    return 0
}
start_app() {
    : >"$tmp/controls.txt"
    "$bin/vorlanecard" >>"$tmp/app.log" 2>&1 &
    app_pid=$!
    want_rows=$1
    wait_for 30 '[ "$(map rows)" = "$want_rows" ]' || fail "the window did not list $1 drives"
}
close_app() {
    click 1018
    wait_for 20 '! kill -0 "$app_pid" 2>/dev/null' || fail "Close did not end the program"
    app_pid=""
}

# 1. Virtual cards only: choose the image with the Firmware button.
export VORLANE_CARDS_ONLY=1
start_app 2
click 1000
sleep 1.5 # the file dialog has the focus in its file-name field
xdotool type --delay 5 "$tmp/sample.img"
xdotool key Return
wait_for 60 'enabled 1005' || fail "Burn was not enabled by the chosen image"

# 2. Burn two cards: both green.
click 1005
wait_for 240 '[ "$(map runs)" = 1 ] && enabled 1005' || fail "the first burn did not end"
[ "$(map summary)" = "2 done" ] || fail "summary after two good cards: $(map summary)"
shot main-window

# 3. A third card, too small for the image, arrives by hot-plug: one red row.
truncate -s 64M "$tmp/cards/G.card"
wait_for 30 '[ "$(map rows)" = 3 ]' || fail "the new card was not listed"
wait_for 10 'enabled 1005' || fail "Burn not enabled after the rescan"
click 1005
wait_for 240 '[ "$(map runs)" = 2 ] && enabled 1005' || fail "the second burn did not end"
case "$(map summary)" in
"2 done, 1 failed (G: "*) ;;
*) fail "summary with the small card: $(map summary)" ;;
esac
shot failed-card

# 4. The settings dialog from the menu button.
click menu
sleep 0.5
xdotool key Down Down Return
sleep 1
shot settings
xdotool key Escape
sleep 0.5
close_app

# 5. A block device in the run: the confirmation lists it; Cancel writes nothing.
# Only on a machine without other loop devices: the program lists every one.
if [ "$(id -u)" = 0 ] && command -v losetup >/dev/null && [ -z "$(losetup -a 2>/dev/null)" ]; then
    truncate -s 256M "$tmp/loop.img"
    if loop=$(losetup -f --show "$tmp/loop.img" 2>/dev/null); then
        mounted=0
        if mkfs.ext4 -q -F "$loop" 2>/dev/null && mount "$loop" "$tmp/mnt" 2>/dev/null; then
            mounted=1
        fi
        rm -f "$tmp/cards/F.card" "$tmp/cards/G.card"
        unset VORLANE_CARDS_ONLY
        export VORLANE_ALLOW_LOOP=1
        : >"$tmp/controls.txt"
        "$bin/vorlanecard" >>"$tmp/app.log" 2>&1 &
        app_pid=$!
        wait_for 30 '[ "$(map rows)" -ge 2 ] 2>/dev/null' || fail "the loop device was not listed"
        # The first KiB (ext4 leaves it alone; a run would write its table there).
        before=$(head -c 1024 "$tmp/loop.img" | sha256sum)
        click 1010
        sleep 1.5
        shot confirmation
        xdotool key Escape
        sleep 1
        [ "$(map runs)" = 0 ] || fail "a run started although the confirmation was cancelled"
        if [ "$mounted" = 1 ]; then
            grep -q " $tmp/mnt " /proc/self/mounts || fail "cancelled, yet unmounted"
        fi
        [ "$before" = "$(head -c 1024 "$tmp/loop.img" | sha256sum)" ] || fail "cancelled, yet written"
        close_app
    else
        echo "no loop device: the confirmation is not shown"
    fi
else
    echo "other loop devices are attached (or no root): the confirmation is not shown"
fi

for f in "$tmp"/shots/*.png; do
    [ -s "$f" ] || fail "empty screenshot $f"
done
echo "ok: $(ls "$tmp/shots" | tr '\n' ' ')"
