#!/usr/bin/env bash
# Checks `tobrin_probe who` line by line against scripted answers: privacy
# tokens and their pruning, the CS token against openssl's HMAC, device lists
# and their cache, user info, group data with its failures, and status
# broadcast recipients.
set -uo pipefail
probe=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
failures=0
P=phone.invalid
L=lid.invalid
G=group.invalid
M=messenger.invalid
B=bot.invalid

# Request ids differ per run: they print as ID and SID.
who() {
  "$probe" who "$@" 2>&1 | sed -E 's/ id="[^"]*"/ id="ID"/; s/ sid="[^"]*"/ sid="SID"/'
}

check() {
  local name=$1 got=$2 want=$3
  if [ "$got" != "$want" ]; then
    echo "FAIL $name:"
    diff <(echo "$want") <(echo "$got") | sed 's/^/  /'
    failures=$((failures + 1))
  fi
}

# ---- privacy and CS tokens ----------------------------------------------------------
db="$work/tokens.db"
hmac=$(printf '%s' "9301@$L" | openssl dgst -sha256 -mac HMAC -macopt hexkey:73616c74 | awk '{print $NF}')
got=$(who "$db" --now 1700000000 <<EOF
currentTCTokenCutoffTimestamp
PutPrivacyTokens 201@$P,0102,1697673600,- 202@$P,03,1697673599,-
ensureTCToken 201@$P
ensureTCToken 202@$P
shouldSendNewTCToken 1699488000
shouldSendNewTCToken 1699487999
PutLIDMapping 9301@$L 301@$P
PutNCTSalt 73616c74
generateCsToken 301@$P
generateCsToken 302@$P
EOF
)
check tokens "$got" "ok 1697673600
ok
ok 0102
ok -
ok false
ok true
ok
ok
ok $hmac
ok -"
# The pruning the first lookup started removed only the expired row.
check pruned "$("$probe" store "$db" 2>/dev/null <<EOF
GetPrivacyToken 201@$P
GetPrivacyToken 202@$P
EOF
)" "ok 201@$P,0102,1697673600,- stmts=1
ok none stmts=1"

# ---- device lists -----------------------------------------------------------------------
cat >"$work/devices.json" <<EOF
[{"xmlns": "usync", "reply": {"Tag": "iq", "Attrs": {"type": "result"}, "Content": [{"Tag": "usync", "Content": [
   {"Tag": "list", "Content": [{"Tag": "user", "Attrs": {"jid": "401@$P"}, "Content": [
     {"Tag": "devices", "Content": [{"Tag": "device-list", "Content": [
       {"Tag": "device", "Attrs": {"id": "0"}}, {"Tag": "device", "Attrs": {"id": "2"}}]}]}]}]}]}]}},
 {"xmlns": "fbid:devices", "reply": {"Tag": "iq", "Attrs": {"type": "result"}, "Content": [{"Tag": "users", "Content": [
   {"Tag": "user", "Attrs": {"jid": "9001@$M"}, "Content": [
     {"Tag": "devices", "Attrs": {"dhash": "h"}, "Content": [{"Tag": "device", "Attrs": {"id": "5"}}]}]}]}]}}]
EOF
bot=867051314767696@$B
got=$(who "$work/devices.db" --replies "$work/devices.json" <<EOF
GetUserDevices 401@$P 401@$P $bot 9001@$M
GetUserDevices 401@$P 401@$P $bot 9001@$M
participantListHashV2
participantListHashV2 401@$P 401:2@$L
participantListHashV2 401:2@$L 401@$P
EOF
)
hash=$(echo "$got" | sed -n 6p)
check devices "$got" "sent <iq id=\"ID\" to=\"$P\" type=\"get\" xmlns=\"usync\"><usync context=\"message\" index=\"0\" last=\"true\" mode=\"query\" sid=\"SID\"><query><devices version=\"2\"/></query><list><user jid=\"401@$P\"/><user jid=\"401@$P\"/></list></usync></iq>
sent <iq id=\"ID\" to=\"$P\" type=\"get\" xmlns=\"fbid:devices\"><users><user jid=\"9001@$M\"/></users></iq>
ok $bot 401@$P 401:2@$P 9001:5@$M
ok 401@$P 401:2@$P 401@$P 401:2@$P $bot 9001:5@$M
ok 2:47DEQpj8
$hash
$hash"
case "$hash" in "ok 2:"????????) ;; *) echo "FAIL hash form: $hash"; failures=$((failures + 1)) ;; esac

# ---- user info ------------------------------------------------------------------------
# A certificate whose details name "Shop".
cert=$(printf '\x0a\x06\x22\x04Shop' | base64)
cat >"$work/info.json" <<EOF
[{"xmlns": "usync", "reply": {"Tag": "iq", "Attrs": {"type": "result"}, "Content": [{"Tag": "usync", "Content": [
   {"Tag": "list", "Content": [{"Tag": "user", "Attrs": {"jid": "501@$P"}, "Content": [
     {"Tag": "business", "Content": [{"Tag": "verified_name", "Content": "$cert"}]},
     {"Tag": "picture", "Attrs": {"id": "p1"}},
     {"Tag": "lid", "Attrs": {"val": "9501@$L"}}]}]}]}]}}]
