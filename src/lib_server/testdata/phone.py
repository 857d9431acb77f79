#!/usr/bin/python3
"""A paired phone written independently of the server: it reads a pairing link, pins the
certificate by its SHA-256, makes its own P-256 key, enrolls, then sends the requests of a
script, each signed over its own rendering of the canonical message.

Usage: phone.py <state-dir> <script.json>  -> one JSON line per step on stdout.
A step: {"op": "enroll", "link": ..., "name": ..., "code": optional override, "key": "main"|"other"}
        {"op": "request", "method", "target", "body", "key", "device", "ts_offset", "ts",
         "nonce", "alg", "tamper": "body"|"query"|"method", "forge": bool, "unsigned": bool,
         "headers": {...}, "repeat_last": bool}
"""
import base64, hashlib, json, os, socket, ssl, sys, time, uuid

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

state_dir, script_path = sys.argv[1], sys.argv[2]
keys = {}
devices = {}
pinned = {}
last_raw = None


def key(name):
    if name not in keys:
        keys[name] = ec.generate_private_key(ec.SECP256R1())
    return keys[name]


def point_b64(k):
    raw = k.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    return base64.b64encode(raw).decode()


def exchange(raw):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection((pinned["host"], pinned["port"]), timeout=120) as s:
        with ctx.wrap_socket(s, server_hostname="kelmozib.lan") as t:
            der = t.getpeercert(binary_form=True)
            if hashlib.sha256(der).hexdigest() != pinned["fp"]:
                return {"status": 0, "body": "certificate does not match the pinned fingerprint"}
            t.sendall(raw)
            data = b""
            while True:
                try:
                    chunk = t.recv(65536)
                except (ssl.SSLEOFError, ConnectionResetError):
                    break
                if not chunk:
                    break
                data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1]) if lines and lines[0].startswith("HTTP/1.1 ") else 0
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    return {"status": status, "headers": headers, "body": body.decode("latin-1")}


def build(method, target, body, headers):
    raw = f"{method} {target} HTTP/1.1\r\nHost: kelmozib.lan\r\n"
    for k, v in headers.items():
        raw += f"{k}: {v}\r\n"
    raw += f"Content-Length: {len(body)}\r\n\r\n"
    return raw.encode() + body


out = []
for step in json.load(open(script_path)):
    if step["op"] == "enroll":
        link = step["link"].strip()
        scheme, _, payload = link.partition("://")
        assert scheme == "kelmozib-pair", scheme
        p = json.loads(base64.b64decode(payload))
        pinned.update(host="127.0.0.1", port=p["port"], fp=p["certSha256"])
        k = key(step.get("key", "main"))
        body = json.dumps({"enrollKey": p["enrollKey"], "pairingCode": step.get("code", p["pairingCode"]),
                           "devicePublicKey": point_b64(k), "deviceName": step.get("name", "")}).encode()
        r = exchange(build("POST", "/enroll", body, {"Content-Type": "application/json"}))
        if r["status"] == 200:
            devices[step.get("key", "main")] = json.loads(r["body"])["deviceId"]
        r["payload"] = p
        out.append(r)
        continue
    if step.get("repeat_last"):
        out.append(exchange(last_raw))
        continue
    method, target = step.get("method", "GET"), step["target"]
    body = step.get("body", "").encode()
    headers = dict(step.get("headers", {}))
    if not step.get("unsigned"):
        signer = key(step.get("key", "main"))
        device = step.get("device", devices.get(step.get("as", step.get("key", "main")), "unknown-device"))
        ts = step.get("ts", str(int(time.time()) + step.get("ts_offset", 0)))
        nonce = step.get("nonce", uuid.uuid4().hex)
        message = "\n".join([method, target, ts, nonce, hashlib.sha256(body).hexdigest()]).encode()
        sig = signer.sign(message, ec.ECDSA(hashes.SHA256()))
        if step.get("forge"):
            sig = key("forger").sign(message, ec.ECDSA(hashes.SHA256()))
        headers.update({"X-Device-Id": device, "X-Timestamp": ts, "X-Nonce": nonce,
                        "X-Sig-Alg": step.get("alg", "ECDSA-P256-SHA256"),
                        "X-Signature": base64.b64encode(sig).decode()})
        tamper = step.get("tamper")
        if tamper == "body":
            body = body[:-1] + bytes([body[-1] ^ 1])
        elif tamper == "query":
            target = target + "x"
        elif tamper == "method":
            method = "GET" if method != "GET" else "PUT"
    last_raw = build(method, target, body, headers)
    out.append(exchange(last_raw))

for r in out:
    print(json.dumps(r))
