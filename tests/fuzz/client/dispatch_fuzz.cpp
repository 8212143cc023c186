#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zindle/binary/codec.h"
#include "zindle/client.h"

// A sequence of decrypted frames into the dispatch of a client with no connection: each frame
// goes through decoding, the response waiters and the handler table (login answers, stream
// errors, offline notices, server queries), whatever it holds. Input: frames, each preceded by a
// two-byte big-endian length; a first byte of 0xFF turns the rest into one node list encoded
// properly, so that handlers see well-formed nodes with hostile attributes; a first byte of 0xFE
// makes the rest a pairing request and a pairing success from the server, whose identity
// container (and references) are the input bytes.
namespace {

using namespace zindle;
using namespace std::chrono_literals;

std::unique_ptr<Client>& client() {
  static std::unique_ptr<Client> cli = [] {
    auto device = std::make_shared<store::Device>();
    device->NoiseKey = keys::NewKeyPair();
    device->IdentityKey = keys::NewKeyPair();
    device->SignedPreKey = device->IdentityKey.CreateSignedPreKey(1);
    device->SetID(types::NewADJID("123", 0, 7));
    ClientOptions o;
    // A reconnect that handlers may ask for is refused at once instead of dialling out.
    o.socket.url = "ws://127.0.0.1:1/ws/chat";
    o.proxy = socket::NoProxy();
    auto c = NewClient(device, nullptr, o);
    c->SetAutoReconnect(false);
    return c;
  }();
  return cli;
}

Status feed(Bytes frame) {
  auto core = client()->Core();
  return client()->Io().RunAndWait(
      [core, frame = std::move(frame)]() mutable -> Task<Status> {
        co_await core->handleFrame(std::move(frame));
        co_return Ok();
      },
      10s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Bytes> frames;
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
  for (auto& f : frames) {
    if (!feed(std::move(f))) std::abort();  // the client's thread stopped answering
  }
  // Without a connection the client can never claim one, whatever it was told.
  if (client()->IsConnected()) std::abort();
  return 0;
}
