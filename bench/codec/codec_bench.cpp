// Encode and decode throughput of the binary node codec on three realistic stanzas.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "zindle/binary/codec.h"
#include "zindle/types/jid.h"

namespace {

using zindle::Bytes;
using zindle::binary::AttrMap;
using zindle::binary::Node;
using zindle::binary::SharedBytes;
namespace types = zindle::types;

SharedBytes filler(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 131);
  return SharedBytes(std::move(b));
}

std::string phone(int i) { return std::to_string(6281200000000LL + i * 7919); }

// A group message fanned out to 256 devices, each with its own 200-byte ciphertext.
Node groupMessage() {
  std::vector<Node> to;
  for (int i = 0; i < 256; ++i) {
    Node enc("enc", AttrMap{{"v", "2"}, {"type", i % 3 == 0 ? "pkmsg" : "msg"}},
             filler(200, static_cast<std::uint8_t>(i)));
    to.emplace_back("to", AttrMap{{"jid", types::NewADJID(phone(i), 0, static_cast<std::uint8_t>(i % 5))}},
                    std::vector<Node>{std::move(enc)});
  }
  std::vector<Node> content;
  content.emplace_back("participants", AttrMap{}, std::move(to));
  content.emplace_back("enc", AttrMap{{"v", "2"}, {"type", "skmsg"}}, filler(180, 7));
  return Node("message",
              {{"id", "3EB0A1B2C3D4E5F60718"},
               {"to", types::NewJID("120363041234567890", types::GroupServer)},
               {"type", "text"},
               {"phash", "2:abcdEFGH"}},
              std::move(content));
}

// A device lookup answer for 500 users with three devices each.
Node usyncResult() {
  std::vector<Node> users;
  for (int i = 0; i < 500; ++i) {
    std::vector<Node> devices;
    devices.emplace_back("device", AttrMap{{"id", "0"}});
    devices.emplace_back("device", AttrMap{{"id", "1"}, {"key-index", "1"}});
    devices.emplace_back("device", AttrMap{{"id", "12"}, {"key-index", "4"}});
    std::vector<Node> lists;
    lists.emplace_back("device-list", AttrMap{}, std::move(devices));
    lists.emplace_back("key-index-list", AttrMap{{"ts", "1700000000"}},
                       filler(120, static_cast<std::uint8_t>(i)));
    std::vector<Node> user;
    user.emplace_back("devices", AttrMap{}, std::move(lists));
    users.emplace_back("user", AttrMap{{"jid", types::NewJID(phone(i), types::DefaultUserServer)}},
                       std::move(user));
  }
  std::vector<Node> list;
  list.emplace_back("list", AttrMap{}, std::move(users));
  std::vector<Node> usync;
  usync.emplace_back(
      "usync",
      AttrMap{
          {"sid", "mdN3x9fQ"}, {"index", "0"}, {"last", "true"}, {"mode", "query"}, {"context", "message"}},
      std::move(list));
  return Node("iq", {{"from", types::ServerJID}, {"id", "123.45-6"}, {"type", "result"}}, std::move(usync));
}

// A message whose content is one mebibyte of bytes.
Node bigMessage() {
  std::vector<Node> enc;
  enc.emplace_back("enc", AttrMap{{"v", "2"}, {"type", "msg"}, {"mediatype", "document"}},
                   filler(1 << 20, 3));
  return Node("message",
              {{"id", "3EB0A1B2C3D4E5F60718"},
               {"from", types::NewADJID(phone(1), 0, 2)},
               {"t", "1700000000"},
               {"type", "media"}},
              std::move(enc));
}

std::size_t countNodes(const Node& n) {
  std::size_t c = 1;
  for (const auto& child : n.GetChildren()) c += countNodes(child);
  return c;
}

long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Page faults per iteration are reported beside the rates because they can swamp them: once the
// freed tree sits at the top of the heap, glibc returns it to the kernel (its trim threshold starts
// at 128 KiB and rises only after a large mmapped block is freed), and the next iteration faults
// every page back in. Whether that happens depends on the heap's history. The decoder keeps the
// lists of a dropped tree for the next one (binary/list_pool.h), so decoding should show no faults
// here at all; any means the lists went back to malloc after all.
void setRates(benchmark::State& state, std::size_t bytes, std::size_t nodes, long loopFaults) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["nodes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * nodes), benchmark::Counter::kIsRate);
  state.counters["faults/iter"] =
      benchmark::Counter(static_cast<double>(loopFaults) / static_cast<double>(state.iterations()));
}

void encode(benchmark::State& state, Node (*make)()) {
  const Node node = make();
  const std::size_t nodes = countNodes(node);
  std::size_t bytes = 0;
  const long faults = minorFaults();
  for (auto _ : state) {
    auto out = zindle::binary::Marshal(node);
    if (!out) {
      state.SkipWithError("encoding failed");
      return;
    }
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  const long loopFaults = minorFaults() - faults;
  setRates(state, bytes, nodes, loopFaults);
}

void decode(benchmark::State& state, Node (*make)()) {
  const Node node = make();
  const std::size_t nodes = countNodes(node);
  auto frame = zindle::binary::Marshal(node);
  if (!frame) {
    state.SkipWithError("encoding failed");
    return;
  }
  const std::size_t bytes = frame->size();
  const SharedBytes input(std::move(*frame));
  const long faults = minorFaults();
  for (auto _ : state) {
    auto body = zindle::binary::Unpack(input);
    auto got = body ? zindle::binary::Unmarshal(*body) : zindle::Result<Node>(body.error());
    if (!got) {
      state.SkipWithError("decoding failed");
      return;
    }
    benchmark::DoNotOptimize(got->Tag.data());
  }
  const long loopFaults = minorFaults() - faults;
  // The byte-heavy node must come out as a window into the frame, not a copy.
  auto check = zindle::binary::Unmarshal(*zindle::binary::Unpack(input));
  if (make == bigMessage) {
    const auto* content = check->GetChildren()[0].ContentBytes();
    if (content == nullptr || !content->SharesBufferWith(input)) {
      state.SkipWithError("decoded content was copied");
    }
  }
  setRates(state, bytes, nodes, loopFaults);
}

BENCHMARK_CAPTURE(encode, group_message_256, groupMessage);
BENCHMARK_CAPTURE(decode, group_message_256, groupMessage);
BENCHMARK_CAPTURE(encode, usync_500x3, usyncResult);
BENCHMARK_CAPTURE(decode, usync_500x3, usyncResult);
BENCHMARK_CAPTURE(encode, message_1MiB, bigMessage);
BENCHMARK_CAPTURE(decode, message_1MiB, bigMessage);

}  // namespace
