#!/usr/bin/env bash
# Checks `tobrin_probe store` line by line on real session files: the LID
# map's statement counts, rollbacks of the decryption transaction (also by a
# killed process), and the secret and token lookups.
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

# ---- bad lines --------------------------------------------------------------------------
session unknown-method "$st" 2 "" <<< "Vacuum"
session wrong-count "$st" 2 "" <<< "GetLIDForPN"
session bad-hex "$st" 2 "" <<< "PutNCTSalt 7G"
session commit-outside "$st" 2 "" <<< "commit"
session open-at-end "$st" 2 "" <<< "begin"
session bad-record "$st" 2 "" <<< "PutManyLIDMappings 1@$L"
"$probe" store >/dev/null 2>&1
check no-file "$?" 2

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all store probe checks passed"
