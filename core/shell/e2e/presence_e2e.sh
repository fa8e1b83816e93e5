#!/usr/bin/env bash
# End-to-end run of `kavio-core shell` with its real window module under Xvfb
# and a private session bus. Usage: presence_e2e.sh <build dir>
#
# Checks: with the core down the window "Kavio" shows the fallback page,
# whose poll reaches a server started afterwards on the port (the time is
# reported; the goal of 5 s is not a test condition under load); the
# hot key hides and shows the window; a second shell finds the hot key taken
# and keeps running; a stand-in that answers the product handshake without
# the token proof never gets the token; a real `serve` does, and its page is
# loaded once. No token in any standard error.
# Exits 77 (skipped) when Xvfb is missing.
set -euo pipefail

build=$(cd "${1:?build dir}" && pwd)
say() { echo "presence e2e: $*"; }

if [ -z "${KAVIO_E2E_INSIDE:-}" ]; then
  command -v xvfb-run >/dev/null && command -v Xvfb >/dev/null ||
    { say "skipped: Xvfb is missing (install xvfb)"; exit 77; }
  for tool in dbus-run-session xdotool curl ss; do
    command -v "$tool" >/dev/null || { say "FAILED: $tool is missing (scripts/install-deps installs it)"; exit 1; }
  done
  export KAVIO_E2E_INSIDE=1
  # A random first display number: xvfb-run -a started side by side by other
  # tests would otherwise race for the same free number.
  exec xvfb-run -a -n $((200 + RANDOM % 700)) -s "-screen 0 1600x1000x24" dbus-run-session -- "$0" "$@"
fi

core=$build/core/kavio-core
fake=$build/desktop/kavio_fake_core
for f in "$core" "$build/core/kavio-core-shell.so" "$fake"; do
  [ -e "$f" ] || { say "FAILED: $f is not built"; exit 1; }
done

scratch=$(mktemp -d /tmp/kavio-presence-XXXXXX)
export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/run XDG_CACHE_HOME=$scratch/cache
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CACHE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset QUENDO_DB QUENDO_CONFIG QUENDO_SHELL_PORT KAVIO_CORE_TOKEN
token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')

