#!/usr/bin/env bash
# Checks tobrin_probe's outputs byte for byte: encode, decode, jid, constants, noise-start,
# and the frames command's refusals (its exchanges with a peer: probe_frames_test.cpp).
set -uo pipefail
probe=$1
work=$2
mkdir -p "$work"
failures=0

# expect NAME EXPECTED_EXIT EXPECTED_OUTPUT -- ARGS... (stdin from $input)
expect() {
  local name=$1 want_rc=$2 want=$3
  shift 4
  local got rc
  got=$(printf '%s' "$input" | "$probe" "$@" 2>&1)
  rc=$?
  if [ "$rc" != "$want_rc" ] || [ "$got" != "$want" ]; then
    echo "FAIL $name: exit $rc (want $want_rc)"
    echo "  got:  $got"
    echo "  want: $want"
    failures=$((failures + 1))
  fi
}

input='{"Tag":"iq","Attrs":{"id":"123"}}'
expect encode-nibble 0 00f8031908ff82123f -- encode
input='{"Tag":"iq","Attrs":{"id":"1A"}}'
expect encode-hex 0 00f8031908fb011a -- encode
input='{"Tag":"iq","Attrs":{"id":"1a"}}'
expect encode-raw 0 00f8031908fc023161 -- encode
input='{"Tag":"iq","Attrs":{"id":"12"}}'
expect encode-token 0 00f8031908cf -- encode
input='{"Tag":"iq","Attrs":{"to":"123:2@phone.invalid"}}'
expect encode-device-jid 0 00f8031911f70002ff82123f -- encode
input='{"Tag":"iq","Attrs":{"to":"123@group.invalid"}}'
expect encode-pair-jid 0 00f8031911faff82123f1c -- encode
input='{"Tag":"iq","Content":null}'
expect encode-bad-content 1 "error: node content must be an array of nodes or a base64 string" -- encode
input='{"tag":"iq","content":"AQL/"}'
expect encode-bytes 0 00f80219fc030102ff -- encode

input=''
expect decode-bad-token 1 "error: invalid token with tag 242 at position 3" -- decode 00f801f2
expect decode-size-zero 1 "error: invalid node" -- decode 00f800
expect decode-leftover 1 "error: 1 leftover bytes after decoding" -- decode 00f8011900
expect decode-zlib-garbage 1 "error: failed to create zlib reader: zlib: invalid header" -- decode 02deadbeef
expect decode-attrs 0 '<iq id="1" type="get"/>' -- decode 00f8051904290855
expect decode-empty 1 "error: empty frame payload" -- decode ""
ones=$(printf '01%.0s' $(seq 200))
expect decode-long-bytes 0 '<iq><!-- 200 bytes --></iq>' -- decode "00f80219fcc8$ones"
expect decode-nibble-12 1 "error: unpackNibble with value 12" -- decode 00f801ff01c0
input="00$(printf 'f80219f801%.0s' $(seq 100000))f80119"
expect decode-deep 1 "error: invalid node: nested deeper than 1000 levels" -- decode
input=''

printf '{"PhoneServer":"renamed.invalid"}' >"$work/constants.json"
expect constants-decode 0 '<renamed.invalid/>' -- --constants "$work/constants.json" decode 00f80103
expect constants-list 0 "$(printf 'PhoneServer=renamed.invalid\nGroupChatServer=group.invalid\nLinkedIdServer=lid.invalid\nBroadcastListServer=broadcast.invalid\nChannelServer=channel.invalid\nBotAccountServer=bot.invalid\nHostedPhoneServer=hosted.invalid\nHostedLinkedIdServer=hosted-lid.invalid\nLegacyPhoneServer=legacy-phone.invalid\nMessengerUserServer=messenger.invalid\nInteropUserServer=interop.invalid\nChatEndpoint=wss://chat.invalid/ws/chat\nOrigin=https://web.invalid\nShortLinkHost=link.invalid')" -- --constants "$work/constants.json" constants
printf '{"NoSuchRole":"x"}' >"$work/bad.json"
expect constants-unknown 1 "error: unknown service role NoSuchRole" -- --constants "$work/bad.json" constants

