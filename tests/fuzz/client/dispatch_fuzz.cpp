#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "memory_store.h"
#include "zindle/binary/codec.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/client/client.h"
#include "zindle/client/parts.h"

// A sequence of decrypted frames into the dispatch of a client with no connection: each frame
// goes through decoding, the response waiters and the handler table (login answers, stream
// errors, offline notices, server queries), whatever it holds. Input: frames, each preceded by a
// two-byte big-endian length; a first byte of 0xFF turns the rest into one node list encoded
// properly, so that handlers see well-formed nodes with hostile attributes; a first byte of 0xFE
// makes the rest a pairing request and a pairing success from the server, whose identity
// container (and references) are the input bytes. A first byte of 0xFD makes the rest "message",
// "receipt", "notification", "presence", "chatstate" and "call" stanzas shaped like the service's
// (senders, types and children from tables; ciphertexts, keys and values from the input), so that
// decryption, retry receipts, notifications and receipt parsing see hostile data behind plausible
// headers; 0xFC hands the rest to the client as the
// plaintext of a message that decrypted, from a peer, a group member or an own device.
// The client is built once, but what an input may change is reset around it: each input gets a
// device and stores of its own, its frames are handed over in one go, and it ends only when the
// nodes are handled and what their handlers started in the background has run its course. No
// work of one input then runs during the next (adding coverage, allocations and time to it), and
// what an input stored goes with it.
namespace {

using namespace zindle;
using namespace std::chrono_literals;

// The tag of the node fed after an input's frames: its handler runs once every node queued
// before it has been handled.
constexpr const char* kDrainedTag = "fuzz:drained";

std::shared_ptr<store::Device> freshDevice() {
  // Key generation is by far the costliest part of a new device; every input's device has the
  // same keys.
  static const keys::KeyPair noise = keys::NewKeyPair();
  static const keys::KeyPair identity = keys::NewKeyPair();
  static const keys::PreKey signedPreKey = identity.CreateSignedPreKey(1);
  auto device = std::make_shared<store::Device>();
  device->Container = std::make_shared<store::memory::MemoryContainer>();
  device->NoiseKey = noise;
  device->IdentityKey = identity;
  device->SignedPreKey = signedPreKey;
  device->RegistrationID = 4242;
  device->SetID(types::NewADJID("123", 0, 7));
  if (!device->Save()) std::abort();  // attaches the in-memory stores
  return device;
}

class Harness {
 public:
  Harness() {
    ClientOptions o;
    // A reconnect that handlers may ask for is refused at once instead of dialling out.
    o.socket.url = "ws://127.0.0.1:1/ws/chat";
    o.proxy = socket::NoProxy();
    // Time stands still: what an input does cannot depend on how long the ones before it took.
    o.clock = std::make_shared<ManualClock>(std::chrono::system_clock::time_point(1700000000s));
    client_ = NewClient(freshDevice(), nullptr, o);
    client_->SetAutoReconnect(false);
    parts_ = ClientInternals::Of(*client_);
    parts_.core->setNodeHandler(kDrainedTag, [drained = drained_](binary::Node) -> Task<void> {
      (*drained)->Cancel();
      co_return;
    });
  }

  Client& client() { return *client_; }
  const ClientParts& parts() const { return parts_; }

