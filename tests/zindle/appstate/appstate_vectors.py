#!/usr/bin/env python3
"""Known answers for appstate_test.cpp, computed with python3-cryptography (HKDF, HMAC and AES-CBC
independent of the client's) and a hand-written protobuf encoder, so the app-state key expansion,
LTHash, MACs and record layout are checked against more than themselves. Prints C++ initialisers;
paste them into the test when a case is added."""
import json

from cryptography.hazmat.primitives import hashes, hmac, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

KEY_ID = bytes.fromhex("000000000a0b")
KEY_DATA = bytes(range(100, 132))
NAME = b"critical_unblock_low"


def hkdf(data, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=None, info=info).derive(data)


def mac(algo, key, *parts):
    h = hmac.HMAC(key, algo)
    for p in parts:
        h.update(p)
    return h.finalize()


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(num, wire, payload):
    key = varint((num << 3) | wire)
    if wire == 0:
        return key + varint(payload)
    return key + varint(len(payload)) + payload


def lthash(items_add, items_sub=(), base=bytes(128)):
    lanes = [int.from_bytes(base[i:i + 2], "little") for i in range(0, 128, 2)]
    for sign, items in ((-1, items_sub), (1, items_add)):
        for item in items:
            e = hkdf(item, b"WhatsApp Patch Integrity", 128)
            for i in range(64):
                lanes[i] = (lanes[i] + sign * int.from_bytes(e[2 * i:2 * i + 2], "little")) % 65536
    return b"".join(l.to_bytes(2, "little") for l in lanes)


def be8(n):
    return n.to_bytes(8, "big")


keys = hkdf(KEY_DATA, b"WhatsApp Mutation Keys", 160)
k_index, k_enc, k_value, k_snap, k_patch = (keys[i * 32:(i + 1) * 32] for i in range(5))


def record(index, value, iv, op):
    index_json = json.dumps(index, separators=(",", ":")).encode()
    data = field(1, 2, index_json) + field(2, 2, value) + field(3, 2, b"\x00\x01") + field(4, 0, 2)
    padder = padding.PKCS7(128).padder()
    enc = Cipher(algorithms.AES(k_enc), modes.CBC(iv)).encryptor()
    ct = enc.update(padder.update(data) + padder.finalize()) + enc.finalize()
    content = iv + ct
    value_mac = mac(hashes.SHA512(), k_value, bytes([op + 1]), KEY_ID, content, be8(len(KEY_ID) + 1))[:32]
    index_mac = mac(hashes.SHA256(), k_index, index_json)
    return index_mac, content + value_mac, value_mac


def contact_value(ts, full, first):
    return field(1, 0, ts) + field(3, 2, field(1, 2, full.encode()) + field(2, 2, first.encode()))


def cpp(name, b):
    return 'const Bytes {} = hex("{}");'.format(name, b.hex())


print(cpp("kIndexKey", k_index))
print(cpp("kPatchMACKey", k_patch))
r1 = record(["contact", "6281111@s.whatsapp.net"], contact_value(1700000000123, "Ani Lestari", "Ani"),
            bytes(range(16)), 0)
r2 = record(["contact", "6282222@s.whatsapp.net"], contact_value(1700000000456, "Budi Santoso", "Budi"),
            bytes(range(16, 32)), 0)
for n, (im, blob, _) in (("1", r1), ("2", r2)):
    print(cpp("kIndexMAC" + n, im))
    print(cpp("kValueBlob" + n, blob))
h = lthash([r1[2], r2[2]])
print(cpp("kHashAfterBoth", h))
print(cpp("kSnapshotMACv3", mac(hashes.SHA256(), k_snap, h, be8(3), NAME)))
print(cpp("kEmptySnapshotMACv1", mac(hashes.SHA256(), k_snap, bytes(128), be8(1), NAME)))
# Patch v4: sets contact 1 again (r3 replaces r1's value) and removes contact 2.
r3 = record(["contact", "6281111@s.whatsapp.net"], contact_value(1700000000789, "Ani L.", "Ani"),
            bytes(range(32, 48)), 0)
r4 = record(["contact", "6282222@s.whatsapp.net"], contact_value(1700000000999, "", ""), bytes(range(48, 64)), 1)
print(cpp("kValueBlob3", r3[1]))
print(cpp("kValueBlob4", r4[1]))
h4 = lthash([r3[2]], [r1[2], r2[2]], h)
snap4 = mac(hashes.SHA256(), k_snap, h4, be8(4), NAME)
print(cpp("kHashV4", h4))
print(cpp("kSnapshotMACv4", snap4))
print(cpp("kPatchMACv4", mac(hashes.SHA256(), k_patch, snap4, r3[2], r4[2], be8(4), NAME)))
# Patch v1 on a collection never synced: removes contact 2, which was never set (hash stays zero).
print(cpp("kRemoveOnlyPatchMACv1", mac(hashes.SHA256(), k_patch, mac(hashes.SHA256(), k_snap, bytes(128), be8(1), NAME),
                                       r4[2], be8(1), NAME)))
# Patch v1 on a collection never synced: sets contact 1 twice (r1 then r3); only r3 counts.
h_twice = lthash([r1[2], r3[2]], [r1[2]])
snap_twice = mac(hashes.SHA256(), k_snap, h_twice, be8(1), NAME)
print(cpp("kSnapshotMACTwice", snap_twice))
print(cpp("kPatchMACTwice", mac(hashes.SHA256(), k_patch, snap_twice, r1[2], r3[2], be8(1), NAME)))
print(cpp("kHashTwice", h_twice))
