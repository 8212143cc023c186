// Receiving through a logged-in client against the loopback fake service: how fast incoming
// direct and group messages are decrypted and handed to an event handler, beside the raw
// decryption of our Signal library on the same kind of messages in this binary, and how fast a
// backlog of queued messages is drained into a SQLite store.
//
// The messages are written by the fake's peers (libsignal-protocol-c) before the clock starts.
// A timed batch is pushed by the fake's own thread while the client reads, so the figure is the
// wall time from the first push until the handler has seen the last message: decoding,
// decryption, the store, the acknowledgement and delivery receipt of every stanza and the event
// dispatch. The dispatch_* runs hand the same kind of stanzas to the client's dispatch directly,
// leaving out the transport (and the fake's share of the two cores). items_per_second is the
// rate; compare it with the raw_* rates of the same run.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory_store.h"
#include "whatsapp/keyserver.h"
#include "whatsapp/linked_device.h"
#include "whatsapp/peers.h"
#include "whatsapp/service.h"
#include "zindle/binary/codec.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/client/client.h"
#include "zindle/client/parts.h"
#include "zindle/signal/group.h"
#include "zindle/signal/session.h"
#include "zindle/store/sqlstore/sqlstore.h"

namespace zindle {
namespace {

using namespace std::chrono_literals;
using types::JID;

const JID kOwn = types::NewADJID("6281200000001", 0, 7);
const JID kAlice = types::NewJID("6281300000001", types::DefaultUserServer);
const JID kAliceDevice = types::NewADJID(kAlice.User, 0, 3);
const JID kAlicePhone = types::NewADJID(kAlice.User, 0, 0);
const JID kGroup = types::NewJID("120363000000000099", types::GroupServer);
constexpr int kBatch = 400;

proto::Message text100() {
  std::string s(100, 'a');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
  proto::Message m;
  m.set_conversation(std::move(s));
  return m;
}

// Counts Message events and wakes whoever waits for a number of them.
class Counter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(std::int64_t n, std::chrono::seconds timeout = 120s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return n_ >= n; });
  }
  std::int64_t Count() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t n_ = 0;
};

