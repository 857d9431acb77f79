#!/usr/bin/env python3
"""Reads keyring slots, escrow cells and recovery bundles from the published byte layouts
alone (python3-cryptography), as a check on the C++ writer. Prints what it opened as JSON."""
import base64
import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

HEADER = 64
SLOT = 572
SLOTS = 16


def hkdf(ikm, salt, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def load_keyring(path):
    data = open(path, "rb").read()
    magic, version, count, bitmap, suite = struct.unpack_from("<4sIHHI", data, 0)
    assert magic == b"KZKR" and version == 5 and count == SLOTS, (magic, version, count)
    assert len(data) == 156416, len(data)
    assert data[20:64] == bytes(44)
    return data, bitmap


def read_plaintext(plain):
    (length,) = struct.unpack_from("<I", plain, 0)
    assert len(plain) == 512 and length <= 508
    assert plain[4 + length:] == bytes(512 - 4 - length), "padding must be zero"
    return json.loads(plain[4:4 + length])


def open_slot(path, index, password, iterations):
    data, bitmap = load_keyring(path)
    off = HEADER + index * SLOT
    salt, nonce, ct = data[off:off + 32], data[off + 32:off + 44], data[off + 44:off + SLOT]
    # The password as a NUL-terminated string is the HMAC key.
    key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt,
                     iterations=iterations).derive(password.encode() + b"\0")
    payload = read_plaintext(AESGCM(key).decrypt(nonce, ct, None))
    ident = data[HEADER + SLOTS * SLOT + index * 16:][:16]
    assert ident == hashlib.sha256(payload["vault_id"].encode()).digest()[:16], "slot identity"
    return {"claimed": bool(bitmap >> index & 1), "payload": payload}


def open_cell(path, row, col, vault_key_b64):
    data, _ = load_keyring(path)
    vault_key = base64.b64decode(vault_key_b64)
    priv_raw = hkdf(vault_key, b"e2e-vault-multi/escrow/static-key/v1", b"x25519", 32)
    priv = X25519PrivateKey.from_private_bytes(priv_raw)
    pub = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    keys_off = HEADER + SLOTS * SLOT + SLOTS * 16
    assert data[keys_off + row * 32:][:32] == pub, "escrow public key of the reader slot"
    cell_off = keys_off + SLOTS * 32 + (row * SLOTS + col) * 572
    cell = data[cell_off:cell_off + 572]
    eph = cell[:32]
    shared = priv.exchange(X25519PublicKey.from_public_bytes(eph))
    salt = eph + pub
    key = hkdf(shared, salt, b"e2e-vault-multi/escrow/cell-key/v1", 32)
    nonce = hkdf(shared, salt, b"e2e-vault-multi/escrow/cell-nonce/v1", 12)
    assert nonce == cell[32:44]
    return read_plaintext(AESGCM(key).decrypt(nonce, cell[44:], None))


CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def decode_code(code):
    symbols = [c for c in code.upper() if c not in "- \t\r\n"]
    assert len(symbols) == 52
    bits = "".join(format(CROCKFORD.index(c), "05b") for c in symbols)
    assert bits[256:] == "0000"
    return int(bits[:256], 2).to_bytes(32, "big")


def envelope(path, magic):
    data = open(path, "rb").read()
    got, version, length = struct.unpack_from("<4sII", data, 0)
    assert got == magic and version == 1 and len(data) == 12 + length
    return json.loads(data[12:])


def open_bundle(data_path, code, key_path=None):
    data = envelope(data_path, b"KZRD")
    master = decode_code(code)
    if key_path:
        key = envelope(key_path, b"KZRK")
        assert key["key_id"] == data["key_id"]
        assert base64.b64decode(key["master_key_base64"]) == master
    sealed = base64.b64decode(data["sealed_entries_base64"])
    entries = json.loads(AESGCM(master).decrypt(sealed[:12], sealed[12:], None))
    assert len(entries) == data["vault_count"]
    return {"data": data, "entries": entries}


def main(argv):
    mode = argv[1]
    if mode == "slot":
        out = open_slot(argv[2], int(argv[3]), argv[4], int(argv[5]))
    elif mode == "cell":
        out = open_cell(argv[2], int(argv[3]), int(argv[4]), argv[5])
    elif mode == "bundle":
        out = open_bundle(argv[2], argv[3], argv[4] if len(argv) > 4 else None)
    else:
        raise SystemExit("unknown mode " + mode)
    print(json.dumps(out, sort_keys=True))


if __name__ == "__main__":
    main(sys.argv)
