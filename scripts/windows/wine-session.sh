# Shared by the tests of the packaged Windows program: a work folder, the local league server, a Wine
# prefix of the test's own, a display, and a race delivered through the program.
# Sets: work, server, wine, user, settings, saves. Ends everything it started on exit.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

cd "$WIN_ROOT"
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-wintest.XXXXXX")
pids=()
session_cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap session_cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
    local limit=$1
    shift
    local end=$((SECONDS + limit))
    until "$@"; do
        [ $SECONDS -lt $end ] || return 1
        sleep 0.5
    done
}

echo "== the local league server (Linux)"
release_build OFF velmora-dev-server >/dev/null
build-release/devleague/velmora-dev-server --port 0 --db "$work/league.db" >"$work/server.log" 2>&1 &
pids+=($!)
wait_for 20 grep -q '^listening: ' "$work/server.log" || fail "the league server did not start"
server=$(sed -n 's/^listening: //p' "$work/server.log" | head -n 1)
echo "server: $server"

export WINEPREFIX="$work/prefix" HOME="$work/home" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$HOME"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
timeout 300 wineboot -i >/dev/null 2>&1 || true
wineserver -w 2>/dev/null || true

start_xvfb 1280x800x24
pids+=("$XVFB_PID")

user=$(ls "$WINEPREFIX/drive_c/users" | grep -v -x Public | head -n 1)
settings="$WINEPREFIX/drive_c/users/$user/AppData/Roaming/Velmora"
saves="$WINEPREFIX/drive_c/MarblesSaves"
mkdir -p "$settings" "$saves"
printf '{"server_url": "%s", "save_folder": "C:\\\\MarblesSaves", "twitch_login": "winsmoke", "twitch_display": "WinSmoke"}' \
    "$server" >"$settings/config.json"

version=$(sed -n 's/^project(velmora_companion VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
title="Velmora  v$version"

# Starts the program at the Linux path $1 and waits for its window; sets program_pid.
start_program() {
    local started shown
    started=$(date +%s.%N)
    "$wine" "$1" >>"$work/program.log" 2>&1 &
    program_pid=$!
    pids+=("$program_pid")
    wait_for 60 xdotool search --name "^$title\$" >/dev/null 2>&1 || fail "no window titled \"$title\""
    shown=$(date +%s.%N)
    echo "start to window: $(awk "BEGIN {printf \"%.2f\", $shown - $started}") s"
}

# Writes race $1 with its final summary into the save folder and waits until the league has it,
# byte for byte.
deliver_race() {
    local id=$1 race
    # The watcher starts half a second after the window and takes its snapshot first.
    sleep 4
    race=$'snapshotid,name,points,time\r\n'"$id"$',Zo\xc3\xab "Quick",120,61.5\r\n'"$id"$',Bob,80,63.0\r\n'
    printf '%s' "$race" >"$saves/LastSeasonRace.csv"
    printf 'snapshotid,status\r\n%s,final\r\n' "$id" >"$saves/LastSeasonRaceSummary.csv"
    stored() { [ "$(sqlite3 "$work/league.db" "select count(*) from results where snapshot_id='$id'")" = 1 ]; }
    wait_for 60 stored || fail "race $id did not reach the server"
    sqlite3 "$work/league.db" "select writefile('$work/received.csv', csv_content) from results where snapshot_id='$id'" >/dev/null
    cmp "$work/received.csv" "$saves/LastSeasonRace.csv" || fail "the server received other bytes for race $id"
    echo "race $id received byte for byte"
}

# True while the program started last runs.
program_runs() {
    kill -0 "$program_pid" 2>/dev/null
}
