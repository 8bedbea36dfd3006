#!/usr/bin/env bash
# A line of two stations on one throwaway PostgreSQL cluster: both stations'
# records reach the server, a server stopped in the middle of a run leaves
# the records in the stations' files, and they are sent once it is back,
# each record stored once however often it is sent.
#   line_test.sh MODULE_DIR
# Exit 77 (skipped) without PostgreSQL server binaries, unless
# VORLANE_REQUIRE_POSTGRESQL=1 (CI), which makes that a failure.
set -euo pipefail
bin=$1

skip() {
    if [ "${VORLANE_REQUIRE_POSTGRESQL:-0}" = 1 ]; then
        echo "FAILED: $1 (VORLANE_REQUIRE_POSTGRESQL=1)" >&2
        exit 1
    fi
    echo "SKIPPED: $1"
    exit 77
}
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
[ -n "$pgbin" ] && [ -x "$pgbin/initdb" ] || skip "no PostgreSQL server binaries (Debian package postgresql)"
command -v psql >/dev/null || skip "no psql"
command -v sqlite3 >/dev/null || skip "no sqlite3 command"
as_pg=()
if [ "$(id -u)" = 0 ]; then
    id postgres >/dev/null 2>&1 || skip "running as root and there is no postgres user"
    as_pg=(runuser -u postgres --)
fi

tmp=$(mktemp -d /tmp/vorlane-line.XXXXXX)
chmod 755 "$tmp"
cd "$tmp" # a directory the postgres user may enter
mkdir "$tmp/pg"
[ "$(id -u)" = 0 ] && chown postgres "$tmp/pg"
port=""
pgctl() { "${as_pg[@]}" "$pgbin/pg_ctl" -D "$tmp/pg/data" "$@"; }
cleanup() {
    pgctl -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
    echo "FAILED: $*" >&2
    exit 1
}
check() { # check WHAT EXPECTED ACTUAL
    [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
    echo "ok: $1 ($3)"
}

"${as_pg[@]}" "$pgbin/initdb" -D "$tmp/pg/data" -U postgres --auth=trust -E UTF8 >/dev/null
start() {
    pgctl -w -t 60 -l "$tmp/pg/log" -o "-p $port -k $tmp/pg -c listen_addresses=127.0.0.1" \
        start >/dev/null
}
for try in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 20000))
    start && break
    port=""
done
[ -n "$port" ] || { cat "$tmp/pg/log" >&2; fail "the cluster did not start"; }
psql -h 127.0.0.1 -p "$port" -U postgres -d postgres -qc "CREATE DATABASE line" >/dev/null
url="postgresql://postgres@127.0.0.1:$port/line"
pg() { psql -h 127.0.0.1 -p "$port" -U postgres -d line -Atc "$1"; }

# Two stations, each with its own work directory, cards and station name;
# station 1 is given the server by --record, station 2 in option.cfg.
"$bin/vorlane-img" sample -o "$tmp/line.img" >/dev/null
for s in 1 2; do
    mkdir -p "$tmp/s$s/home" "$tmp/s$s/cards"
    truncate -s 1G "$tmp/s$s/cards/E.card"
    truncate -s 64M "$tmp/s$s/cards/F.card" # too small: fails
    printf '[OPTION]\nstation = station-%s\n' "$s" >"$tmp/s$s/home/option.cfg"
done
printf 'record = %s\n' "$url" >>"$tmp/s2/home/option.cfg"
vorlane() { # vorlane STATION ARGS...
    local s=$1
    shift
    VORLANE_HOME="$tmp/s$s/home" XDG_RUNTIME_DIR="$tmp/s$s" "$bin/vorlane" \
        --cards-dir "$tmp/s$s/cards" "$@" </dev/null
}
local_count() { sqlite3 "$tmp/s$1/home/record.db" "$2"; }

rc=0
vorlane 1 --record "$url" burn --image "$tmp/line.img" >/dev/null || rc=$?
check "station 1 run (one card fails)" 1 "$rc"
rc=0
vorlane 2 burn --image "$tmp/line.img" >/dev/null || rc=$?
check "station 2 run" 1 "$rc"
check "records on the server" "4|4" "$(pg 'SELECT count(*), count(DISTINCT id) FROM records')"
check "station 1 has sent all" "0" "$(local_count 1 'SELECT count(*) FROM records WHERE sent = 0')"
check "server schema" "1" "$(pg 'SELECT max(version) FROM record_schema')"

# A loop run on station 1; the server stops right after the first cycle's
# records arrived (as in a crash) and the run goes on.
vorlane 1 --record "$url" burn --image "$tmp/line.img" --loop 3 --loop-pause 3000 \
    >"$tmp/loop.out" 2>&1 &
loop=$!
for _ in $(seq 1 300); do
    [ "$(pg 'SELECT count(*) FROM records' 2>/dev/null || echo 0)" -ge 6 ] && break
    sleep 0.1
done
pgctl -m immediate stop >/dev/null
started=$(date +%s)
rc=0
wait $loop || rc=$?
check "loop run while the server is away" 1 "$rc"
echo "loop run ended $(($(date +%s) - started)) s after the server stopped"
check "station 1's records" "8" "$(local_count 1 'SELECT count(*) FROM records')"
check "records kept for the server" "4" "$(local_count 1 'SELECT count(*) FROM records WHERE sent = 0')"
out=$(vorlane 1 --record "$url" report)
case "$out" in
*"line server cannot be reached"*) echo "ok: report falls back to the station's file" ;;
*) fail "report while the server is away: $out" ;;
esac

# The server is back: the next start of station 1 sends what was left.
start
out=$(vorlane 1 --record "$url" report)
case "$out" in
*"10 cards: 5 done, 5 failed, 0 verify-failed (the line server)"*) echo "ok: line report" ;;
*) fail "line report: $out" ;;
esac
check "records on the server" "10|10" "$(pg 'SELECT count(*), count(DISTINCT id) FROM records')"
check "nothing left to send" "0" "$(local_count 1 'SELECT count(*) FROM records WHERE sent = 0')"

# Sent again (a lost reply, a restored file): still stored once.
local_count 1 'UPDATE records SET sent = 0' >/dev/null
vorlane 1 --record "$url" report --json >/dev/null
check "after resending" "10|10" "$(pg 'SELECT count(*), count(DISTINCT id) FROM records')"
check "resent records marked" "0" "$(local_count 1 'SELECT count(*) FROM records WHERE sent = 0')"

# The line's records by station and a card's history across runs.
check "station 2 on the line" "2" \
    "$(vorlane 1 --record "$url" report --station station-2 --csv | tail -n +2 | wc -l)"
check "history of station 1's card E" "4" \
    "$(vorlane 1 --record "$url" report --card "$tmp/s1/cards/E.card" --csv | tail -n +2 | wc -l)"
check "same record on both sides" \
    "$(local_count 1 "SELECT image_sha256 || bytes_written FROM records ORDER BY id LIMIT 1")" \
    "$(pg "SELECT image_sha256 || bytes_written FROM records WHERE station = 'station-1' ORDER BY id LIMIT 1")"
check "image digest" "$(sha256sum "$tmp/line.img" | cut -c1-64)" \
    "$(pg 'SELECT DISTINCT image_sha256 FROM records')"
echo "line test passed"