EOF
got=$(who "$work/info.db" --replies "$work/info.json" <<EOF
GetUserInfo 501@$P
GetLIDForPN 501@$P
GetContact 501@$P
GetContact 9501@$L
EOF
)
check user-info "$got" "sent <iq id=\"ID\" to=\"$P\" type=\"get\" xmlns=\"usync\"><usync context=\"background\" index=\"0\" last=\"true\" mode=\"full\" sid=\"SID\"><query><business><verified_name/></business><status/><picture/><devices version=\"2\"/><lid/></query><list><user jid=\"501@$P\"/></list></usync></iq>
ok 501@$P=9501@$L,p1,-,0
ok 9501@$L
ok true,-,-,-,Shop,-
ok true,-,-,-,Shop,-"

# ---- groups and status recipients --------------------------------------------------------
cat >"$work/groups.json" <<EOF
[{"xmlns": "w:g2", "reply": {"Tag": "iq", "Attrs": {"type": "result"}, "Content": [
   {"Tag": "group", "Attrs": {"id": "1203", "addressing_mode": "lid"}, "Content": [
     {"Tag": "participant", "Attrs": {"jid": "71@$L", "phone_number": "71@$P", "display_name": "x71"}},
     {"Tag": "participant", "Attrs": {"jid": "72@$P"}}]}]}},
 {"xmlns": "w:g2", "reply": {"Tag": "iq", "Attrs": {"type": "error"}, "Content": [
   {"Tag": "error", "Attrs": {"code": "404", "text": "item-not-found"}}]}},
 {"xmlns": "w:g2", "reply": {"Tag": "iq", "Attrs": {"type": "result"}, "Content": [
   {"Tag": "group", "Attrs": {"id": "456"}}]}},
 {"xmlns": "status", "reply": {"Tag": "iq", "Attrs": {"type": "result"}, "Content": [{"Tag": "privacy", "Content": [
   {"Tag": "list", "Attrs": {"type": "whitelist", "default": "true"}, "Content": [{"Tag": "user", "Attrs": {"jid": "5@$P"}}]}]}]}}]
EOF
got=$(who "$work/groups.db" --replies "$work/groups.json" <<EOF
getCachedGroupData 1203@$G
getCachedGroupData 1203@$G
GetLIDForPN 71@$P
GetContact 71@$L
getCachedGroupData 999@$G
getCachedGroupData 124@$G
getBroadcastListParticipants list1@broadcast.invalid
getBroadcastListParticipants status@broadcast.invalid
EOF
)
check groups "$got" "sent <iq id=\"ID\" to=\"1203@$G\" type=\"get\" xmlns=\"w:g2\"><query request=\"interactive\"/></iq>
ok lid,false,71@$L 72@$P
ok lid,false,71@$L 72@$P
ok 71@$L
ok true,-,-,-,-,x71
sent <iq id=\"ID\" to=\"999@$G\" type=\"get\" xmlns=\"w:g2\"><query request=\"interactive\"/></iq>
error: that group does not exist
sent <iq id=\"ID\" to=\"124@$G\" type=\"get\" xmlns=\"w:g2\"><query request=\"interactive\"/></iq>
error: that group does not exist (the answer described 456@$G)
error: sending to non-status broadcast lists is not yet supported
sent <iq id=\"ID\" to=\"$P\" type=\"get\" xmlns=\"status\"><privacy/></iq>
ok 5@$P 111@$P"

# ---- bad lines --------------------------------------------------------------------------
# ---- interop-family plaintexts, built here byte by byte ------------------------------
# No payload; application version 4; version 2 with core content; a consumer slot of
# version 2; a payment slot; version 3 with no member; bytes that are no transport.
# Then consumer attributes: audio with and without push-to-talk, a revoke from me, a poll.
got=$(who "$work/armadillo.db" <<EOF | sed -E 's/^(error: failed to unmarshal transport: ).*/\1.../'
decodeArmadillo 12050a030a0101
decodeArmadillo 0a040a021004
decodeArmadillo 0a0a0a080a040a020a001002
decodeArmadillo 0a0e0a0c0a080a062204120210021002
decodeArmadillo 0a0e0a0c0a080a062204220210011002
decodeArmadillo 0a060a040a001003
decodeArmadillo 0aff01
fbAttrs 0a060a0442021001
fbAttrs 0a040a024200
fbAttrs 0a0812060a040a021001
fbAttrs 0a050a038a0100
EOF
)
check armadillo "$got" "ok transport=1 fb=0 ig=0 message=-
error: unsupported subprotocol version 4 in MessageTransport
error: unsupported core content payload
error: unsupported subprotocol version 2 in WAConsumerApplication.ConsumerApplication (expected 1)
ok transport=1 fb=1 ig=0 message=Unsupported_PaymentApplication
ok transport=1 fb=0 ig=1 message=-
error: failed to unmarshal transport: ...
ok media,ptt,-,-,-
ok media,audio,-,-,-
ok text,-,7,hide,-
ok poll,-,-,-,creation"

"$probe" who "$work/bad.db" >/dev/null 2>&1 <<< "noSuchOperation"
check bad-operation "$?" 2
"$probe" who "$work/bad.db" >/dev/null 2>&1 <<< "ensureTCToken"
check bad-count "$?" 2
"$probe" who >/dev/null 2>&1
check no-file "$?" 2

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all who probe checks passed"
