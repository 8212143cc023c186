#!/usr/bin/env python3
"""Reads raw e-mails (one file each) with Python's own MIME parser and prints what a mail client would show,
as a JSON list: decoded headers, and per part its type, names and decoded bytes (hex)."""
import email
import email.policy
import json
import sys


def read(path: str) -> dict:
    raw = open(path, "rb").read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    sender = msg["From"]
    out = {
        "from_name": sender.addresses[0].display_name if sender and sender.addresses else None,
        "from_addr": sender.addresses[0].addr_spec if sender and sender.addresses else None,
        "to": str(msg["To"]),
        "subject": str(msg["Subject"]),
        "content_type": msg.get_content_type(),
        "defects": [type(d).__name__ for d in msg.defects],
        "parts": [],
    }
    for part in msg.walk():
        if part.is_multipart():
            continue
        out["defects"] += [type(d).__name__ for d in part.defects]
        out["parts"].append({
            "content_type": part.get_content_type(),
            "name": part.get_param("name"),
            "filename": part.get_filename(),
            "data": part.get_payload(decode=True).hex(),
        })
    return out


def main() -> None:
    json.dump([read(path) for path in sys.argv[1:]], sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
