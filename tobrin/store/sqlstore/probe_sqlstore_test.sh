#!/usr/bin/env bash
# Checks `tobrin_probe sqlstore` byte for byte on real database files.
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

db="$work/a b?c#d%e.db"
addr=$("$probe" sqlstore file-address "$db")
expect file-address 0 'file:'"$work"'/a b%3Fc%23d%25e.db?_foreign_keys=on' -- sqlstore file-address "$db"
expect open-empty 0 "ok version=16 compat=8 devices=0" -- sqlstore open "$addr"
mode=$(stat -c %a "$db")
[ "$mode" = 600 ] || { echo "FAIL mode: $mode"; failures=$((failures + 1)); }

got=$("$probe" sqlstore first-device "$addr")
[[ "$got" =~ ^new\ registration_id=[0-9]+$ ]] || { echo "FAIL first-device-new: $got"; failures=$((failures + 1)); }

jid="123:7@phone.invalid"
expect put 0 "saved $jid" -- sqlstore put-device "$addr" --jid "$jid" --registration-id 4000000000 --push-name "P"
expect first-saved 0 "saved $jid" -- sqlstore first-device "$addr"
expect open-one 0 "ok version=16 compat=8 devices=1" -- sqlstore open "$addr"
reg=$(sqlite3 "$db" "SELECT registration_id || ' ' || push_name FROM tobrin_device")
[ "$reg" = "4000000000 P" ] || { echo "FAIL stored row: $reg"; failures=$((failures + 1)); }
expect delete 0 "deleted $jid" -- sqlstore delete-device "$addr" --jid "$jid"
expect open-none 0 "ok version=16 compat=8 devices=0" -- sqlstore open "$addr"

plain="$work/plain.db"
expect no-foreign-keys 1 "error: failed to upgrade database: foreign keys are not enabled" -- sqlstore open "file:$plain"
expect bad-jid 1 "error: unexpected number of dots in JID" -- sqlstore put-device "$addr" --jid "a.b.c@x"
expect no-jid 2 "" -- sqlstore put-device "$addr"
expect bad-id 2 "" -- sqlstore put-device "$addr" --jid "$jid" --registration-id 4294967296
expect stray-flag 2 "" -- sqlstore open "$addr" --push-name x
expect unknown 2 "" -- sqlstore vacuum "$addr"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all sqlstore probe checks passed"
