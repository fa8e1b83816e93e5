#!/usr/bin/env bash
# Checks `tobrin_probe store` line by line on real session files: the LID
# map's statement counts, the app-state, contact and chat-setting calls,
# rollbacks of the decryption transaction (also by a killed process), and the
# secret and token lookups.
set -uo pipefail
probe=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
failures=0
P=phone.invalid
L=lid.invalid
hash=$(printf 'ab%.0s' $(seq 32))

# session NAME FILE EXPECTED_EXIT EXPECTED_OUTPUT <<< calls
session() {
  local name=$1 file=$2 want_rc=$3 want=$4
  local got rc
  got=$("$probe" store "$file" 2>/dev/null)
  rc=$?
  if [ "$rc" != "$want_rc" ] || [ "$got" != "$want" ]; then
    echo "FAIL $name: exit $rc (want $want_rc)"
    diff <(echo "$want") <(echo "$got") | sed 's/^/  /'
    failures=$((failures + 1))
  fi
}

check() {
  local name=$1 got=$2 want=$3
  if [ "$got" != "$want" ]; then
    echo "FAIL $name: got '$got', want '$want'"
    failures=$((failures + 1))
  fi
}

# ---- the LID map ----------------------------------------------------------------
db="$work/lids.db"
session lids "$db" 0 "ok stmts=4
ok stmts=4
ok 902:5@$L stmts=0
ok - stmts=1
ok - stmts=1
ok - stmts=0
error: invalid GetLIDForPN call with non-PN JID 901@$L stmts=0" <<EOF
PutLIDMapping 901@$L 555@$P
PutLIDMapping 902@$L 555@$P
GetLIDForPN 555:5@$P
GetPNForLID 901@$L
GetLIDForPN 600@$P
GetLIDForPN 600@$P
GetLIDForPN 901@$L
EOF
check lid-table "$(sqlite3 "$db" "SELECT lid || '|' || pn FROM tobrin_lid_map")" "902|555"

sqlite3 "$db" "INSERT INTO tobrin_lid_map VALUES ('904', '558')"
session many "$db" 0 "ok 558:5@$P=904:5@$L 558@$P=904@$L stmts=1
ok stmts=3
error: probe failure stmts=1
ok - stmts=1" <<EOF
GetManyLIDsForPNs 558@$P 558:5@$P 120363@g.us
begin
PutLIDMapping 903@$L 557@$P
fail
GetLIDForPN 557@$P
EOF
check rolled-back-pair "$(sqlite3 "$db" "SELECT COUNT(*) FROM tobrin_lid_map WHERE pn = '557'")" "0"

# ---- the decryption transaction -------------------------------------------------------
calls="begin
PutSession 4455:0 7b7d
PutBufferedEvent $hash 6869 1700000000"
rows() {
  sqlite3 "$1" "SELECT (SELECT COUNT(*) FROM tobrin_sessions) || ' ' || (SELECT COUNT(*) FROM tobrin_event_buffer)"
}

tx="$work/tx.db"
session tx-fail "$tx" 0 "ok stmts=2
ok stmts=1
error: probe failure stmts=1" <<< "$calls
fail"
check tx-fail-rows "$(rows "$tx")" "0 0"

"$probe" store "$tx" >/dev/null 2>&1 <<< "$calls
kill"
rc=$?
check tx-kill-exit "$rc" 137
check tx-kill-rows "$(rows "$tx")" "0 0"
session tx-after-kill "$tx" 0 "ok none stmts=1" <<< "GetBufferedEvent $hash"

before=$(date +%s)
session tx-commit "$tx" 0 "ok stmts=2
ok stmts=1
ok stmts=1" <<< "$calls
commit"
after=$(date +%s)
check tx-commit-rows "$(rows "$tx")" "1 1"
got=$("$probe" store "$tx" 2>/dev/null <<< "GetBufferedEvent $hash")
now=${got#ok 6869,}
now=${now%%,*}
if [[ "$got" != "ok 6869,$now,1700000000 stmts=1" ]] || [ "$now" -lt "$before" ] || [ "$now" -gt "$after" ]; then
  echo "FAIL buffered event: $got (inserted between $before and $after)"
  failures=$((failures + 1))
fi

# The same ciphertext again: the duplicate fails and takes the session change with it.
got=$("$probe" store "$tx" 2>/dev/null <<EOF
begin
PutSession 4455:0 7e7e
PutBufferedEvent $hash 6869 1700000000
commit
GetSession 4455:0
EOF
)
case "$got" in
  "ok stmts=2
error: UNIQUE constraint failed: "*" stmts=1
error: UNIQUE constraint failed: "*" stmts=1
ok 7b7d stmts=1") ;;
  *) echo "FAIL duplicate hash:"; echo "$got" | sed 's/^/  /'; failures=$((failures + 1)) ;;
