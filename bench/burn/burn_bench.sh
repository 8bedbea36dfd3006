#!/usr/bin/env bash
# Burn throughput, side by side with the tools that write the same bytes. Not
# part of CI: a benchmark on a shared machine, not a timed test.
#
#   bench/burn/burn_bench.sh [BIN_DIR]      (default build/bin: vorlane, vorlane-img, modules)
#   BENCH_SIZE_MIB=1024   size of the system partition item (MiB)
#   BENCH_RUNS=5          runs per case; the two sides run interleaved (A B A B ...)
#   BENCH_DIR=/dev/shm    tmpfs for images and virtual cards
#   BENCH_DISK_DIR=/var/tmp  a disk file system with O_DIRECT for the loop device's file
#   BENCH_CARD_MBS=64     write speed of the paced FUSE cards (MB/s)
#   BENCH_ITEM_CHECK=PATH item_check_bench (default: next to BIN_DIR or build/bench; else
#                         compiled into the work directory with c++ and zlib)
#
# Every time is a median of BENCH_RUNS runs, and every ratio the median of the
# ratios of the runs taken side by side, so that a busy moment of the machine
# hits both sides of a pair: no absolute time is meant to be compared between
# machines or days. Speed ratios are reference time / vorlane time (> 1: vorlane
# is faster). The item's own span is taken from the --json event stream, each
# line stamped when it arrives, from "[ITEM]Is Burning..." to "[ITEM]Burn
# Sucess" (first card starting to last card done); the whole process is the
# vorlane command from start to exit, with its fixed waits.
#
# Cases (the targets of the throughput work):
#   plain item vs dd bs=4M, virtual card on tmpfs             >= 0.9x
#   sparse item (all data) vs simg2img                        >= 1.0x
#   sparse item of the sample's RAW/FILL/DONT_CARE pattern vs simg2img   >= 1.0x
#   loop device with direct I/O vs dd oflag=direct bs=4M     >= 0.9x  (root, losetup)
#   4 product cards vs 1, aggregate 4 * t(1) / t(4)           >= 1.7x
#     on tmpfs (next to dd: 4 copies at once vs 1, the machine's own ceiling)
#     and on FUSE test cards paced to BENCH_CARD_MBS (default 64) MB/s each,
#     where the card is the limit as on a station
#   burn + read-back vs burn alone (time ratio, card span)    <= 1.5x
#   capacity probe per card (engine log; "to done": how much later the card
#   is done than without the probe)                           <= 300 ms
#   decoder item check (VerifyImage) vs zlib crc32            >= 3x
#   memory per card while a sparse item streams: peak RSS of a 1-card sparse
#   burn less that of the same burn of the plain image    <= 210 MiB
#   (startup cards of images over 200 MiB run their card tools one at a time,
#   so 4 cards need no more than 1)
#   fixed cost of a run of the sample image: the whole process less the items'
#   writing and the two fixed waits (300 ms before the cards, 200 ms before
#   "done"); b/a: from the start to the first card event / from the last
#   "done" to the exit                                        <= 0.1 s
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bin="$(cd "${1:-$root/build/bin}" 2>/dev/null && pwd)" || { echo "burn_bench: ${1:-$root/build/bin}: no such directory (BIN_DIR)" >&2; exit 1; }
size="${BENCH_SIZE_MIB:-1024}"
runs="${BENCH_RUNS:-5}"
base="${BENCH_DIR:-/dev/shm}"
disk="${BENCH_DISK_DIR:-/var/tmp}"

die() { echo "burn_bench: $*" >&2; exit 1; }
[[ "$size" =~ ^[0-9]+$ ]] && [ "$size" -ge 16 ] || die "BENCH_SIZE_MIB must be a number >= 16"
[[ "$runs" =~ ^[0-9]+$ ]] && [ "$runs" -ge 1 ] || die "BENCH_RUNS must be a number >= 1"
[ "$runs" -ge 5 ] || echo "burn_bench: BENCH_RUNS=$runs: fewer than 5 runs, the medians are rough" >&2
for f in vorlane vorlane-img; do
    [ -x "$bin/$f" ] || die "$bin/$f is missing: build it (cmake --build build) or pass BIN_DIR"
done
for tool in dd perl awk simg2img truncate; do
    command -v "$tool" >/dev/null ||
        die "missing $tool (Debian: coreutils, perl, gawk/mawk, android-sdk-libsparse-utils)"