  // Plays an input on the client's thread as the connection's receive loop hands over frames:
  // `first` (when given), then each frame in order. Fails when the client's thread stops
  // answering.
  Status play(std::vector<Bytes> frames, std::function<void()> first = {}) {
    auto marker = binary::Marshal(binary::Node(kDrainedTag));
    if (!marker) std::abort();
    frames.push_back(std::move(*marker));
    auto input = [core = parts_.core, sender = parts_.sender, drained = drained_, frames = std::move(frames),
                  first = std::move(first)]() mutable -> Task<Status> {
      *drained = std::make_shared<CancelToken>(core->Executor());
      if (!co_await core->SetStore(freshDevice())) std::abort();
      // Messages "sent" earlier, so that retry receipts for them are answered (with the
      // receipt's keys when it has them) instead of stopping at the lookup.
      auto sent = std::make_shared<proto::Message>();
      sent->set_conversation("halo");
      for (const char* chat : {"6281111@s.whatsapp.net", "120363000000000001@g.us", "123@s.whatsapp.net"})
        sender->addRecentMessage(*types::ParseJID(chat), "3EB0AAAAAAAAAAAAAAAA", sent);
      if (first) first();
      for (auto& f : frames) co_await core->handleFrame(std::move(f));
      co_await (*drained)->Wait();
      // Background tasks of the last handlers: each needs a few turns of the loop, and some an
      // event delivered, before it ends.
      auto ex = co_await asio::this_coro::executor;
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 16; ++i) co_await asio::post(ex, asio::use_awaitable);
        co_await core->dispatchEventAndWait(std::make_shared<events::OfflineSyncCompleted>());
      }
      // The input's device and all it stored go now, not when the next input replaces them.
      static const auto idle = std::make_shared<store::Device>();
      if (!co_await core->SetStore(idle)) std::abort();
      frames = {};
      first = nullptr;
      co_return Ok();
    };
    if (auto st = client_->Io().RunAndWait(std::move(input), 10s); !st) return st;
    // The coroutine above is freed on the client's thread just after it answered: waiting for
    // one more turn there keeps that inside this input too.
    return client_->Io().RunAndWait([]() -> Task<Status> { co_return Ok(); }, 10s);
  }

 private:
  // Declared first so that it goes last: what the client's thread created must not outlive it.
  std::unique_ptr<Client> client_;
  ClientParts parts_;
  // Replaced for each input; cancelled by the handler of the node that follows its frames.
  std::shared_ptr<CancelTokenPtr> drained_ = std::make_shared<CancelTokenPtr>();
};

