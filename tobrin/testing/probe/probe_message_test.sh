#!/usr/bin/env bash
# Checks the outgoing message operations of `tobrin_probe who` on real
# session files: padding, the fan-out to a contact and the owner's other
# device with bundles built from their stored keys (each ciphertext opened by
# `tobrin_probe signal decrypt` at the receiver), stored sessions on later
# messages, and the reporting token recomputed with openssl.
set -uo pipefail
probe=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
failures=0
P=phone.invalid
py=/usr/bin/python3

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

# ---- padding ----------------------------------------------------------------------
got=$(who "$work/pad.db" <<EOF
unpadMessage 616263030303 2
unpadMessage 616200 2
unpadMessage 0505 2
unpadMessage 61626303 3
unpadMessage - 2
EOF
)
check unpad "$got" "ok 616263
ok 616200
error: plaintext doesn't have expected padding
ok 61626303
error: plaintext is empty"

yes "padMessage 616263" | head -n 4000 | "$probe" who "$work/pad.db" 2>/dev/null >"$work/pads.txt"
stats=$(awk '
  $1 != "ok" || substr($2, 1, 6) != "616263" { bad++; next }
  {
    pad = substr($2, 7); n = length(pad) / 2
    want = ""; for (i = 0; i < n; i++) want = want sprintf("%02x", n)
    if (n < 1 || n > 15 || pad != want) { bad++; next }
    seen[n]++; total++
  }
  END {
    most = 0; missing = 0
    for (n = 1; n <= 14; n++) { if (!(n in seen)) missing++; if (seen[n] > most) most = seen[n] }
    printf "%d %d %d %s\n", total, bad + 0, missing, (seen[15] >= 1.3 * most) ? "skewed" : "flat"
  }' "$work/pads.txt")
check pad-draws "$stats" "4000 0 0 skewed"

# ---- fan-out ------------------------------------------------------------------------
a="$work/a.db"
b="$work/b.db"
c="$work/c.db"
bundle_b=$("$probe" signal bundle "$b" "222:1@$P" | sed 's/^ok //')
bundle_c=$("$probe" signal bundle "$c" "111:7@$P" | sed 's/^ok //')
device_list() {
  local ids="" id
  for id in "$@"; do ids="$ids${ids:+,}{\"Tag\": \"device\", \"Attrs\": {\"id\": \"$id\"}}"; done
  echo "{\"Tag\": \"devices\", \"Content\": [{\"Tag\": \"device-list\", \"Content\": [$ids]}]}"
}
cat >"$work/fanout.json" <<EOF
[{"xmlns": "usync", "reply": {"Tag": "iq", "Attrs": {"type": "result"}, "Content": [{"Tag": "usync", "Content": [
   {"Tag": "list", "Content": [
     {"Tag": "user", "Attrs": {"jid": "222@$P"}, "Content": [$(device_list 0 1)]},
     {"Tag": "user", "Attrs": {"jid": "111@$P"}, "Content": [$(device_list 0 1 7)]}]}]}]}},
 {"xmlns": "encrypt", "reply": {"Tag": "iq", "Attrs": {"type": "result"}, "Content": [{"Tag": "list", "Content": [
   $bundle_b, $bundle_c]}]}}]
EOF
hello=0a0568656c6c6f   # conversation: "hello"
who "$a" --replies "$work/fanout.json" --trace >"$work/fanout.out" <<EOF
prepareMessageNode 222@$P M1 $hello 222@$P 111@$P
EOF
check encrypt-query "$(grep '^sent .*xmlns="encrypt"' "$work/fanout.out")" \
  "sent <iq id=\"ID\" to=\"$P\" type=\"get\" xmlns=\"encrypt\"><key><user jid=\"222@$P\" reason=\"identity\"/><user jid=\"222:1@$P\" reason=\"identity\"/><user jid=\"111@$P\" reason=\"identity\"/><user jid=\"111:7@$P\" reason=\"identity\"/></key></iq>"
node=$(grep '^ok ' "$work/fanout.out" | sed 's/^ok //')
shape=$(echo "$node" | "$py" -c '
import json, sys
n = json.load(sys.stdin)
kids = n["Content"]
out = [n["Attrs"]["type"], ",".join(k["Tag"] for k in kids)]
for to in kids[0].get("Content", []):
    enc = to["Content"]
    out.append(to["Attrs"]["jid"] + " " + " ".join(e["Tag"] + ":" + e["Attrs"]["v"] + ":" + e["Attrs"]["type"] for e in enc))
print("\n".join(out))')
check stanza "$shape" "text
participants,device-identity
222:1@$P enc:2:pkmsg
111:7@$P enc:2:pkmsg"
enc_hex() {
  echo "$node" | "$py" -c '
import base64, json, sys
n = json.load(sys.stdin)
print(base64.b64decode(n["Content"][0]["Content"][int(sys.argv[1])]["Content"][0]["Content"]).hex())' "$1"
}
identity=$(echo "$node" | "$py" -c '
import base64, json, sys
print(base64.b64decode(json.load(sys.stdin)["Content"][1]["Content"]).hex())')
account=$(sqlite3 "$a" "SELECT hex(adv_details) FROM tobrin_device" | tr 'A-F' 'a-f')
case "$identity" in *"$account"*) ;; *) echo "FAIL device-identity does not hold the account record"; failures=$((failures + 1)) ;; esac

# Padding stays on what the cipher returns: strip and compare.
strip_pad() {
  "$py" -c '
import sys
b = bytes.fromhex(sys.argv[1]); n = b[-1]
ok = 1 <= n <= 15 and len(b) >= n and all(x == n for x in b[-n:])
print(b[:-n].hex() if ok else "bad padding " + sys.argv[1])' "$1"
}
at_b=$("$probe" signal decrypt "$b" "111:1@$P" pkmsg "$(enc_hex 0)")
check at-b "$(strip_pad "${at_b#ok }")" "$hello"
at_c=$("$probe" signal decrypt "$c" "111:1@$P" pkmsg "$(enc_hex 1)")
dsm=$(printf '%s' "222@$P" | xxd -p | tr -d '\n')
dsm_len=$(printf '%02x' $(( ${#dsm} / 2 )))
inner="0a${dsm_len}${dsm}1207${hello}"
check at-c "$(strip_pad "${at_c#ok }")" "fa01$(printf '%02x' $(( ${#inner} / 2 )))${inner}"

reads=$(grep -c '^sql: SELECT.*tobrin_sessions' "$work/fanout.out")
check session-reads "$reads" 1
writes=$(awk '/^sql: BEGIN/ { tx = 1 } /^sql: (COMMIT|ROLLBACK)/ { tx = 0 }
  /^sql: (INSERT|UPDATE|REPLACE).*tobrin_sessions/ { if (tx) inside++; else outside++ }
  END { printf "%d %d\n", (inside > 0), outside + 0 }' "$work/fanout.out")
check session-writes "$writes" "1 0"

# ---- sessions -----------------------------------------------------------------------
second=$(who "$a" <<EOF
encryptMessageForDevices M2 6869 - 222:1@$P
EOF
)
case "$second" in
  "ok [{\"Tag\":\"to\",\"Attrs\":{\"jid\":\"222:1@$P\"},\"Content\":[{\"Tag\":\"enc\",\"Attrs\":{\"type\":\"pkmsg\",\"v\":\"2\"},"*"}]}] true") ;;
  *) echo "FAIL second message: $second"; failures=$((failures + 1)) ;;
esac
reply=$("$probe" signal encrypt "$b" "111:1@$P" 7265706c79)
case "$reply" in "ok msg "*) ;; *) echo "FAIL reply: $reply"; failures=$((failures + 1)) ;; esac
check reply-opened "$("$probe" signal decrypt "$a" "222:1@$P" msg "${reply#ok msg }")" "ok 7265706c79"
third=$(who "$a" <<EOF
encryptMessageForDevices M3 6869 - 222:1@$P
EOF
)
case "$third" in
  "ok [{\"Tag\":\"to\",\"Attrs\":{\"jid\":\"222:1@$P\"},\"Content\":[{\"Tag\":\"enc\",\"Attrs\":{\"type\":\"msg\",\"v\":\"2\"},"*"}]}] false") ;;
  *) echo "FAIL third message: $third"; failures=$((failures + 1)) ;;
esac

# ---- reporting token and the bot account ----------------------------------------------
secret=$(printf '42%.0s' $(seq 32))
msg="0a026869"9a0222"1a20$secret"   # conversation "hi", messageContextInfo.messageSecret
info=$(printf '%s' "ID1111@${P}222@${P}Report Token" | xxd -p | tr -d '\n')
key=$(openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:"$secret" -kdfopt hexinfo:"$info" HKDF | tr -d ':' | tr 'A-F' 'a-f')
token=$(printf '\x0a\x02hi' | openssl dgst -sha256 -mac HMAC -macopt hexkey:"$key" | awk '{print $NF}' | cut -c1-32)
token64=$(echo "$token" | xxd -r -p | base64)
bot=867051314767696@bot.invalid
got=$(who "$work/secrets.db" <<EOF
getMessageReportingToken $msg 111:3@$P 222@$P ID1
encryptWASAMessage $bot W1 0a026869
PutWASARootSecretID $bot R1
encryptWASAMessage $bot W1 0a026869
EOF
)
check reporting "$got" "ok {\"Tag\":\"reporting\",\"Content\":[{\"Tag\":\"reporting_token\",\"Attrs\":{\"v\":\"2\"},\"Content\":\"$token64\"}]}
error: no active WASA root secret for $bot
ok
error: own LID not available for WASA message"

"$probe" who "$work/bad.db" >/dev/null 2>&1 <<< "classify zz"
check bad-hex "$?" 2

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all message probe checks passed"
