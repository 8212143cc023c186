#!/usr/bin/env bash
# Writes v1.db: a database as the first schema version left it, with a few rows in every table.
# The statements are frozen copies of that version; the upgrade test opens a copy of the result.
# Usage: make_v1_db.sh OUT.db   (needs the sqlite3 command-line shell)
set -euo pipefail
out=${1:-$(dirname "$0")/v1.db}
rm -f "$out"
sqlite3 "$out" <<'SQL'
PRAGMA foreign_keys = ON;
BEGIN;
CREATE TABLE zindle_version (version INTEGER);
INSERT INTO zindle_version (version) VALUES (1);
CREATE TABLE zindle_device (
  jid TEXT PRIMARY KEY,
  registration_id BIGINT NOT NULL CHECK ( registration_id >= 0 AND registration_id < 4294967296 ),
  noise_key bytea NOT NULL CHECK ( length(noise_key) = 32 ),
  identity_key bytea NOT NULL CHECK ( length(identity_key) = 32 ),
  signed_pre_key bytea NOT NULL CHECK ( length(signed_pre_key) = 32 ),
  signed_pre_key_id INTEGER NOT NULL CHECK ( signed_pre_key_id >= 0 AND signed_pre_key_id < 16777216 ),
  signed_pre_key_sig bytea NOT NULL CHECK ( length(signed_pre_key_sig) = 64 ),
  adv_key bytea NOT NULL,
  adv_details bytea NOT NULL,
  adv_account_sig bytea NOT NULL CHECK ( length(adv_account_sig) = 64 ),
  adv_device_sig bytea NOT NULL CHECK ( length(adv_device_sig) = 64 ),
  platform TEXT NOT NULL DEFAULT '',
  business_name TEXT NOT NULL DEFAULT '',
  push_name TEXT NOT NULL DEFAULT ''
);
CREATE TABLE zindle_identity_keys (
  our_jid TEXT, their_id TEXT, identity bytea NOT NULL CHECK ( length(identity) = 32 ),
  PRIMARY KEY (our_jid, their_id),
  FOREIGN KEY (our_jid) REFERENCES zindle_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE zindle_pre_keys (
  jid TEXT, key_id INTEGER CHECK ( key_id >= 0 AND key_id < 16777216 ),
  key bytea NOT NULL CHECK ( length(key) = 32 ), uploaded BOOLEAN NOT NULL,
  PRIMARY KEY (jid, key_id),
  FOREIGN KEY (jid) REFERENCES zindle_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE zindle_sessions (
  our_jid TEXT, their_id TEXT, session bytea,
  PRIMARY KEY (our_jid, their_id),
  FOREIGN KEY (our_jid) REFERENCES zindle_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE zindle_sender_keys (
  our_jid TEXT, chat_id TEXT, sender_id TEXT, sender_key bytea NOT NULL,
  PRIMARY KEY (our_jid, chat_id, sender_id),
  FOREIGN KEY (our_jid) REFERENCES zindle_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE zindle_app_state_sync_keys (
  jid TEXT, key_id bytea, key_data bytea NOT NULL, timestamp BIGINT NOT NULL, fingerprint bytea NOT NULL,
  PRIMARY KEY (jid, key_id),
  FOREIGN KEY (jid) REFERENCES zindle_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE zindle_app_state_version (
  jid TEXT, name TEXT, version BIGINT NOT NULL, hash bytea NOT NULL CHECK ( length(hash) = 128 ),
  PRIMARY KEY (jid, name),
  FOREIGN KEY (jid) REFERENCES zindle_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE zindle_app_state_mutation_macs (
  jid TEXT, name TEXT, version BIGINT,
  index_mac bytea CHECK ( length(index_mac) = 32 ), value_mac bytea NOT NULL CHECK ( length(value_mac) = 32 ),
  PRIMARY KEY (jid, name, version, index_mac),
  FOREIGN KEY (jid, name) REFERENCES zindle_app_state_version(jid, name) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE zindle_contacts (
  our_jid TEXT, their_jid TEXT, first_name TEXT, full_name TEXT, push_name TEXT, business_name TEXT,
  PRIMARY KEY (our_jid, their_jid),
  FOREIGN KEY (our_jid) REFERENCES zindle_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE zindle_chat_settings (
  our_jid TEXT, chat_jid TEXT, muted_until BIGINT NOT NULL DEFAULT 0,
  pinned BOOLEAN NOT NULL DEFAULT false, archived BOOLEAN NOT NULL DEFAULT false,
  PRIMARY KEY (our_jid, chat_jid),
  FOREIGN KEY (our_jid) REFERENCES zindle_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);

-- Device A has its main device's identity stored, so the second version can fill its signature key;
-- device B has none and keeps NULL there.
INSERT INTO zindle_device VALUES ('15550001111.0:7@s.whatsapp.net', 4000000000,
  randomblob(32), randomblob(32), randomblob(32), 1, randomblob(64),
  randomblob(32), X'0A0B0C', randomblob(64), randomblob(64), 'android', '', 'Ana');
INSERT INTO zindle_device VALUES ('15550002222.0:9@s.whatsapp.net', 77,
  randomblob(32), randomblob(32), randomblob(32), 1, randomblob(64),
  randomblob(32), X'0D0E', randomblob(64), randomblob(64), 'ios', 'Budi Shop', 'Budi');

INSERT INTO zindle_identity_keys VALUES
  ('15550001111.0:7@s.whatsapp.net', '15550001111:0', X'1111111111111111111111111111111111111111111111111111111111111111'),
  ('15550001111.0:7@s.whatsapp.net', '15550003333:2', X'3333333333333333333333333333333333333333333333333333333333333333'),
  ('15550002222.0:9@s.whatsapp.net', '15550001111:0', X'4444444444444444444444444444444444444444444444444444444444444444');
INSERT INTO zindle_sessions VALUES
  ('15550001111.0:7@s.whatsapp.net', '15550003333:2', X'C0FFEE'),
  ('15550001111.0:7@s.whatsapp.net', '15550003333:0', X'BEEF');
INSERT INTO zindle_pre_keys VALUES
  ('15550001111.0:7@s.whatsapp.net', 1, randomblob(32), true),
  ('15550001111.0:7@s.whatsapp.net', 2, randomblob(32), false),
  ('15550001111.0:7@s.whatsapp.net', 3, randomblob(32), false);
INSERT INTO zindle_sender_keys VALUES
  ('15550001111.0:7@s.whatsapp.net', '120363000000000001@g.us', '15550003333:2', X'5E5D');
INSERT INTO zindle_app_state_sync_keys VALUES
  ('15550001111.0:7@s.whatsapp.net', X'00000001', X'DA7A', 1700000000000, X'F1');
INSERT INTO zindle_app_state_version VALUES
  ('15550001111.0:7@s.whatsapp.net', 'regular', 5, zeroblob(128));
INSERT INTO zindle_app_state_mutation_macs VALUES
  ('15550001111.0:7@s.whatsapp.net', 'regular', 5, randomblob(32), randomblob(32)),
  ('15550001111.0:7@s.whatsapp.net', 'regular', 5, randomblob(32), randomblob(32));
INSERT INTO zindle_contacts VALUES
  ('15550001111.0:7@s.whatsapp.net', '15550003333@s.whatsapp.net', 'Citra', 'Citra Dewi', 'Cit', NULL),
  ('15550001111.0:7@s.whatsapp.net', '15550004444@s.whatsapp.net', NULL, NULL, 'Dodi', 'Dodi Motor');
INSERT INTO zindle_chat_settings VALUES
  ('15550001111.0:7@s.whatsapp.net', '15550003333@s.whatsapp.net', 1900000000, true, false);
COMMIT;
VACUUM;
SQL
