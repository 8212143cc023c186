#pragma once

#include "zindle/signal/protocol.h"
#include "zindle/signal/store.h"

namespace zindle::signal {

class GroupSessionBuilder {
 public:
  explicit GroupSessionBuilder(SenderKeyStore& store) : store_(store) {}

  // The distribution message of our own sender key for `name`, creating the key first if needed.
  Result<Bytes> Create(const SenderKeyName& name);
  // Stores a peer's sender key from its distribution message.
  Status Process(const SenderKeyName& name, ByteView distributionMessage);

 private:
  SenderKeyStore& store_;
};

class GroupCipher {
 public:
  GroupCipher(SenderKeyStore& store, SenderKeyName name) : store_(store), name_(std::move(name)) {}

  // A signed sender-key message ("skmsg"). ErrNoSenderKey when we have no key of our own.
  Result<Bytes> Encrypt(ByteView plaintext);
  // ErrNoSenderKey when no key for the message's sender and id is stored; nothing is stored
  // unless the message verifies and decrypts.
  Result<Bytes> Decrypt(ByteView serialized);

 private:
  SenderKeyStore& store_;
  SenderKeyName name_;
};

}  // namespace zindle::signal