expect jid-agent-zero 0 "user=123 agent=0 device=3 integrator=0 server=phone.invalid string=123:3@phone.invalid ad=123.0:3@phone.invalid signal=123" -- jid 123.0:3@phone.invalid
expect jid-wrap 0 "user=1 agent=44 device=4464 integrator=0 server=x.invalid string=1.44:4464@x.invalid ad=1.44:4464@x.invalid signal=1_44" -- jid 1.300:70000@x.invalid
expect jid-dots 1 "$(printf 'error: unexpected number of dots in JID\nuser=1.2.3 agent=0 device=0 integrator=0 server=phone.invalid string=1.2.3@phone.invalid ad=1.2.3.0:0@phone.invalid signal=1.2.3')" -- jid 1.2.3@phone.invalid
expect jid-lid 0 "user=99 agent=0 device=0 integrator=0 server=lid.invalid string=99@lid.invalid ad=99.0:0@lid.invalid signal=99_1" -- jid 99@lid.invalid
expect jid-bad-device 1 "$(printf 'error: failed to parse device from JID: strconv.Atoi: parsing "x": invalid syntax\nuser=5 agent=0 device=0 integrator=0 server=phone.invalid string=5@phone.invalid ad=5.0:0@phone.invalid signal=5')" -- jid 5:x@phone.invalid
usage="usage: tobrin_probe [--constants FILE] constants | jid TEXT | encode | decode [HEX] | frames URL [--ca FILE] [--send HEX]... [--timeout S] | handshake URL [--session FILE] [--ca FILE] [--send HEX]... [--timeout S] | noise-start | client FILE [--for S] [--event-delay MS] [--keepalive-ms MIN MAX DEADLINE MAXFAIL] | payload login --user U --device D | payload register [--registration-id N] | history FILE [--jid JID] [--lid JID] | pair FILE [--refs R1,...] [--scan K] [--tamper hmac|signature] [--rotate-at K] [--passkey padded]"
expect usage 2 "$usage" -- frobnicate
expect frames-no-url 2 "$usage" -- frames
expect frames-bad-hex 2 "$usage" -- frames ws://127.0.0.1:1/ws/chat --send 0g
expect frames-bad-timeout 2 "$usage" -- frames ws://127.0.0.1:1/ws/chat --timeout 0
expect handshake-no-url 2 "$usage" -- handshake
expect handshake-bad-timeout 2 "$usage" -- handshake ws://127.0.0.1:1/ws/chat --timeout 0
expect handshake-two-sessions 2 "$usage" -- handshake ws://127.0.0.1:1/ws/chat --session a --session b
expect handshake-plain-remote 1 "error: failed to dial whatsapp web websocket: refusing plain websocket to non-loopback host 192.0.2.1" -- handshake ws://192.0.2.1/ws/chat
expect frames-plain-remote 1 "error: failed to dial whatsapp web websocket: refusing plain websocket to non-loopback host 192.0.2.1" -- frames ws://192.0.2.1/ws/chat
expect noise-start 0 ffff0c9267310966f1311170c04b38c79504285bf5edf763e5c946492a50a755 -- noise-start
expect payload-usage 2 "$usage" -- payload login --user 123
expect payload-bad-number 2 "$usage" -- payload register --registration-id 12x
expect history-no-file 2 "$usage" -- history
expect history-bad-option 2 "$usage" -- history blob.pb --own 1@phone.invalid
expect history-two-jids 2 "$usage" -- history blob.pb --jid 1@phone.invalid --jid 2@phone.invalid
expect history-no-value 2 "$usage" -- history blob.pb --lid
expect history-bad-jid 1 "error: unexpected number of dots in JID" -- history blob.pb --jid 1.2.3@phone.invalid

if [ "$failures" -ne 0 ]; then
  echo "$failures probe checks failed"
  exit 1
fi
echo "all probe checks passed"