esac

# ---- secrets and tokens ---------------------------------------------------------------
st="$work/secrets.db"
session secrets "$st" 0 "ok stmts=1
ok -,- stmts=1
ok stmts=4
ok 6b6579,55@$P stmts=1
ok stmts=0
ok stmts=1
ok stmts=1
ok 42@$P,7474,200,150 stmts=1
ok stmts=1
ok 42@$P,7475,200,150 stmts=1" <<EOF
PutMessageSecret 66@$P 55:3@$P M1 6b6579
GetMessageSecret 66@$P 77@$L M1
PutLIDMapping 77@$L 55@$P
GetMessageSecret 66@$P 77:2@$L M1
PutPrivacyTokens
PutPrivacyTokens 42@$P,7474,200,150 43@$P,7070,100,-
PutPrivacyTokens 42:1@$P,6f6c64,100,-
GetPrivacyToken 42:3@$P
PutPrivacyTokens 42@$P,7475,200,-
GetPrivacyToken 42@$P
EOF

# ---- app state --------------------------------------------------------------------
as="$work/appstate.db"
h128=$(printf 'ab%.0s' $(seq 128))
zeros=$(printf '0%.0s' $(seq 256))
mac() { printf '%064x' "$1"; }
# Built without a subshell per entry: thousands of forks cost minutes on a slow machine.
fives="" sixes=""
aa=$(printf 'aa%.0s' $(seq 32)) bb=$(printf 'bb%.0s' $(seq 32))
for i in $(seq 0 999); do
  j=$i
  [ "$i" = 899 ] && j=849
  printf -v m5 '%064x' "$i"
  printf -v m6 '%064x' "$j"
  fives+=" $m5,$aa"
  sixes+=" $m6,$bb"
done
# The MAC inserts' texts cut after the table name; their row groups counted apart.
got=$("$probe" store "$as" --trace 2>/dev/null <<EOF | sed -E 's/^(sql: INSERT INTO tobrin_app_state_mutation_macs).*/\1/'
PutAppStateVersion regular 5 $h128
PutAppStateMutationMACs regular 5$fives
PutAppStateVersion regular 6 $h128
PutAppStateMutationMACs regular 6$sixes
EOF
)
want="sql: INSERT INTO tobrin_app_state_version (jid, name, version, hash) VALUES (\$1, \$2, \$3, \$4) ON CONFLICT (jid, name) DO UPDATE SET version=excluded.version, hash=excluded.hash
ok stmts=1
sql: BEGIN IMMEDIATE
sql: INSERT INTO tobrin_app_state_mutation_macs
sql: INSERT INTO tobrin_app_state_mutation_macs
sql: INSERT INTO tobrin_app_state_mutation_macs
sql: COMMIT
ok stmts=5
sql: INSERT INTO tobrin_app_state_version (jid, name, version, hash) VALUES (\$1, \$2, \$3, \$4) ON CONFLICT (jid, name) DO UPDATE SET version=excluded.version, hash=excluded.hash
ok stmts=1
sql: BEGIN IMMEDIATE
sql: INSERT INTO tobrin_app_state_mutation_macs
sql: INSERT INTO tobrin_app_state_mutation_macs
sql: INSERT INTO tobrin_app_state_mutation_macs
sql: ROLLBACK
error: UNIQUE constraint failed: tobrin_app_state_mutation_macs.jid, tobrin_app_state_mutation_macs.name, tobrin_app_state_mutation_macs.version, tobrin_app_state_mutation_macs.index_mac stmts=5"
check mac-trace "$got" "$want"
check mac-rows "$(sqlite3 "$as" "SELECT version || '|' || count(*) FROM tobrin_app_state_mutation_macs GROUP BY version")" "5|1000"
groups=$("$probe" store "$as" --trace 2>/dev/null <<EOF | grep -o '^sql: INSERT INTO tobrin_app_state_mutation_macs.*' | awk -F'[(]' '{print NF - 2}' | paste -sd' '
DeleteAppStateVersion regular
PutAppStateVersion regular 5 $h128
PutAppStateMutationMACs regular 5$fives
EOF
)
check mac-groups "$groups" "400 400 200"
session appstate "$as" 0 "ok stmts=1
ok stmts=1
ok d1,f1,10 stmts=1
ok stmts=1
ok d3,f3,11 stmts=1
ok 0,$zeros stmts=1
ok stmts=1
ok stmts=3
ok stmts=3
ok $(printf 'cd%.0s' $(seq 32)) stmts=1
ok stmts=1
ok none stmts=1
ok stmts=1
ok 0,$zeros stmts=1" <<EOF
PutAppStateSyncKey 0001 d1,f1,10
PutAppStateSyncKey 0001 d2,f2,10
GetAppStateSyncKey 0001
PutAppStateSyncKey 0001 d3,f3,11
GetAppStateSyncKey 0001
GetAppStateVersion nope
PutAppStateVersion regular 6 $h128
PutAppStateMutationMACs regular 5 $(mac 1001),$(printf 'cc%.0s' $(seq 32))
PutAppStateMutationMACs regular 6 $(mac 1001),$(printf 'cd%.0s' $(seq 32))
GetAppStateMutationMAC regular $(mac 1001)
DeleteAppStateMutationMACs regular $(mac 1001)
GetAppStateMutationMAC regular $(mac 1001)
DeleteAppStateVersion regular
GetAppStateVersion regular
EOF
check macs-emptied "$(sqlite3 "$as" "SELECT count(*) FROM tobrin_app_state_mutation_macs")" "0"
sqlite3 "$as" "PRAGMA ignore_check_constraints = ON; INSERT INTO tobrin_app_state_version SELECT jid, 'short', 3, randomblob(127) FROM tobrin_device"
session short-hash "$as" 0 "error: database returned byte array with illegal length stmts=1" <<< "GetAppStateVersion short"

