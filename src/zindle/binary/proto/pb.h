#pragma once

#include <google/protobuf/message_lite.h>

#include <climits>
#include <string>

#include "zindle/base/bytes.h"
#include "zindle/base/error.h"

// Encoding and decoding of the protocol's protobuf messages as the rest of the library wants
// them: bytes in and out, failures as values.
namespace zindle::proto {

inline const Error ErrProtoParse{"proto: cannot parse invalid wire-format data"};

inline Result<Bytes> Marshal(const google::protobuf::MessageLite& msg) {
  std::string out;
  if (!msg.SerializeToString(&out)) return Error("proto: required fields not set in " + msg.GetTypeName());
  return Bytes(out.begin(), out.end());
}

template <class M>
Status Unmarshal(ByteView data, M& msg) {
  if (data.size() > static_cast<std::size_t>(INT_MAX) ||
      !msg.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return ErrProtoParse;
  }
  return Ok();
}

}  // namespace zindle::proto
