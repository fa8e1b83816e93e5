#!/usr/bin/env bash
# End-to-end run of the real desktop shell: the built kavio-desktop with the
# real kavio-core beside it in the build tree, on a scratch profile, under
# Xvfb and a private session bus. Usage: shell_e2e.sh <build dir>
#
# Checks: the "Kavio" window maps at 1280x820 and the core's page arrives (and
# is drawn, once the core serves a web UI at /, with Talk answering a question
# typed into it, kept in build/test-output/desktop); a hung core brings the
# recovery page, and the killed core is back on the same port with the same
# token; SIGTERM with an update dialog open (which sits on the main window)
# ends shell and core within 3 s, and so does SIGKILL for the core; no launch
# token in shell.log, core.log or the shell's standard error.
# Exits 77 (skipped) when Xvfb is missing.
set -euo pipefail

build=$(cd "${1:?build dir}" && pwd)
say() { echo "desktop e2e: $*"; }

if [ -z "${KAVIO_E2E_INSIDE:-}" ]; then
  for tool in xvfb-run Xvfb; do
    command -v "$tool" >/dev/null || { say "skipped: $tool is missing (install xvfb)"; exit 77; }
  done
  for tool in dbus-run-session xdotool xprop xwininfo import convert gdbus curl; do
    command -v "$tool" >/dev/null || { say "FAILED: $tool is missing (scripts/install-deps installs it)"; exit 1; }
  done
  export KAVIO_E2E_INSIDE=1
  # A random first display number: xvfb-run -a started side by side by other
  # tests would otherwise race for the same free number.
  exec xvfb-run -a -n $((200 + RANDOM % 700)) -s "-screen 0 1600x1000x24" dbus-run-session -- "$0" "$@"
fi

shell_bin=$build/desktop/kavio-desktop
[ -x "$shell_bin" ] || { say "FAILED: $shell_bin is not built"; exit 1; }
[ -x "$build/core/kavio-core" ] || { say "FAILED: $build/core/kavio-core is not built"; exit 1; }

scratch=$(mktemp -d /tmp/kavio-e2e-XXXXXX)
export HOME=$scratch/home XDG_DATA_HOME=$scratch/data XDG_CONFIG_HOME=$scratch/config
export XDG_CACHE_HOME=$scratch/cache XDG_RUNTIME_DIR=$scratch/run
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset KAVIO_CORE_URL QUENDO_DB QUENDO_CONFIG KAVIO_CORE_TOKEN
data=$XDG_DATA_HOME/app.kavio.desktop
shell_log=$data/logs/shell.log
core_log=$data/logs/core.log

started=()   # every pid we started or saw the shell start, ended by pid on the way out
cleanup() {
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  if [ "${failed:-1}" = 1 ]; then
    for f in "$shell_log" "$scratch"/stderr.*; do
      [ -f "$f" ] && { echo "--- $f"; tail -n 40 "$f"; }
    done
  fi
  rm -rf "$scratch"
}
failed=1
trap cleanup EXIT

fail() { say "FAILED: $*"; exit 1; }
# A command that stops the run through set -e names itself.
trap 'say "FAILED: line $LINENO: \"$BASH_COMMAND\" exited $?"' ERR

