#!/usr/bin/env python3
"""Known answers for media_test.cpp, computed with python3-cryptography (an implementation of
HKDF, AES-CBC and HMAC independent of the client's), so the client's key expansion and blob
layout are checked against more than themselves. Prints C++ initialisers; paste them into the
test when a case is added."""
from cryptography.hazmat.primitives import hashes, hmac, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
import hashlib

MEDIA_KEY = bytes(range(32))
LABELS = ["WhatsApp Image Keys", "WhatsApp Video Keys", "WhatsApp Audio Keys", "WhatsApp Document Keys",
          "WhatsApp History Keys", "WhatsApp App State Keys", "WhatsApp Link Thumbnail Keys"]


def expand(label):
    return HKDF(algorithm=hashes.SHA256(), length=112, salt=None, info=label.encode()).derive(MEDIA_KEY)


def blob(label, plaintext):
    k = expand(label)
    iv, key, mac_key = k[:16], k[16:48], k[48:80]
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plaintext) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    ct = enc.update(padded) + enc.finalize()
    h = hmac.HMAC(mac_key, hashes.SHA256())
    h.update(iv + ct)
    return ct + h.finalize()[:10]


print("// HKDF expansions of bytes 0..31")
for label in LABELS:
    print(f'{{"{label}", "{expand(label).hex()}"}},')

print("// blobs: label, plaintext hex, blob hex, sha256(plain), sha256(blob)")
cases = [("WhatsApp Image Keys", b""),
         ("WhatsApp Image Keys", bytes(range(16))),
         ("WhatsApp Document Keys", b"QuillMate media vector: 47 bytes of plain text."),
         ("WhatsApp History Keys", bytes(range(15)))]
for label, pt in cases:
    b = blob(label, pt)
    print(f'{{"{label}", "{pt.hex()}", "{b.hex()}", "{hashlib.sha256(pt).hexdigest()}", "{hashlib.sha256(b).hexdigest()}"}},')
