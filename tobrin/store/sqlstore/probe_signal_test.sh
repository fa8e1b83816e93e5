#!/usr/bin/env bash
# Checks `tobrin_probe signal` on real session files, one process per step,
# so that every step starts from stored state only.
set -uo pipefail
probe=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
failures=0

# expect NAME EXPECTED_EXIT EXPECTED_OUTPUT -- ARGS...
expect() {
  local name=$1 want_rc=$2 want=$3
  shift 4
  local got rc
  got=$("$probe" "$@" 2>/dev/null)
  rc=$?
  if [ "$rc" != "$want_rc" ] || [ "$got" != "$want" ]; then
    echo "FAIL $name: exit $rc (want $want_rc)"
    echo "  got:  $got"
    echo "  want: $want"
    failures=$((failures + 1))
  fi
}

a="$work/a.db"
b="$work/b.db"
expect pair 0 "decrypted 3" -- signal pair "$a" "$b"
expect exchange 0 "decrypted 20" -- signal exchange "$a" "$b" --each-way 10
expect exchange-again 0 "decrypted 2" -- signal exchange "$a" "$b" --each-way 1
session=$(sqlite3 "$a" "SELECT CAST(session AS TEXT) FROM tobrin_sessions WHERE their_id = '222:1'")
case "$session" in
  '{"SessionState":{"LocalIdentityPublic":"B'*'"PreviousStates":[]}') ;;
  *) echo "FAIL stored session: ${session:0:80}"; failures=$((failures + 1)) ;;
esac

f="$work/f.db"
expect prekeys 0 "count=812 first=1 last=812" -- signal prekeys "$f" 812
expect prekeys-stored 0 "count=50 first=1 last=50" -- signal prekeys "$f" 50
expect prekeys-none 0 "count=0" -- signal prekeys "$f" 0

expect delete-all 0 "ok" -- signal delete-all-sessions "$a" 222
left=$(sqlite3 "$a" "SELECT COUNT(*) FROM tobrin_sessions")
[ "$left" = 0 ] || { echo "FAIL sessions left: $left"; failures=$((failures + 1)); }
got=$("$probe" signal exchange "$a" "$b" --each-way 1)
rc=$?
[ "$rc" = 1 ] && [[ "$got" == "error: "* ]] || { echo "FAIL exchange without session: $rc $got"; failures=$((failures + 1)); }

fresh1="$work/fresh1.db"
fresh2="$work/fresh2.db"
got=$("$probe" signal exchange "$fresh1" "$fresh2" --each-way 1)
rc=$?
[ "$rc" = 1 ] && [[ "$got" == "error: "* ]] || { echo "FAIL exchange on fresh files: $rc $got"; failures=$((failures + 1)); }

expect no-count 2 "" -- signal exchange "$a" "$b"
expect bad-count 2 "" -- signal prekeys "$f" -1
expect extra 2 "" -- signal pair "$a" "$b" "$f"
expect unknown 2 "" -- signal rekey "$a"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all signal probe checks passed"