# wait_until <seconds> <command...>: polls every 100 ms.
wait_until() {
  local deadline=$(( $(date +%s%N) + $1 * 1000000000 )); shift
  until "$@"; do
    [ "$(date +%s%N)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# Gone, or a zombie that only its reaper still holds.
not_running() {
  local state
  state=$(sed -n 's/^[0-9]* (.*) \([A-Z]\).*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 0
  [ -z "$state" ] || [ "$state" = Z ]
}
running() { ! not_running "$1"; }

log_has() { grep -qF -- "$1" "$shell_log" 2>/dev/null; }
log_count() { grep -cF -- "$1" "$shell_log" 2>/dev/null || true; }
log_grew() { [ "$(log_count "$1")" -gt "$2" ]; }
visible_window() { xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; }
both_gone() { not_running "$1" && not_running "$2"; }

core_of() { local c; c=$(pgrep -P "$1" -x kavio-core | head -n 1) && [ -n "$c" ] && echo "$c"; }
core_port() { tr '\0' '\n' <"/proc/$1/cmdline" | sed -n '/^--port$/{n;p}'; }
core_token() { tr '\0' '\n' <"/proc/$1/environ" | sed -n 's/^KAVIO_CORE_TOKEN=//p'; }
answers_product() { curl -s -m 2 "http://127.0.0.1:$1/api/product" | grep -qE '"product": *"kavio-core"'; }

start_shell() {
  "$shell_bin" 2>>"$scratch/stderr.$1" &
  shell=$!
  started+=("$shell")
}

new_core_of() {  # <shell> <old core pid or empty>: a core of that shell that is not the old one
  local c
  c=$(core_of "$1") || return 1
  [ -n "$c" ] && [ "$c" != "$2" ] && echo "$c"
}

# ---- run 1: window, page, recovery, dialog and SIGTERM ----
t0=$(date +%s)
start_shell 1
# The toolkit may map and drop short-lived windows while it starts: the main
# window is the viewable one titled Kavio that stays.
main_window() {
  local w info
  for w in $(xdotool search --onlyvisible --name '^Kavio$' 2>/dev/null); do
    info=$(xwininfo -id "$w" 2>/dev/null) || continue
    grep -q 'Map State: IsViewable' <<<"$info" || continue
    echo "$w $(awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}' <<<"$info")"
    return 0
  done
  return 1
}
# Sets win and geometry in the same look that finds the window, so a window
# that is remapped between two looks cannot leave them empty.
main_at_size() { local m; m=$(main_window | grep ' 1280x820$') && read -r win geometry <<<"$m"; }
wait_until 30 main_window >/dev/null || fail "no window titled Kavio mapped"
wait_until 10 main_at_size || fail "window is $(main_window | cut -d' ' -f2), not 1280x820"
say "window $win maps at $geometry"

core_of_shell() { core=$(core_of "$shell"); }
wait_until 20 core_of_shell || fail "the shell started no kavio-core"
started+=("$core")
port=$(core_port "$core"); token=$(core_token "$core")
[[ "$token" =~ ^[0-9a-f]{48}$ ]] || fail "the core's launch token is not 48 hex digits"
wait_until 30 log_has "page from the core arrived" || fail "no page from the core arrived"
say "the core's page arrived (core $core on port $port)"
# Every page load is logged with its URL, the start page's own load first.
if grep -qE 'page (started|finished): ?$' "$shell_log"; then fail "a page-load line without its URL"; fi
first_start=$(grep -m1 -oP 'page started: \K.*' "$shell_log" || true)
[ "$first_start" = "kavio-app://localhost/core-unavailable.html" ] ||
  fail "the first page started is \"$first_start\", not the start page"

# The drawn page: only once the core serves a web UI at / (before that the
# page is empty by design, and the check does not apply).
jar=$scratch/cookies
curl -s -m 5 -c "$jar" -o /dev/null "http://127.0.0.1:$port/auth?token=$token" || true
status=$(curl -s -m 5 -b "$jar" -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/" || true)
if [ "$status" = 200 ]; then
  colours() { import -silent -window "$win" "$scratch/shot.png" 2>/dev/null &&
              convert "$scratch/shot.png" -crop 1280x820+0+0 +repage -format %k info:; }
  drawn() { local n; n=$(colours) && [ "${n:-0}" -gt 1 ]; }
  wait_until 15 drawn || fail "the window shows a blank page although the core serves its web UI"
  say "the page is drawn ($(colours) colours)"

  # Talk in the window: the start page ends with its composer and Send, so
  # Shift+Tab twice from the page's start lands in the composer. A local
  # command typed there is answered and stored as a turn; the window is
  # kept as a screenshot before and after.
  shots=$build/test-output/desktop
  mkdir -p "$shots"
  db=$(tr '\0' '\n' <"/proc/$core/environ" | sed -n 's/^QUENDO_DB=//p')
  [ -n "$db" ] || fail "the core's environment names no database"
  history_answers() { curl -s -m 5 -b "$jar" "http://127.0.0.1:$port/api/chat/history?page=1" | grep -q '"turns"'; }
  wait_until 10 history_answers || fail "the core does not answer Talk's history"
  import -silent -window "$win" "$shots/talk-window.png" || fail "no screenshot of the window"
  asked() { [ "$(sqlite3 "$db" "SELECT COUNT(*) FROM chat_turns WHERE question = '/help'" 2>/dev/null)" = 1 ]; }
  xdotool windowfocus --sync "$win" 2>/dev/null || true
  xdotool key --delay 100 shift+Tab shift+Tab
  xdotool type --delay 50 '/help'
  xdotool key Return
  wait_until 15 asked || fail "a question typed into Talk in the window was not answered"
  # The answer is drawn once two shots in a row agree and differ from the first.
  previous=
  repainted() {
    import -silent -window "$win" "$scratch/talk.png" 2>/dev/null || return 1
    local now; now=$(md5sum <"$scratch/talk.png")
    [ "$now" = "$previous" ] && [ "$now" != "$(md5sum <"$shots/talk-window.png")" ] && return 0
    previous=$now
    return 1
  }
  wait_until 15 repainted || fail "the window did not settle after the answer"
  cp "$scratch/talk.png" "$shots/talk-window-answered.png"
  say "Talk in the window answered a typed question (screenshots in $shots)"
else
  say "the core answers $status for /: no web UI in this build, the drawn-page check does not apply"
fi

# A core that stops answering brings the recovery page; killed, it comes back
# on the same port with the same token. (A bare kill -9 is repaired by the
# 2 s relaunch before the 5 s probe can fail twice, so the core is held first.)
recoveries=$(log_count "showing recovery")
kill -STOP "$core"
wait_until 15 log_grew "showing recovery" "$recoveries" ||
  fail "no recovery page while the core did not answer"
wait_until 5 log_has "page finished: kavio-app://localhost/core-unavailable.html" ||
  fail "the recovery page did not load"
arrivals=$(log_count "page from the core arrived")
kill -KILL "$core"
t_kill=$(date +%s)
relaunched() { core2=$(new_core_of "$shell" "$core"); }
wait_until 10 relaunched || fail "the killed core was not relaunched"
started+=("$core2")
[ "$(core_port "$core2")" = "$port" ] || fail "the relaunched core is on another port"
[ "$(core_token "$core2")" = "$token" ] || fail "the relaunched core has another token"
wait_until $(( 10 - ($(date +%s) - t_kill) )) answers_product "$port" || fail "the relaunched core did not answer within 10 s"
say "recovery page shown; core back on port $port with the same token after $(( $(date +%s) - t_kill )) s"
wait_until 15 log_grew "page from the core arrived" "$arrivals" ||
  fail "the window did not return to the core's page"

# An update dialog, opened from the tray menu ("Check for Updates…").
menu=/org/ayatana/NotificationItem/kavio_tray/Menu
layout=$(gdbus call --session -d app.kavio.desktop -o "$menu" -m com.canonical.dbusmenu.GetLayout -- 0 -1 "['label']")
item=$(grep -oP "\(\K[0-9]+(?=, \{'label': <'Check for Updates…'>)" <<<"$layout" | head -n 1)
[ -n "$item" ] || fail "no tray item \"Check for Updates…\" in $layout"
gdbus call --session -d app.kavio.desktop -o "$menu" -m com.canonical.dbusmenu.Event -- "$item" "'clicked'" "<0>" 0 >/dev/null
wait_until 15 visible_window '^Kavio updates$' || fail "no update dialog opened"
dialog=$(xdotool search --onlyvisible --name '^Kavio updates$' | head -n 1)
parent=$(xprop -id "$dialog" WM_TRANSIENT_FOR | grep -oE '0x[0-9a-f]+' || true)
[ -n "$parent" ] && [ $((parent)) -eq "$win" ] || fail "the update dialog is not attached to the main window"
xprop -id "$dialog" _NET_WM_STATE | grep -q _NET_WM_STATE_MODAL || fail "the update dialog is not modal"
say "update dialog open, transient for the main window"

tray_dir=$XDG_RUNTIME_DIR/kavio-tray-$shell
[ -d "$tray_dir" ] || fail "no tray icon folder at $tray_dir"
kill -TERM "$shell"
wait_until 3 both_gone "$shell" "$core2" ||
  fail "shell or core still running 3 s after SIGTERM with a dialog open"
wait "$shell" 2>/dev/null || true
[ ! -e "$tray_dir" ] || fail "the tray icon folder outlived the shell"
say "SIGTERM with the dialog open: shell and core gone"

# ---- run 2: SIGKILL to the shell ----
start_shell 2
second_core() { core3=$(core_of "$shell"); }
wait_until 20 second_core || fail "the second shell started no kavio-core"
started+=("$core3")
port3=$(core_port "$core3"); token3=$(core_token "$core3")
wait_until 20 answers_product "$port3" || fail "the second core did not answer"
kill -KILL "$shell"
wait "$shell" 2>/dev/null || true
wait_until 3 not_running "$core3" || fail "the core outlived its killed shell by 3 s"
answers_product "$port3" && fail "a core still answers on port $port3"
say "SIGKILL to the shell: its core gone"

# ---- no launch token anywhere in the logs ----
for f in "$shell_log" "$core_log" "$scratch"/stderr.*; do
  [ -f "$f" ] || fail "missing $f"
  # A run of exactly 48 hex digits (longer ones are digests, not tokens), and
  # the two launch tokens themselves.
  if grep -qE '(^|[^0-9a-fA-F])[0-9a-f]{48}([^0-9a-fA-F]|$)' "$f" || grep -qF -e "$token" -e "$token3" "$f"; then
    fail "a 48-hex token in $(basename "$f")"
  fi
done
say "no token in shell.log, core.log or standard error"
say "passed in $(( $(date +%s) - t0 )) s"
failed=0