# ---- contacts and chat settings ----------------------------------------------------
ct="$work/contacts.db"
list=""
for i in $(seq 1 698); do list+=" $((1000 + i))@$P,F,Full"; done
list="42@$P,Kept,One$list 42@$P,Dropped,Two"
session contacts "$ct" 0 "ok true,- stmts=4
ok false,- stmts=0
ok true,Ann stmts=3
ok stmts=5
ok false,- stmts=1
ok true,Kept,One,Ann%20Lee,-,- stmts=0
ok stmts=1
ok stmts=1
ok stmts=1
ok - stmts=1
ok true,forever,true,false stmts=1
ok s%2C1 stmts=1" <<EOF
PutPushName 42@$P Ann
PutPushName 42@$P Ann
PutPushName 42@$P Ann%20Lee
PutAllContactNames $list
PutPushName 42@$P Ann%20Lee
GetContact 42@$P
PutWASARootSecretID 77@$P s%2C1
PutPinned 77@$P true
PutMutedUntil 77@$P forever
GetWASARootSecretID 78@$P
GetChatSettings 77@$P
GetWASARootSecretID 77@$P
EOF
check contact-rows "$(sqlite3 "$ct" "SELECT count(*) FROM tobrin_contacts")" "699"
check contact-kept "$(sqlite3 "$ct" "SELECT first_name || '|' || full_name || '|' || ifnull(business_name, 'NULL') FROM tobrin_contacts WHERE their_jid='42@$P'")" "Kept|One|NULL"
check chat-row "$(sqlite3 "$ct" "SELECT muted_until || '|' || pinned || '|' || archived || '|' || wasa_root_secret_id FROM tobrin_chat_settings")" "-1|1|0|s,1"
groups=$("$probe" store "$ct" --trace 2>/dev/null <<< "PutAllContactNames $list" | grep -o '^sql: INSERT INTO tobrin_contacts.*' | awk -F'[(]' '{print NF - 3}' | paste -sd' ')
check contact-groups "$groups" "300 300 99"

# ---- bad lines --------------------------------------------------------------------------
session unknown-method "$st" 2 "" <<< "Vacuum"
session wrong-count "$st" 2 "" <<< "GetLIDForPN"
session bad-hex "$st" 2 "" <<< "PutNCTSalt 7G"
session commit-outside "$st" 2 "" <<< "commit"
session open-at-end "$st" 2 "" <<< "begin"
session bad-record "$st" 2 "" <<< "PutManyLIDMappings 1@$L"
session bad-truth "$st" 2 "" <<< "PutPinned 1@$P yes"
session bad-escape "$st" 2 "" <<< "PutPushName 1@$P A%2"
"$probe" store >/dev/null 2>&1
check no-file "$?" 2

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all store probe checks passed"