// The fake service, its key server and peers (Alice with a phone and a linked device, and a group
// of her and us), and our client logged in on a fresh SQLite file. It uploads its prekeys at
// login, so the peers start sessions with keys it holds; one message each way makes the direct
// session a plain ratchet and gives us Alice's sender key.
class World {
 public:
  World() {
    own_.NoiseKey = keys::NewKeyPair();
    svc_.AddDevice(kOwn, own_.NoiseKey.Pub);
    peers_.AddLinkedAccount(kOwn, {0});
    peers_.AddAccount(kAlice.User, {0, 3});
    peers_.AddGroup(kGroup, {kAlice, kOwn.ToNonAD()});

    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("zrecvbench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    auto db = sqlite::DB::Open("file:" + (dir_ / "bench.db").string() + "?_foreign_keys=on");
    if (!db) throw std::runtime_error(db.error().Message());
    container_ = store::sqlstore::Container::New(*db, "sqlite3", log::Noop());
    if (auto st = container_->Upgrade(); !st) throw std::runtime_error(st.error().Message());
    auto device = container_->NewDevice();
    fakewa::FillLinkedDevice(*device, kOwn);
    // The Noise key the fake service already knows.
    device->NoiseKey = own_.NoiseKey;
    if (auto st = device->Save(); !st) throw std::runtime_error(st.error().Message());

    ClientOptions o;
    o.socket.url = svc_.URL();
    o.proxy = socket::NoProxy();
    cli_ = NewClient(device, nullptr, o);
    cli_->AddEventHandler([this](const events::Event& e) {
      if (e.As<events::Message>() != nullptr) messages_.Add();
    });
    if (auto st = cli_->Connect(); !st) throw std::runtime_error(st.error().Message());
    if (!cli_->WaitForConnection(10s)) throw std::runtime_error("client did not log in");
    if (!keyServer_.WaitUploads(1, 10s)) throw std::runtime_error("client uploaded no prekeys");

    // Alice writes first (a prekey message), we answer, and she sends plain messages from then on.
    push(peers_.ComposeMessage({.from = kAliceDevice, .message = text100()}));
    if (auto r = cli_->SendMessage(kAlice, text100()); !r) throw std::runtime_error(r.Err.error().Message());
    push(peers_.ComposeMessage({.from = kAlicePhone, .message = text100(), .group = kGroup}));
    // The group's first stanza is two events: the sender key, then the text.
    if (!messages_.WaitFor(3)) throw std::runtime_error("warm-up messages were not delivered");
  }
  ~World() {
    cli_->SetAutoReconnect(false);
    cli_->Disconnect();
    cli_.reset();
    container_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::vector<binary::Node> Compose(int n, bool group) {
    std::vector<binary::Node> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      Peers::Compose c{.from = group ? kAlicePhone : kAliceDevice, .message = text100()};
      if (group) c.group = kGroup;
      out.push_back(peers_.ComposeMessage(c));
    }
    return out;
  }

  // Hands the stanzas, decoded as the socket would pass them on, straight to the client's
  // dispatch on its own thread and waits for one event each: the same work without the
  // transport on either side (acknowledgements and receipts still go out); seconds.
  double Dispatch(const std::vector<binary::Node>& stanzas) {
    std::vector<Bytes> frames;
    frames.reserve(stanzas.size());
    for (const auto& s : stanzas) frames.push_back(*binary::Marshal(s));
    const auto target = messages_.Count() + static_cast<std::int64_t>(stanzas.size());
    const auto start = std::chrono::steady_clock::now();
    auto core = ClientInternals::Of(*cli_).core;
    auto st = cli_->Io().RunAndWait(
        [core, &frames]() -> Task<Status> {
          for (auto& f : frames) co_await core->handleFrame(std::move(f));
          co_return Ok();
        },
        120s);
    if (!st) throw std::runtime_error(st.error().Message());
    if (!messages_.WaitFor(target)) throw std::runtime_error("not every message was delivered");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // Pushes the stanzas and waits until the handler has seen one event for each; seconds.
  double Deliver(const std::vector<binary::Node>& stanzas) {
    const auto target = messages_.Count() + static_cast<std::int64_t>(stanzas.size());
    const auto start = std::chrono::steady_clock::now();
    for (const auto& s : stanzas) push(s);
    if (!messages_.WaitFor(target)) throw std::runtime_error("not every message was delivered");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  using Peers = fakewa::Peers;
  void push(const binary::Node& stanza) {
    if (auto st = peers_.Push(stanza); !st) throw std::runtime_error(st.error().Message());
  }

  store::Device own_;
  fakewa::Service svc_;
  fakewa::KeyServer keyServer_{svc_};
  fakewa::Peers peers_{svc_, keyServer_};
  std::filesystem::path dir_;
  std::shared_ptr<store::sqlstore::Container> container_;
  std::unique_ptr<Client> cli_;
  Counter messages_;
};

World& world() {
  static World w;
  return w;
}

void receive(benchmark::State& state, bool group, bool transport) {
  auto& w = world();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto stanzas = w.Compose(n, group);
    state.SetIterationTime(transport ? w.Deliver(stanzas) : w.Dispatch(stanzas));
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_ReceiveDirect(benchmark::State& state) { receive(state, false, true); }
void BM_ReceiveGroup(benchmark::State& state) { receive(state, true, true); }
void BM_DispatchDirect(benchmark::State& state) { receive(state, false, false); }
void BM_DispatchGroup(benchmark::State& state) { receive(state, true, false); }

// Our library alone on the same work: plain ratchet messages on an established session, and
// sender-key messages, 100-byte plaintexts, records kept serialized in memory between messages.
void BM_RawDecryptDirect(benchmark::State& state) {
  using namespace signal;
  signal::testing::MemoryStore alice(1), bob(2);
  const ProtocolAddress toBob{"bob", 1}, toAlice{"alice", 1};
  auto spk = bob.AddSignedPreKey(1);
  std::uint32_t preKeyID = 1;
  bob.StorePreKey(preKeyID, PreKeyRecord{preKeyID, keys::NewKeyPair()});
  PreKeyBundle bundle{bob.GetLocalRegistrationId(),
                      1,
                      preKeyID,
                      bob.LoadPreKey(preKeyID)->KeyPair.Pub,
                      1,
                      spk.KeyPair.Pub,
                      spk.Signature,
                      bob.Identity().Pub};
  if (!SessionBuilder(alice.Stores(), toBob).ProcessBundle(bundle)) state.SkipWithError("bundle");
  const auto text = text100().conversation();
  const Bytes plain(text.begin(), text.end());
  auto first = SessionCipher(alice.Stores(), toBob).Encrypt(plain);
  if (!first || !SessionCipher(bob.Stores(), toAlice).DecryptPreKey(first->Serialized))
    state.SkipWithError("first");
  auto reply = SessionCipher(bob.Stores(), toAlice).Encrypt(plain);
  if (!reply || !SessionCipher(alice.Stores(), toBob).Decrypt(reply->Serialized))
    state.SkipWithError("reply");
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Bytes> batch;
    for (int i = 0; i < kBatch; ++i)
      batch.push_back(SessionCipher(alice.Stores(), toBob).Encrypt(plain)->Serialized);
    state.ResumeTiming();
    for (const auto& m : batch) {
      auto out = SessionCipher(bob.Stores(), toAlice).Decrypt(m);
      if (!out) state.SkipWithError("decrypt");
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_RawDecryptGroup(benchmark::State& state) {
  using namespace signal;
  signal::testing::MemoryStore alice(1), bob(2);
  const SenderKeyName name{kGroup.String(), ProtocolAddress{"alice", 1}};
  auto dist = GroupSessionBuilder(alice).Create(name);
  if (!dist || !GroupSessionBuilder(bob).Process(name, *dist)) state.SkipWithError("distribution");
  const auto text = text100().conversation();
  const Bytes plain(text.begin(), text.end());
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Bytes> batch;
    for (int i = 0; i < kBatch; ++i) batch.push_back(*GroupCipher(alice, name).Encrypt(plain));
    state.ResumeTiming();
    for (const auto& m : batch) {
      auto out = GroupCipher(bob, name).Decrypt(m);
      if (!out) state.SkipWithError("decrypt");
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_RawDecryptDirect)->Name("raw_decrypt_direct")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RawDecryptGroup)->Name("raw_decrypt_group")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReceiveDirect)
    ->Name("receive_direct")
    ->Arg(kBatch)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_ReceiveGroup)
    ->Name("receive_group")
    ->Arg(kBatch)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_DispatchDirect)
    ->Name("dispatch_direct")
    ->Arg(kBatch)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_DispatchGroup)
    ->Name("dispatch_group")
    ->Arg(kBatch)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
// A backlog as the service delivers it after a long time offline.
BENCHMARK(BM_ReceiveDirect)
    ->Name("drain_backlog")
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace zindle
