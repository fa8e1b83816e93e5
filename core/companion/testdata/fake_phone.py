#!/usr/bin/python3
# The phone's side of the envelope, written independently of the core: reads
# one JSON request on standard input and prints one JSON answer.
#   {"op": "seal", "key", "plaintext", "pair_id", "id", "revision"} -> up envelope
#   {"op": "open", "key", "envelope"} -> {"plaintext": ...} or {"error": "..."}
import base64
import json
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def aad(env):
    return "kavio:1:{}:{}:{}:{}".format(env["pair_id"], env["id"], env["revision"], env["direction"]).encode()


def main():
    req = json.load(sys.stdin)
    key = base64.b64decode(req["key"], validate=True)
    if req["op"] == "seal":
        env = {"version": 1, "pair_id": req["pair_id"], "id": req["id"], "revision": req["revision"],
               "direction": "up"}
        nonce = os.urandom(12)
        body = json.dumps(req["plaintext"], separators=(",", ":"), ensure_ascii=False).encode()
        env["ciphertext"] = base64.b64encode(nonce + AESGCM(key).encrypt(nonce, body, aad(env))).decode()
        print(json.dumps(env))
        return
    env = req["envelope"]
    blob = base64.b64decode(env["ciphertext"], validate=True)
    try:
        plain = AESGCM(key).decrypt(blob[:12], blob[12:], aad(env))
    except Exception:
        print(json.dumps({"error": "not authenticated"}))
        return
    print(json.dumps({"plaintext": json.loads(plain)}))


main()