started=()
cleanup() {
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${failed:-1}" = 1 ]; then
    for f in "$scratch"/*.err "$scratch"/requests; do [ -f "$f" ] && { echo "--- $f"; tail -n 30 "$f"; }; done
  fi
  # Helpers of the killed programs may still be writing their caches; a
  # leftover scratch folder is reported, never taken for a failed run.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    if rm -rf "$scratch" 2>/dev/null; then break; fi
    sleep 0.5
  done
  if [ -e "$scratch" ]; then say "note: could not remove $scratch"; fi
}
failed=1
trap cleanup EXIT
fail() { say "FAILED: $*"; exit 1; }

wait_until() {  # <seconds> <command...>, polled every 100 ms
  local deadline=$(( $(date +%s%N) + $1 * 1000000000 )); shift
  until "$@"; do
    [ "$(date +%s%N)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
has() { grep -qF -- "$2" "$scratch/$1.err" 2>/dev/null; }
count() { grep -cF -- "$2" "$scratch/$1.err" 2>/dev/null || true; }
visible() { xdotool search --onlyvisible --name '^Kavio$' >/dev/null 2>&1; }
hidden() { ! visible; }
answers() { curl -s -m 1 -o /dev/null "http://127.0.0.1:$1/"; }
# A port below the kernel's ephemeral range: the run waits half a minute
# between choosing the port and starting the stand-in on it, and under a
# full parallel test run a port the kernel hands out (a server on port 0, a
# client's local end) would be taken in that time by another program.
ephemeral_low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
[ "$ephemeral_low" -gt 21000 ] 2>/dev/null || ephemeral_low=32768
free_port() {
  local p
  for _ in $(seq 50); do
    p=$(( 20000 + RANDOM % (ephemeral_low - 20000) ))
    answers "$p" || { echo "$p"; return 0; }
  done
  return 1
}
start_shell() {  # <name> <args...>
  local name=$1; shift
  KAVIO_CORE_TOKEN=$token "$core" shell "$@" 2>"$scratch/$name.err" &
  shell_pid=$!
  started+=("$shell_pid")
}

port=$(free_port) || fail "no free port"

# ---- the core is down: window, fallback ----
start_shell one --port "$port" --show
shell1=$shell_pid
wait_until 60 has one "window created" || fail "no \"window created\""
wait_until 60 has one "daemon unreachable at :$port — showing fallback" || fail "no fallback line"
wait_until 60 visible || fail "no visible window named Kavio"
say "window shown with the fallback for :$port"

# ---- the hot key ----
wait_until 10 has one "status item created" || say "note: no status item in this session ($(grep -m1 'status item' "$scratch/one.err" || true))"
sleep_until_grabbed() { ! has one "hotkey unavailable" && ! has one "hot key disabled"; }
sleep_until_grabbed || fail "the first shell has no hot key: $(grep -m1 'hot' "$scratch/one.err")"
press_hides() { xdotool key alt+space; wait_until 3 hidden; }
wait_until 60 press_hides || fail "alt+space did not hide the window"
press_shows() { xdotool key alt+space; wait_until 3 visible; }
wait_until 60 press_shows || fail "a second alt+space did not show the window"
say "alt+space hides and shows the window"

# ---- a second shell: the hot key is taken ----
start_shell two --port "$port"
shell2=$shell_pid
wait_until 60 has two "shell: hotkey unavailable — " || fail "the second shell wrote no \"hotkey unavailable\" line"
grep -qF "(status item still works)" "$scratch/two.err" || fail "the hotkey line lacks its tail"
sleep 1
kill -0 "$shell2" 2>/dev/null || fail "the second shell did not keep running"
kill -TERM "$shell2"; wait "$shell2" 2>/dev/null || true
say "a second shell finds the hot key taken and keeps running"

# ---- a stand-in on the port: reached by the page, never given the token ----
FAKE_CORE_REQUESTS=$scratch/requests "$fake" serve --port "$port" >"$scratch/stand-in.err" 2>&1 &
started+=($!)
t0=$(date +%s%N)
# Listening is read from the socket table: a request of ours would stand in the
# stand-in's log for the page's.
listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
stand_in_up() { listening "$port" || grep -q '^bind' "$scratch/stand-in.err" 2>/dev/null; }
wait_until 60 stand_in_up || fail "the stand-in did not listen on :$port"
grep -q '^bind' "$scratch/stand-in.err" && fail "the stand-in could not take :$port: $(grep -m1 '^bind' "$scratch/stand-in.err")"
got_root() { grep -q '^GET / ' "$scratch/requests" 2>/dev/null; }
wait_until 30 got_root || fail "the fallback page did not ask the stand-in for / within 30 s"
say "the fallback page reached the new server after $(( ($(date +%s%N) - t0) / 1000000 )) ms"
wait_until 60 has one "shell: not signed in: " || fail "no \"not signed in\" line for the stand-in"
wait_until 60 has one "shell: loaded Kavio's Window (:$port)" || fail "no loaded line for the stand-in"
grep -q '/auth' "$scratch/requests" && fail "the stand-in was sent the sign-in link"
grep -qF "$token" "$scratch/requests" && fail "the stand-in saw the token"
say "the stand-in was not signed in ($(grep -m1 -oP 'not signed in: \K.*' "$scratch/one.err"))"
kill -TERM "$shell1"; wait "$shell1" 2>/dev/null || true
kill -KILL "${started[-1]}" 2>/dev/null || true

# ---- a real core with the token: signed in, loaded once ----
port2=$(free_port) || fail "no free port"
KAVIO_CORE_TOKEN=$token "$core" serve --port "$port2" >"$scratch/serve.out" 2>"$scratch/serve.err" &
started+=($!)
wait_until 30 answers "$port2" || fail "serve did not answer on $port2"
start_shell three --port "$port2" --show
wait_until 60 has three "shell: loaded Kavio's Window (:$port2)" || fail "the real core's page was not loaded"
has three "shell: signing in to :$port2" || fail "the shell did not sign in to the real core"
has three "not signed in" && fail "the real core did not prove the token"
press_hides3() { xdotool key alt+space; wait_until 3 hidden; }
wait_until 60 press_hides3 || fail "alt+space did not hide the third shell's window"
press_shows3() { xdotool key alt+space; wait_until 3 visible; }
wait_until 60 press_shows3 || fail "alt+space did not show the third shell's window"
[ "$(count three "shell: loaded Kavio's Window (:$port2)")" = 1 ] || fail "the core's page was loaded more than once"
say "the real core's page is signed in and loaded once"

for f in "$scratch"/*.err; do
  grep -qF "$token" "$f" && fail "the token appears in $(basename "$f")"
done
say "passed"
failed=0
