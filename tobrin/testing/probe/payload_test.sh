#!/usr/bin/env bash
# Decodes tobrin_probe's client payloads with protoc and the repository's schema.
set -uo pipefail
probe=$1
protoc=$2
proto_root=$3
proto_include=$4
work=$5
mkdir -p "$work"
failures=0

# decode NAME ARGS...: the probe's payload as protoc's text form, in $work/NAME.txt
decode() {
  local name=$1
  shift
  local hex
  if ! hex=$("$probe" payload "$@"); then
    echo "FAIL $name: probe exited non-zero"
    failures=$((failures + 1))
    return
  fi
  printf '%s' "$hex" | sed 's/\(..\)/\\x\1/g' | xargs -0 printf '%b' >"$work/$name.bin"
  "$protoc" -I "$proto_root" -I "$proto_include" --decode=WAWebProtobufsWa6.ClientPayload \
    waWa6/WAWebProtobufsWa6.proto <"$work/$name.bin" >"$work/$name.txt" 2>&1 ||
    { echo "FAIL $name: protoc could not decode"; cat "$work/$name.txt"; failures=$((failures + 1)); }
}

# has NAME LINE: the decoded text holds LINE (leading spaces ignored)
has() {
  if ! sed 's/^ *//' "$work/$1.txt" | grep -qxF -- "$2"; then
    echo "FAIL $1: missing line: $2"
    failures=$((failures + 1))
  fi
}
lacks() {
  if sed 's/^ *//' "$work/$1.txt" | grep -q -- "$2"; then
    echo "FAIL $1: unexpected: $2"
    failures=$((failures + 1))
  fi
}

decode login login --user 123 --device 3
for line in 'username: 123' 'device: 3' 'passive: true' 'pull: true' 'lidDbMigrated: true' 'lc: 1' \
  'platform: 14' 'manufacturer: ""' 'primary: 2' 'secondary: 3000' 'tertiary: 1049558099' \
  'mcc: "000"' 'device: "Desktop"' 'releaseChannel: 0' 'webSubPlatform: 0' 'connectType: 1' 'connectReason: 1'; do
  has login "$line"
done
lacks login devicePairingData

decode register register --registration-id 258
for line in 'eRegid: "\000\000\001\002"' 'eSkeyID: "\000\000\001"' 'eKeytype: "\005"' \
  'buildHash: "dvX\337\266\032\370\2772ti\244\304\217\003\223"' 'passive: false' 'pull: false'; do
  has register "$line"
done
for field in username lidDbMigrated 'lc:'; do lacks register "$field"; done
# The build hash is MD5 of the version text.
want_hash=$(printf '2.3000.1049558099' | md5sum | cut -d' ' -f1)
[ "$want_hash" = 647658dfb61af8bf327469a4c48f0393 ] || { echo "FAIL md5 of the version: $want_hash"; failures=$((failures + 1)); }

if [ "$failures" -ne 0 ]; then
  echo "$failures payload checks failed"
  exit 1
fi
echo "all payload checks passed"