// Reads input bytes in order; zeros once they run out.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool More() const { return pos_ < size_; }
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  template <std::size_t N>
  const char* Pick(const char* const (&table)[N]) {
    return table[Byte() % N];
  }
  // An address from the table as the decoder hands it over: a JID where the text is one, the
  // text itself where it is not.
  template <std::size_t N>
  binary::AttrValue PickJID(const char* const (&table)[N]) {
    const char* text = Pick(table);
    if (auto jid = types::ParseJID(text)) return binary::AttrValue(*jid);
    return binary::AttrValue(std::string(text));
  }
  binary::SharedBytes Bytes() {
    std::size_t n = std::min<std::size_t>(Byte(), size_ - pos_);
    auto out = binary::SharedBytes::Copy(ByteView(data_ + pos_, n));
    pos_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

constexpr const char* kJIDs[] = {"6281111@s.whatsapp.net",
                                 "6281111:3@s.whatsapp.net",
                                 "120363000000000001@g.us",
                                 "status@broadcast",
                                 "123:7@s.whatsapp.net",
                                 "123@s.whatsapp.net",
                                 "123:2@s.whatsapp.net",
                                 "s.whatsapp.net",
                                 "555@lid",
                                 "@",
                                 "6281111:x@s.whatsapp.net"};
constexpr const char* kEncTypes[] = {"pkmsg", "msg", "skmsg", "frskmsg", "", "plaintext"};
constexpr const char* kReceiptTypes[] = {"",       "retry",    "read",      "read-self",    "played",
                                         "sender", "inactive", "hist_sync", "server-error", "peer_msg"};
constexpr const char* kIDs[] = {"3EB0AAAAAAAAAAAAAAAA", "3EB0BBBBBBBBBBBBBBBB", "", "x"};
constexpr const char* kNumbers[] = {"0", "1", "2", "5", "-1", "99999999999", "abc", "1700000000"};

binary::Node messageStanza(Reader& in) {
  const auto flags = in.Byte();
  binary::AttrMap attrs{{"from", in.PickJID(kJIDs)},
                        {"id", in.Pick(kIDs)},
                        {"t", in.Pick(kNumbers)},
                        {"type", flags & 1 ? "media" : "text"}};
  if (flags & 2) attrs["participant"] = in.PickJID(kJIDs);
  if (flags & 4) attrs["recipient"] = in.PickJID(kJIDs);
  if (flags & 8) attrs["notify"] = "Budi";
  if (flags & 16) attrs["category"] = "peer";
  std::vector<binary::Node> children;
  for (int i = in.Byte() % 4; i > 0; --i) {
    switch (in.Byte() % 4) {
      case 0:
      case 1:
        children.emplace_back(
            "enc", binary::AttrMap{{"type", in.Pick(kEncTypes)}, {"v", "2"}, {"count", in.Pick(kNumbers)}},
            in.Bytes());
        break;
      case 2:
        children.emplace_back("unavailable", binary::AttrMap{});
        break;
      default:
        children.emplace_back("verified_name", binary::AttrMap{}, in.Bytes());
    }
  }
  return binary::Node("message", std::move(attrs), std::move(children));
}

binary::Node receiptStanza(Reader& in) {
  const auto flags = in.Byte();
  binary::AttrMap attrs{{"from", in.PickJID(kJIDs)}, {"id", in.Pick(kIDs)}, {"t", in.Pick(kNumbers)}};
  if (flags & 1) attrs["type"] = in.Pick(kReceiptTypes);
  if (flags & 2) attrs["participant"] = in.PickJID(kJIDs);
  if (flags & 4) attrs["recipient"] = in.PickJID(kJIDs);
  std::vector<binary::Node> children;
  if (flags & 8) {
    children.emplace_back(
        "retry",
        binary::AttrMap{
            {"count", in.Pick(kNumbers)}, {"id", in.Pick(kIDs)}, {"t", in.Pick(kNumbers)}, {"v", "1"}});
    children.emplace_back("registration", binary::AttrMap{}, in.Bytes());
  }
  if (flags & 16) {
    std::vector<binary::Node> keys;
    keys.emplace_back("type", binary::AttrMap{}, in.Bytes());
    keys.emplace_back("identity", binary::AttrMap{}, in.Bytes());
    keys.emplace_back(
        "key", binary::AttrMap{},
        std::vector<binary::Node>{binary::Node("id", {}, in.Bytes()), binary::Node("value", {}, in.Bytes())});
    keys.emplace_back(
        "skey", binary::AttrMap{},
        std::vector<binary::Node>{binary::Node("id", {}, in.Bytes()), binary::Node("value", {}, in.Bytes()),
                                  binary::Node("signature", {}, in.Bytes())});
    children.emplace_back("keys", binary::AttrMap{}, std::move(keys));
  }
  if (flags & 32) {
    std::vector<binary::Node> items;
    for (int i = in.Byte() % 3; i > 0; --i)
      items.emplace_back("item", binary::AttrMap{{"id", in.Pick(kIDs)}});
    children.emplace_back("list", binary::AttrMap{}, std::move(items));
  }
  return binary::Node("receipt", std::move(attrs), std::move(children));
}

constexpr const char* kNotificationTypes[] = {"encrypt", "server_sync", "account_sync",  "devices", "w:gp2",
                                              "picture", "mediaretry",  "privacy_token", "unknown", ""};
constexpr const char* kChildTags[] = {"count",   "identity", "collection", "devices", "device",     "picture",
                                      "privacy", "category", "add",        "remove",  "create",     "group",
                                      "set",     "delete",   "tokens",     "token",   "participant"};
constexpr const char* kAttrKeys[] = {"value",       "jid",     "name", "version", "dhash",
                                     "device_hash", "id",      "t",    "type",    "author",
                                     "creation",    "subject", "s_t",  "reason"};

// Children two levels deep, tags and attributes from the tables, values from the input.
std::vector<binary::Node> children(Reader& in, int depth) {
  std::vector<binary::Node> out;
  for (int i = in.Byte() % 4; i > 0; --i) {
    binary::Node n(in.Pick(kChildTags));
    for (int a = in.Byte() % 4; a > 0; --a) {
      const char* key = in.Pick(kAttrKeys);
      n.Attrs[key] = in.Byte() & 1 ? in.PickJID(kJIDs) : binary::AttrValue(std::string(in.Pick(kNumbers)));
    }
    if (depth > 0 && (in.Byte() & 1)) {
      n.Content = children(in, depth - 1);
    } else if (in.Byte() & 1) {
      n.Content = in.Bytes();
    }
    out.push_back(std::move(n));
  }
  return out;
}

binary::Node notificationStanza(Reader& in) {
  binary::AttrMap attrs{{"from", in.PickJID(kJIDs)}, {"id", in.Pick(kIDs)}, {"t", in.Pick(kNumbers)}};
  if (const char* type = in.Pick(kNotificationTypes); *type != 0) attrs["type"] = type;
  if (in.Byte() & 1) attrs["participant"] = in.PickJID(kJIDs);
  return binary::Node("notification", std::move(attrs), children(in, 2));
}

// "presence", "chatstate" and "call" nodes.
binary::Node presenceStanza(Reader& in) {
  constexpr const char* tags[] = {"presence", "chatstate", "call"};
  constexpr const char* kinds[] = {"unavailable", "composing",    "paused",       "offer", "accept",
                                   "terminate",   "offer_notice", "relaylatency", "deny"};
  binary::AttrMap attrs{{"from", in.PickJID(kJIDs)}, {"id", in.Pick(kIDs)}, {"t", in.Pick(kNumbers)}};
  if (in.Byte() & 1) attrs["type"] = in.Pick(kinds);
  if (in.Byte() & 1) attrs["last"] = in.Byte() & 1 ? "deny" : in.Pick(kNumbers);
  if (in.Byte() & 1) attrs["participant"] = in.PickJID(kJIDs);
  std::vector<binary::Node> kids;
  for (int i = in.Byte() % 3; i > 0; --i) {
    kids.emplace_back(in.Pick(kinds), binary::AttrMap{{"call-creator", in.PickJID(kJIDs)},
                                                      {"call-id", in.Pick(kIDs)},
                                                      {"reason", in.Pick(kNumbers)}});
  }
  return binary::Node(in.Pick(tags), std::move(attrs), std::move(kids));
}

// A decrypted message from the sender the first byte picks, as the "message" handler passes it
// on; nothing when the bytes are no message.
std::function<void()> plaintext(Harness& h, Reader& in) {
  auto receiver = h.parts().receiver;
  binary::AttrMap attrs{{"from", in.PickJID(kJIDs)}, {"id", "3EB0CCCCCCCCCCCCCCCC"}, {"t", "1700000000"}};
  if (in.Byte() & 1) attrs["participant"] = in.PickJID(kJIDs);
  auto msg = std::make_shared<proto::Message>();
  std::vector<std::uint8_t> rest;
  while (in.More()) rest.push_back(in.Byte());
  if (!msg->ParseFromArray(rest.data(), static_cast<int>(rest.size()))) return {};
  // Parsed on the client's thread, once the input's device (whose ID tells own messages from
  // others') is in place.
  return [receiver, node = binary::Node("message", std::move(attrs)), msg]() mutable {
    auto info = receiver->parseMessageInfo(node);
    if (info) receiver->handleDecryptedMessage(*info, std::move(msg));
  };
}

}  // namespace