done
perl -MTime::HiRes -e1 2>/dev/null || die "perl lacks Time::HiRes"
[ -d "$base" ] && [ -w "$base" ] || die "BENCH_DIR=$base is not a writable directory"

work="$(mktemp -d "$base/vorlane-bench.XXXXXX")"
loopdev=""
diskwork=""
cleanup() {
    if [ -n "$loopdev" ]; then losetup -d "$loopdev" 2>/dev/null || true; fi
    if [ -n "$diskwork" ]; then rm -rf "$diskwork"; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
export VORLANE_HOME="$work/home" XDG_RUNTIME_DIR="$work/home"
mkdir -p "$VORLANE_HOME"

# ---- helpers -------------------------------------------------------------

# timed OUT COMMAND...: runs COMMAND; OUT gets each line of its standard output
# prefixed by the seconds since the start when the line arrived, and a last
# line "<seconds> END <exit code>". Standard error goes to OUT.err.
cat >"$work/stamp.pl" <<'PERL'
use strict;
use Time::HiRes qw(time);
my $out = shift @ARGV;
open(my $o, '>', $out) or die "$out: $!";
my $t0 = time;
my $pid = open(my $p, '-|') // die "fork: $!";
if (!$pid) { exec { $ARGV[0] } @ARGV or die "exec $ARGV[0]: $!"; }
while (my $line = <$p>) { printf $o "%.6f %s", time - $t0, $line; }
close $p;
my $rc = $? >> 8 || ($? & 127 ? 128 + ($? & 127) : 0);
printf $o "%.6f END %d\n", time - $t0, $rc;
close $o;
PERL
timed() {
    local out="$1"
    shift
    perl "$work/stamp.pl" "$out" "$@" 2>"$out.err"
}

whole() { awk '$2 == "END" { print $1 }' "$1"; }

# card_span OUT: seconds from the first event of a card to the last card's
# "done" (the cards' own time, without the run's fixed start and end).
card_span() {
    awk '!s && /"card":"/ { s = $1 } /"type":"done"/ { e = $1 }
        END { if (!s || !e) exit 1; printf "%.6f\n", e - s }' "$1"
}

# phases OUT: "BEFORE AFTER FIXED DONE": seconds from the start to the first
# event of a card, from the last "done" to the exit, what remains of the
# whole process beside the items' writing (first "Is Burning..." to last "Burn
# Sucess") and the two fixed waits (300 ms before the cards, 200 ms before
# "done"), and the time of the last "done".
phases() {
    awk '!s && /"card":"/ { s = $1 } /"type":"done"/ { d = $1 }
        !b && /"text":"\[[^]]*\]Is Burning\.\.\."/ { b = $1 }
        /"text":"\[[^]]*\]Burn Sucess"/ { e = $1 }
        $2 == "END" { t = $1 }
        END { if (!s || !d || !b || !t) exit 1
              printf "%.6f %.6f %.6f %.6f\n", s, t - d, t - 0.5 - (e - b), d }' "$1"
}

# item_span OUT ITEM CARDS: seconds from the first "[ITEM]Is Burning..." to
# the last "[ITEM]Burn Sucess"; fails unless CARDS cards finished the item.
item_span() {
    awk -v start="\"text\":\"[$2]Is Burning...\"" -v end="\"text\":\"[$2]Burn Sucess\"" -v n="$3" '
        index($0, start) { if (s == "" || $1 < s) s = $1 }
        index($0, end) { c++; if ($1 > e) e = $1 }
        END { if (s == "" || c != n) exit 1; printf "%.6f\n", e - s }' "$1"
}

fail_run() { # OUT WHAT
    echo "burn_bench: $2 failed; its output:" >&2
    tail -n 20 "$1" "$1.err" >&2 || true
    exit 1
}

# vorlane_run OUT [vorlane arguments]: one run, which must succeed.
vorlane_run() {
    local out="$1"
    shift
    timed "$out" "$bin/vorlane" --yes --json "$@" || true
    grep -q ' END 0$' "$out" && grep -q '"type":"summary".*"ok":true' "$out" ||
        fail_run "$out" "vorlane $*"
}

# ref_run OUT COMMAND...: one run of a reference tool, which must succeed.
ref_run() {
    local out="$1"
    shift
    timed "$out" "$@" || true
    grep -q ' END 0$' "$out" || fail_run "$out" "$*"
}

# cards DIR COUNT MIB: fresh virtual cards E, F, ... (sparse files, zeros).
cards() {
    local letters=(E F G H) i
    rm -rf "$1"
    mkdir -p "$1"
    for ((i = 0; i < $2; i++)); do truncate -s "${3}M" "$1/${letters[i]}.card"; done
}

median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
        END { if (NR == 0) { print "nan"; exit }
              if (NR % 2) printf "%.6f\n", v[(NR + 1) / 2]
              else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
calc() { awk "BEGIN { printf \"%.6f\", $* }"; }
# meets VALUE OP LIMIT -> yes / NO
meets() { awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN { ok = op == ">=" ? v >= l : v <= l; print ok ? "yes" : "NO" }'; }
fmt_s() { awk -v v="$1" 'BEGIN { printf "%.3f s", v }'; }
fmt_x() { awk -v v="$1" 'BEGIN { printf "%.2fx", v }'; }

rows=()
# row CASE VORLANE REFERENCE RATIO TARGET MET
row() {
    local line
    line=$(printf "%-56s | %-12s | %-20s | %-7s | %-9s | %s" "$@")
    rows+=("$line")
    echo "  $line"
}
note() {
    rows+=("$(printf "%-56s | %s" "$1" "skipped: $2")")
    echo "  $1: skipped: $2"
}
# Progress on a terminal only, so that a saved output holds the results alone.
if [ -t 2 ]; then
    progress() { printf '\r    run %d/%d %-20s' "$1" "$runs" "$2" >&2; }
    progress_end() { printf '\r%40s\r' '' >&2; }
else
    progress() { :; }
    progress_end() { :; }
fi

# speed_rows NAME TARGET ITEM-TIMES... -- WHOLE-TIMES... -- REF-TIMES...
# One row for the item's span (with the target) and one for the whole process.
speed_rows() {
    local name="$1" target="$2" ref_name="$3"
    shift 3
    local -a item=() whole_t=() ref=() r_item=() r_whole=()
    while [ "$1" != -- ]; do item+=("$1"); shift; done
    shift
    while [ "$1" != -- ]; do whole_t+=("$1"); shift; done
    shift
    ref=("$@")
    local i
    for i in "${!ref[@]}"; do
        r_item+=("$(calc "${ref[i]} / ${item[i]}")")
        r_whole+=("$(calc "${ref[i]} / ${whole_t[i]}")")
    done
    local ri rw mr
    ri=$(median "${r_item[@]}")
    rw=$(median "${r_whole[@]}")
    mr=$(median "${ref[@]}")
    row "$name (item span)" "$(fmt_s "$(median "${item[@]}")")" "$(fmt_s "$mr") $ref_name" \
        "$(fmt_x "$ri")" ">= ${target}x" "$(meets "$ri" ">=" "$target")"
    row "$name (whole process)" "$(fmt_s "$(median "${whole_t[@]}")")" "$(fmt_s "$mr") $ref_name" \
        "$(fmt_x "$rw")" "-" "info"
}

# ---- images --------------------------------------------------------------

echo "== burn_bench: ${size} MiB system item, $runs interleaved runs per case, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "   binaries $bin; work $work"
img() { "$bin/vorlane-img" "$@" >/dev/null || die "vorlane-img $* failed"; }
img sample -o "$work/plain.img" --system-mib "$size" --system-data-mib "$size" --system-plain
img sample -o "$work/sparse.img" --system-mib "$size" --system-data-mib "$size"
# The sample's own pattern: RAW, FILL and DONT_CARE chunks, mostly DONT_CARE.
img sample -o "$work/pattern.img" --system-mib "$size"
img extract "$work/plain.img" RFSFAT16 SYSTEM_FEX000000 "$work/system.raw"
img extract "$work/sparse.img" RFSFAT16 SYSTEM_FEX000000 "$work/system.sparse"
img extract "$work/pattern.img" RFSFAT16 SYSTEM_FEX000000 "$work/pattern.sparse"
startup_mib=$((size + 512))
# A product card holds the image file and a FAT32 data partition of >= 513 MiB.
product_mib=$((2 * size + 1536))
log="$work/run"

# startup_run IMAGE: one burn of IMAGE onto a fresh startup card (no
# read-back, no probe); appends its item span to a and its whole time to w.
startup_run() {
    cards "$work/cards" 1 "$startup_mib"
    vorlane_run "$log" --cards-dir "$work/cards" burn --kind startup --no-verify --no-probe --image "$1"
    s=$(item_span "$log" system 1) || fail_run "$log" "reading the item span"
    a+=("$s")
    w+=("$(whole "$log")")
}

# ---- 1. plain item vs dd bs=4M (tmpfs) -----------------------------------

echo "== plain item onto a virtual card vs dd bs=4M"
a=() w=() r=() pb=() pa=()
for ((i = 1; i <= runs; i++)); do
    progress "$i" "vorlane"
    startup_run "$work/plain.img"
    read -r b f _ _ < <(phases "$log") || fail_run "$log" "reading the phases"
    pb+=("$b")
    pa+=("$f")
    progress "$i" "dd"
    rm -rf "$work/cards" "$work/out"
    ref_run "$log" dd if="$work/system.raw" of="$work/out" bs=4M status=none
    r+=("$(whole "$log")")
    rm -f "$work/out"
done
progress_end
speed_rows "plain item vs dd bs=4M, tmpfs" 0.9 "dd" "${a[@]}" -- "${w[@]}" -- "${r[@]}"
row "plain: start->cards / last done->exit" "$(fmt_s "$(median "${pb[@]}")")" \
    "$(fmt_s "$(median "${pa[@]}")") after" "-" "-" "info"

# ---- 2. sparse items vs simg2img -----------------------------------------

sparse_case() { # NAME IMAGE SPARSE-ITEM
    echo "== $1 vs simg2img"
    a=() w=() r=()
    for ((i = 1; i <= runs; i++)); do
        progress "$i" "vorlane"
        startup_run "$2"
        progress "$i" "simg2img"
        rm -rf "$work/cards" "$work/out"
        ref_run "$log" simg2img "$3" "$work/out"
        r+=("$(whole "$log")")
        rm -f "$work/out"
    done
    progress_end
    speed_rows "$1" 1.0 "simg2img" "${a[@]}" -- "${w[@]}" -- "${r[@]}"
}
sparse_case "sparse item, all RAW" "$work/sparse.img" "$work/system.sparse"
sparse_case "sparse item, RAW+FILL+DONT_CARE" "$work/pattern.img" "$work/pattern.sparse"
rm -f "$work/system.sparse" "$work/pattern.sparse"

# ---- 3. loop device with direct I/O vs dd oflag=direct -------------------

echo "== loop device (direct I/O) vs dd oflag=direct bs=4M"
loop_case() {
    [ "$(id -u)" -eq 0 ] || { note "loop device vs dd oflag=direct" "needs root"; return; }
    command -v losetup >/dev/null || { note "loop device vs dd oflag=direct" "losetup missing (Debian: mount)"; return; }
    [ -d "$disk" ] && [ -w "$disk" ] || { note "loop device vs dd oflag=direct" "BENCH_DISK_DIR=$disk not writable"; return; }
    if [ "$(stat -f -c %T "$disk")" = tmpfs ]; then
        note "loop device vs dd oflag=direct" "BENCH_DISK_DIR=$disk is tmpfs (no O_DIRECT)"
        return
    fi
    diskwork="$(mktemp -d "$disk/vorlane-bench.XXXXXX")"
    # Written once in full, so that neither side pays for the first allocation.
    if ! dd if=/dev/zero of="$diskwork/card" bs=4M count=$((startup_mib / 4 + 1)) oflag=direct status=none 2>"$log.err"; then
        note "loop device vs dd oflag=direct" "no O_DIRECT on $disk: $(head -n1 "$log.err")"
        return
    fi
    if ! loopdev=$(losetup -f --show --direct-io=on "$diskwork/card" 2>"$log.err"); then
        loopdev=""
        note "loop device vs dd oflag=direct" "losetup failed: $(head -n1 "$log.err")"
        return
    fi
    local dio
    dio=$(losetup -n -O DIO "$loopdev" | tr -d ' ')
    echo "   $loopdev on $diskwork/card ($(df --output=fstype "$disk" | tail -n 1)), direct I/O: $([ "$dio" = 1 ] && echo on || echo OFF)"
    a=() w=() r=()
    for ((i = 1; i <= runs; i++)); do
        progress "$i" "vorlane"
        vorlane_run "$log" burn --kind startup --no-verify --no-probe --image "$work/plain.img" "$loopdev"
        s=$(item_span "$log" system 1) || fail_run "$log" "reading the item span"
        a+=("$s")
        w+=("$(whole "$log")")
        progress "$i" "dd"
        ref_run "$log" dd if="$work/system.raw" of="$loopdev" oflag=direct bs=4M status=none
        r+=("$(whole "$log")")
    done
    progress_end
    speed_rows "loop device (dio $([ "$dio" = 1 ] && echo on || echo off)) vs dd oflag=direct" 0.9 "dd" \
        "${a[@]}" -- "${w[@]}" -- "${r[@]}"
    losetup -d "$loopdev"
    loopdev=""
    rm -rf "$diskwork"
    diskwork=""
}
loop_case
rm -f "$work/system.raw"

# ---- 4. four product cards vs one ----------------------------------------

echo "== 4 product cards vs 1 (aggregate 4 * t1 / t4), next to dd: 4 copies at once vs 1"
a1=() a4=() w1=() w4=() ri=() rw=() d1=() d4=() rd=()
for ((i = 1; i <= runs; i++)); do
    for n in 1 4; do
        progress "$i" "$n card(s)"
        cards "$work/cards" "$n" "$product_mib"
        vorlane_run "$log" --cards-dir "$work/cards" burn --kind product --no-verify --no-probe --image "$work/plain.img"
        s=$(item_span "$log" "IMG File" "$n") || fail_run "$log" "reading the item span"
        if [ "$n" = 1 ]; then a1+=("$s") w1+=("$(whole "$log")"); else a4+=("$s") w4+=("$(whole "$log")"); fi
    done
    rm -rf "$work/cards"
    ri+=("$(calc "4 * ${a1[-1]} / ${a4[-1]}")")
    rw+=("$(calc "4 * ${w1[-1]} / ${w4[-1]}")")
    # What four writers at once get from this machine's memory and tmpfs.
    progress "$i" "dd 1 / dd 4"
    t0=$(date +%s.%N)
    dd if="$work/plain.img" of="$work/out.1" bs=4M status=none
    t1=$(date +%s.%N)
    rm -f "$work"/out.*
    for k in 1 2 3 4; do dd if="$work/plain.img" of="$work/out.$k" bs=4M status=none & done
    wait
    t2=$(date +%s.%N)
    rm -f "$work"/out.*
    d1+=("$(calc "$t1 - $t0")")
    d4+=("$(calc "$t2 - $t1")")
    rd+=("$(calc "4 * ${d1[-1]} / ${d4[-1]}")")
done
progress_end
m=$(median "${ri[@]}")
row "4 product cards vs 1, aggregate (item span)" "$(fmt_s "$(median "${a4[@]}")") 4c" \
    "$(fmt_s "$(median "${a1[@]}")") 1 card" "$(fmt_x "$m")" ">= 1.7x" "$(meets "$m" ">=" 1.7)"
m=$(median "${rw[@]}")
row "4 product cards vs 1, aggregate (whole)" "$(fmt_s "$(median "${w4[@]}")") 4c" \
    "$(fmt_s "$(median "${w1[@]}")") 1 card" "$(fmt_x "$m")" "-" "info"
m=$(median "${rd[@]}")
row "  reference: dd of the image, 4 at once vs 1, tmpfs" "$(fmt_s "$(median "${d4[@]}")") 4c" \
    "$(fmt_s "$(median "${d1[@]}")") 1 copy" "$(fmt_x "$m")" "-" "info"

# ---- 4b. four product cards vs one, cards that set the pace -------------

# Cards whose flash is the limit (the FUSE test card paced to BENCH_CARD_MBS
# MB/s each): four cards at once should take about the time of one, unless
# something in the program keeps them apart.
rate="${BENCH_CARD_MBS:-64}"
paced_case() {
    local name="4 product cards vs 1 at ${rate} MB/s each, aggregate"
    [ -x "$bin/faultycard" ] || { note "$name" "$bin/faultycard not built (needs libfuse3)"; return; }
    [ -w /dev/fuse ] && command -v fusermount3 >/dev/null || { note "$name" "no usable FUSE here"; return; }
    local small=$((size < 256 ? size : 256)) mnt=() k
    img sample -o "$work/paced.img" --system-mib "$small" --system-data-mib "$small" --system-plain
    mount_paced() { # N: mounts N paced cards, their files in $work/paced<k>/card
        for ((k = 0; k < $1; k++)); do
            mkdir -p "$work/paced$k"
            "$bin/faultycard" "$work/paced$k.back" "$work/paced$k" --size $(((2 * small + 1536) * 1048576)) \
                --rate $((rate * 1000000)) &
            for _ in $(seq 100); do [ -e "$work/paced$k/card" ] && break; sleep 0.05; done
            [ -e "$work/paced$k/card" ] || return 1
        done
    }
    umount_paced() {
        for ((k = 0; k < 4; k++)); do
            mountpoint -q "$work/paced$k" 2>/dev/null && fusermount3 -u "$work/paced$k"
            rm -f "$work/paced$k.back"
        done
        wait 2>/dev/null || true
    }
    local p1=() p4=() rp=() n list
    for ((i = 1; i <= runs; i++)); do
        for n in 1 4; do
            progress "$i" "$n paced card(s)"
            mount_paced "$n" || { umount_paced; note "$name" "the FUSE card could not be mounted"; return; }
            list=()
            for ((k = 0; k < n; k++)); do list+=("$work/paced$k/card"); done
            vorlane_run "$log" burn --kind product --no-verify --no-probe --image "$work/paced.img" "${list[@]}"
            s=$(item_span "$log" "IMG File" "$n") || { umount_paced; fail_run "$log" "reading the item span"; }
            if [ "$n" = 1 ]; then p1+=("$s"); else p4+=("$s"); fi
            umount_paced
        done
        rp+=("$(calc "4 * ${p1[-1]} / ${p4[-1]}")")
    done
    progress_end
    m=$(median "${rp[@]}")
    row "$name (item span)" "$(fmt_s "$(median "${p4[@]}")") 4c" "$(fmt_s "$(median "${p1[@]}")") 1 card" \
        "$(fmt_x "$m")" ">= 1.7x" "$(meets "$m" ">=" 1.7)"
    rm -f "$work/paced.img"
}
echo "== 4 product cards vs 1, cards paced to ${rate} MB/s (FUSE)"
paced_case

# ---- 5. read-back ----------------------------------------------------------

echo "== burn + read-back vs burn alone (1 startup card)"
t_off=() t_on=() c_off=() c_on=() rv=() rc=()
for ((i = 1; i <= runs; i++)); do
    progress "$i" "burn"
    cards "$work/cards" 1 "$startup_mib"
    vorlane_run "$log" --cards-dir "$work/cards" burn --kind startup --no-verify --no-probe --image "$work/plain.img"
    t_off+=("$(whole "$log")")
    s=$(card_span "$log") || fail_run "$log" "reading the card's span"
    c_off+=("$s")
    progress "$i" "burn + read-back"
    cards "$work/cards" 1 "$startup_mib"
    vorlane_run "$log" --cards-dir "$work/cards" burn --kind startup --no-probe --image "$work/plain.img"
    t_on+=("$(whole "$log")")
    s=$(card_span "$log") || fail_run "$log" "reading the card's span"
    c_on+=("$s")
    rv+=("$(calc "${t_on[-1]} / ${t_off[-1]}")")
    rc+=("$(calc "${c_on[-1]} / ${c_off[-1]}")")
    rm -rf "$work/cards"
done
progress_end
m=$(median "${rc[@]}")
row "burn + read-back vs burn alone (card span)" "$(fmt_s "$(median "${c_on[@]}")")" \
    "$(fmt_s "$(median "${c_off[@]}")") burn" "$(fmt_x "$m")" "<= 1.5x" "$(meets "$m" "<=" 1.5)"
m=$(median "${rv[@]}")
row "burn + read-back vs burn alone (whole process)" "$(fmt_s "$(median "${t_on[@]}")")" \
    "$(fmt_s "$(median "${t_off[@]}")") burn" "$(fmt_x "$m")" "-" "info"

# ---- 6. decoder item check vs zlib crc32 ---------------------------------

echo "== decoder item check (VerifyImage) vs zlib crc32"
checker="${BENCH_ITEM_CHECK:-}"
if [ -z "$checker" ]; then
    for c in "$bin/../bench/item_check_bench" "$root/build/bench/item_check_bench"; do
        if [ -x "$c" ]; then checker="$c"; break; fi
    done
fi
if [ -z "$checker" ] && command -v "${CXX:-c++}" >/dev/null; then
    echo "   item_check_bench not built: compiling it into the work directory"
    "${CXX:-c++}" -std=c++17 -O2 -I"$root/include" -DITEM_CHECK_BENCH_MODULE_DIR="\"$bin\"" \
        -o "$work/item_check_bench" "$root/bench/burn/ItemCheckBench.cpp" -lz -ldl 2>"$log.err" &&
        checker="$work/item_check_bench" || echo "   compiling failed: $(head -n1 "$log.err")"
fi
if [ -n "$checker" ]; then
    # The check reads every item: the reference reads as many bytes.
    items=$("$bin/vorlane-img" list "$work/plain.img" | awk 'NR > 2 && NF >= 5 { s += $3 } END { print s + 0 }')
    "$checker" --runs "$runs" --bytes "$items" --module-dir "$bin" "$work/plain.img" >"$log" 2>"$log.err" ||
        fail_run "$log" "$checker"
    get() { awk -v k="$1" '$1 == k { print $2 }' "$log"; }
    m=$(get ratio)
    row "decoder item check vs zlib crc32 ($(get decoder))" "$(fmt_s "$(get decoder_s)")" \
        "$(fmt_s "$(get zlib_s)") zlib" "$(fmt_x "$m")" ">= 3x" "$(meets "$m" ">=" 3)"
else
    note "decoder item check vs zlib crc32" "item_check_bench not found and no C++ compiler"
fi
# The check's CRC alone (the folding CRC the decoders and the checksum service
# share) against zlib's, on the same 16 MiB in memory: what the check costs
# beside reading the image from the page cache.
crcbench=""
for c in "$bin/../bench/crc32_bench" "$root/build/bench/crc32_bench"; do
    if [ -x "$c" ]; then crcbench="$c"; break; fi
done
if [ -n "$crcbench" ]; then
    VORLANE_MODULE_DIR="$bin" "$crcbench" --benchmark_filter='/16777216$' --benchmark_repetitions="$runs" \
        --benchmark_report_aggregates_only=true --benchmark_format=csv >"$log" 2>"$log.err" ||
        fail_run "$log" "$crcbench"
    # The median rows' bytes_per_second (column 6 of the csv).
    bps() { awk -F, -v n="\"BM_$1/16777216_median\"" '$1 == n { print $6 }' "$log"; }
    svc=$(bps Service)
    zl=$(bps Zlib)
    if [ -n "$svc" ] && [ -n "$zl" ]; then
        m=$(calc "$svc / $zl")
        row "  the check's CRC alone vs zlib crc32 (16 MiB in memory)" \
            "$(awk -v v="$svc" 'BEGIN { printf "%.1f GB/s", v / 1e9 }')" \
            "$(awk -v v="$zl" 'BEGIN { printf "%.1f GB/s zlib", v / 1e9 }')" "$(fmt_x "$m")" ">= 3x" \
            "$(meets "$m" ">=" 3)"
    fi
else
    note "the check's CRC alone vs zlib crc32" "crc32_bench not built (ninja crc32_bench)"
fi

# ---- 7. peak memory while a sparse item streams --------------------------

echo "== peak memory (max RSS) of a sparse burn, 1 card and 4 cards, next to a plain burn of 1 card"
if [ -x /usr/bin/time ] && /usr/bin/time -f %M -o "$log.rss" true 2>/dev/null; then
    m1=() m4=() mp=() stream=() extra=() s1=() s4=() agg=()
    rss() { tail -n 1 "$log.rss"; }
    for ((i = 1; i <= runs; i++)); do
        for n in 1 4; do
            progress "$i" "$n card(s)"
            cards "$work/cards" "$n" "$startup_mib"
            timed "$log" /usr/bin/time -f %M -o "$log.rss" "$bin/vorlane" --yes --json --cards-dir "$work/cards" \
                burn --kind startup --no-verify --no-probe --image "$work/sparse.img" || true
            grep -q ' END 0$' "$log" || fail_run "$log" "vorlane (sparse, $n cards)"
            if [ "$n" = 1 ]; then
                m1+=("$(calc "$(rss) / 1024")")
                s=$(item_span "$log" system 1) || fail_run "$log" "reading the item span"
                s1+=("$s")
            else
                m4+=("$(calc "$(rss) / 1024")")
                s=$(item_span "$log" system 4) || fail_run "$log" "reading the item span"
                s4+=("$s")
            fi
        done
        progress "$i" "plain, 1 card"
        cards "$work/cards" 1 "$startup_mib"
        timed "$log" /usr/bin/time -f %M -o "$log.rss" "$bin/vorlane" --yes --json --cards-dir "$work/cards" \
            burn --kind startup --no-verify --no-probe --image "$work/plain.img" || true
        grep -q ' END 0$' "$log" || fail_run "$log" "vorlane (plain, 1 card)"
        mp+=("$(calc "$(rss) / 1024")")
        rm -rf "$work/cards"
        stream+=("$(calc "${m1[-1]} - ${mp[-1]}")")
        extra+=("$(calc "(${m4[-1]} - ${m1[-1]}) / 3")")
        agg+=("$(calc "4 * ${s1[-1]} / ${s4[-1]}")")
    done
    progress_end
    mib() { awk -v v="$1" 'BEGIN { printf "%.0f MiB", v }'; }
    m=$(median "${stream[@]}")
    row "memory per card while a sparse item streams" "$(mib "$m")" \
        "$(mib "$(median "${m1[@]}")") - $(mib "$(median "${mp[@]}")") plain" "-" "<= 210 MiB" \
        "$(meets "$m" "<=" 210)"
    m=$(median "${m1[@]}")
    row "peak RSS of the process, sparse item, 1 card" "$(mib "$m")" "-" "-" "-" "info"
    m=$(median "${extra[@]}")
    row "peak RSS per extra card (4 cards: $(mib "$(median "${m4[@]}")"))" "$(mib "$m")" "-" "-" \
        "-" "info"
    m=$(median "${agg[@]}")
    row "4 sparse cards vs 1, aggregate (item span)" "$(fmt_s "$(median "${s4[@]}")") 4c" \
        "$(fmt_s "$(median "${s1[@]}")") 1 card" "$(fmt_x "$m")" "-" "info"
else
    note "peak memory per card" "/usr/bin/time (GNU time, Debian: time) missing"
fi

# ---- 8. fixed cost and capacity probe with the sample image --------------

# The sample image is small, so that the run's fixed parts are not lost in
# the noise of writing a large item.
echo "== fixed cost beside the two fixed waits; capacity probe (the sample image, 1 startup card)"
img sample -o "$work/sample.img"
fx=() fb=() fa=() probe=() probe_done=()
for ((i = 1; i <= runs; i++)); do
    progress "$i" "burn"
    cards "$work/cards" 1 768
    vorlane_run "$log" --cards-dir "$work/cards" burn --kind startup --no-verify --no-probe --image "$work/sample.img"
    read -r b f x d_off < <(phases "$log") || fail_run "$log" "reading the phases"
    fb+=("$b")
    fa+=("$f")
    fx+=("$x")
    progress "$i" "burn + probe"
    cards "$work/cards" 1 768
    find "$VORLANE_HOME" -name '*.log' -delete
    vorlane_run "$log" --cards-dir "$work/cards" burn --kind startup --no-verify --image "$work/sample.img"
    read -r _ _ _ d_probe < <(phases "$log") || fail_run "$log" "reading the phases"
    probe_done+=("$(calc "($d_probe - $d_off) * 1000")")
    # The engine logs each probe's duration.
    p=$(find "$VORLANE_HOME" -name '*.log' -exec grep -ho 'capacity probe [0-9-]* in [0-9]* ms' {} + 2>/dev/null |
        awk '{ s += $5; c++ } END { if (c) printf "%.1f", s / c }' || true)
    if [ -n "$p" ]; then probe+=("$p"); fi
done
rm -rf "$work/cards"
progress_end
m=$(median "${fx[@]}")
row "fixed cost beside the 0.5 s waits, sample image" "$(fmt_s "$m")" \
    "$(awk -v b="$(median "${fb[@]}")" -v a="$(median "${fa[@]}")" \
        'BEGIN { printf "%.2f s + %.2f s b/a", b, a }')" "-" "<= 0.1 s" "$(meets "$m" "<=" 0.1)"
if [ ${#probe[@]} -gt 0 ]; then
    m=$(median "${probe[@]}")
    row "capacity probe per card (engine log)" "$(awk -v v="$m" 'BEGIN { printf "%.0f ms", v }')" \
        "$(awk -v v="$(median "${probe_done[@]}")" 'BEGIN { printf "%+.0f ms to done", v }')" "-" \
        "<= 300 ms" "$(meets "$m" "<=" 300)"
else
    note "capacity probe per card" "the engine log names no probe"
fi

# ---- the table -------------------------------------------------------------

echo
echo "== ${size} MiB item, medians of $runs interleaved runs; ratio: speed (reference time / vorlane time,"
echo "   > 1 is faster) except \"burn + read-back\" (time ratio, lower is better); 4c = 4 cards;"
echo "   b/a = before the first card event / after the last \"done\""
printf "%-56s | %-12s | %-20s | %-7s | %-9s | %s\n" case vorlane reference ratio target met
printf '%s\n' "${rows[@]}"