// The client keeps small bounded caches from one input to the next (recent messages, delivered
// IDs, the decoder's shelves of lists, the loop's recycled frames), so an input may end with a
// few more allocations than it began with. libFuzzer takes every such input for a possible leak
// and runs it again under a full leak scan, which cost several times the input itself. Leaks
// are still reported: whatever is unreachable when the process ends. Given on the command line,
// -detect_leaks wins.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  if (std::none_of(args.begin(), args.end(),
                   [](const char* a) { return std::string_view(a).starts_with("-detect_leaks="); })) {
    static char noPerInputLeakScan[] = "-detect_leaks=0";
    args.insert(args.begin() + (args.empty() ? 0 : 1), noPerInputLeakScan);
  }
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
  return 0;
}

// Freed memory waits in quarantine before it is handed out again, so that a late use of it is
// caught. An input frees a few megabytes at most; 256 MB (the default) of it made every new
// allocation touch fresh pages, which cost more than the input's own work, and 32 MB still
// spans many inputs.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness& h = *new Harness();
  std::vector<Bytes> frames;
  std::function<void()> first;
  if (size > 0 && data[0] == 0xFE) {
    auto rest = binary::SharedBytes::Copy(ByteView(data + 1, size - 1));
    binary::AttrMap from{{"from", types::ServerJID}, {"id", "1"}, {"type", "set"}};
    binary::Node refs(
        "iq", from,
        std::vector<binary::Node>{binary::Node(
            "pair-device", {},
            std::vector<binary::Node>{binary::Node("ref", {}, rest), binary::Node("x", {}, rest)})});
    binary::Node success(
        "iq", from,
        std::vector<binary::Node>{binary::Node(
            "pair-success", {},
            std::vector<binary::Node>{binary::Node("device-identity", {}, rest),
                                      binary::Node("device", {{"jid", types::NewADJID("1", 0, 3)}}),
                                      binary::Node("platform", {{"name", "x"}})})});
    for (const auto& n : {refs, success}) {
      if (auto m = binary::Marshal(n)) frames.push_back(std::move(*m));
    }
  } else if (size > 0 && data[0] == 0xFD) {
    Reader in(data + 1, size - 1);
    while (in.More()) {
      binary::Node n;
      switch (in.Byte() % 4) {
        case 0:
          n = messageStanza(in);
          break;
        case 1:
          n = receiptStanza(in);
          break;
        case 2:
          n = notificationStanza(in);
          break;
        default:
          n = presenceStanza(in);
      }
      if (auto m = binary::Marshal(n)) frames.push_back(std::move(*m));
    }
  } else if (size > 0 && data[0] == 0xFC) {
    Reader in(data + 1, size - 1);
    first = plaintext(h, in);
  } else if (size > 0 && data[0] == 0xFF) {
    // Tags and attribute strings taken from the input, so handlers see every combination.
    std::vector<binary::Node> nodes;
    static const char* tags[] = {"success", "failure", "stream:error", "ib", "iq", "ack", "xmlstreamend"};
    static const char* keys[] = {"reason", "code", "expire", "id", "type", "from", "count", "t"};
    for (std::size_t i = 1; i + 3 <= size; i += 3) {
      binary::Node n(tags[data[i] % 7]);
      n.Attrs[keys[data[i + 1] % 8]] = std::to_string(static_cast<int>(data[i + 2]) - 100);
      if (data[i + 1] & 0x80) {
        n.Content = std::vector<binary::Node>{
            binary::Node(data[i + 2] & 1 ? "conflict" : "offline_preview",
                         {{"type", data[i + 2] & 2 ? "replaced" : "device_removed"}, {"count", "7"}})};
      }
      auto m = binary::Marshal(n);
      if (m) frames.push_back(std::move(*m));
    }
  } else {
    std::size_t i = 0;
    while (i + 2 <= size) {
      std::size_t len = (std::size_t{data[i]} << 8) | data[i + 1];
      i += 2;
      len = std::min(len, size - i);
      frames.emplace_back(data + i, data + i + len);
      i += len;
    }
  }
  if (!h.play(std::move(frames), std::move(first))) std::abort();
  // Without a connection the client can never claim one, whatever it was told.
  if (h.client().IsConnected()) std::abort();
  return 0;
}
