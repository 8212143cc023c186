// Sending through a logged-in client on a SQLite store file, against the loopback fake service
// whose devices are independent Signal peers: the first message to a group of 1,000 devices
// without sessions, a text to a known contact, and a 1 MiB image (upload and message) to one.
//
// The fake runs in this process, on threads of its own, and does work no real client would pay
// for: its peers make a fresh bundle for every device fetched. So the figure that counts is the
// CPU time of the client's own thread (our_cpu_ms; for the image also the caller's thread, where
// the upload runs), read from that thread's CPU clock. The benchmark time is the wall time of
// the send (manual time), and the main thread's CPU column only shows it waiting. Peers only
// acknowledge (no decryption), so the wall time holds the fake's transport and bundle work but
// not its reading of every copy.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/linked_client.h"
#include "whatsapp/keyserver.h"
#include "whatsapp/linked_device.h"
#include "whatsapp/mediahost.h"
#include "whatsapp/peers.h"
#include "whatsapp/service.h"
#include "zindle/binary/proto/def.pb.h"
#include "zindle/client/client.h"

namespace zindle {
namespace {

using namespace std::chrono_literals;
using types::JID;

const JID kOwn = types::NewADJID("6281200000001", 0, 7);
const JID kContact = types::NewJID("6281300000001", types::DefaultUserServer);
const JID kGroup = types::NewJID("120363000000000099", types::GroupServer);

// 111 members with 9 devices each, and our own phone: 1,000 devices to start a session with.
constexpr int kGroupMembers = 111;
constexpr std::uint8_t kDevicesPerMember = 9;
constexpr int kFanOutDevices = kGroupMembers * kDevicesPerMember + 1;

using bench::cpuMs;

double ms(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

proto::Message text100() {
  std::string s(100, 'a');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
  proto::Message m;
  m.set_conversation(std::move(s));
  return m;
}

// The fake service with its key server, peers and media host, and the keys of our device, which
// every fresh store below reuses: the service knows the device by its Noise key.
struct Network {
  Network() {
    own.NoiseKey = keys::NewKeyPair();
    own.IdentityKey = keys::NewKeyPair();
    own.SignedPreKey = own.IdentityKey.CreateSignedPreKey(1);
    svc.AddDevice(kOwn, own.NoiseKey.Pub);
    // Enough keys on the server that the login uploads none.
    keyServer.Hold(kOwn, 50);
    peers.AddLinkedAccount(kOwn, {0});
    peers.SkipDecryption(true);
    media.Install(svc);
  }

  fakewa::Service svc;
  fakewa::KeyServer keyServer{svc};
  fakewa::Peers peers{svc, keyServer};
  fakewa::MediaHost media;
  store::Device own;
};

// A client on a new store of our device.
struct LinkedClient : bench::LinkedClient {
  explicit LinkedClient(Network& net) : bench::LinkedClient(net.svc, kOwn, net.own) {}
};

// Per-iteration sums, reported as averages per send.
struct Figures {
  double ourCpu = 0, callerCpu = 0, processCpu = 0, upload = 0;
  MessageDebugTimings t;

  void Add(const MessageDebugTimings& d) {
    t.GetParticipants += d.GetParticipants;
    t.GetDevices += d.GetDevices;
    t.GroupEncrypt += d.GroupEncrypt;
    t.PeerEncrypt += d.PeerEncrypt;
    t.Send += d.Send;
    t.Resp += d.Resp;
  }

  void Report(benchmark::State& state, bool group, bool withUpload) const {
    const auto avg = benchmark::Counter::kAvgIterations;
    state.counters["our_cpu_ms"] = benchmark::Counter(ourCpu, avg);
    // Everything in the process, the fake's peers and server included.
    state.counters["process_cpu_ms"] = benchmark::Counter(processCpu, avg);
    if (withUpload) {
      state.counters["caller_cpu_ms"] = benchmark::Counter(callerCpu, avg);
      state.counters["upload_ms"] = benchmark::Counter(upload, avg);
    }
    if (group) {
      state.counters["get_participants_ms"] = benchmark::Counter(ms(t.GetParticipants), avg);
      state.counters["group_encrypt_ms"] = benchmark::Counter(ms(t.GroupEncrypt), avg);
    }
    state.counters["get_devices_ms"] = benchmark::Counter(ms(t.GetDevices), avg);
    state.counters["peer_encrypt_ms"] = benchmark::Counter(ms(t.PeerEncrypt), avg);
    state.counters["send_ms"] = benchmark::Counter(ms(t.Send), avg);
    state.counters["resp_ms"] = benchmark::Counter(ms(t.Resp), avg);
  }
};

// Where one send began: wall clock and the CPU clocks that are read again at its end.
struct Mark {
  std::chrono::steady_clock::time_point wall;
  double io, caller, process;

  static Mark Now(const LinkedClient& lc) {
    return {std::chrono::steady_clock::now(), lc.IoCpuMs(), cpuMs(CLOCK_THREAD_CPUTIME_ID),
            cpuMs(CLOCK_PROCESS_CPUTIME_ID)};
  }
};

// Sends `msg` and books the time since `from` as the iteration's; false (with the benchmark
// stopped) when the send failed.
bool timedSend(benchmark::State& state, LinkedClient& lc, const JID& to, const proto::Message& msg,
               Figures& f, const Mark& from) {
  auto r = lc.Cli().SendMessage(to, msg);
  const auto wall = std::chrono::steady_clock::now() - from.wall;
  if (!r) {
    state.SkipWithError(("SendMessage failed: " + r.Err.error().Message()).c_str());
    return false;
  }
  state.SetIterationTime(std::chrono::duration<double>(wall).count());
  f.ourCpu += lc.IoCpuMs() - from.io;
  f.callerCpu += cpuMs(CLOCK_THREAD_CPUTIME_ID) - from.caller;
  f.processCpu += cpuMs(CLOCK_PROCESS_CPUTIME_ID) - from.process;
  f.Add(r.Response.DebugTimings);
  return true;
}

// The first message to a group whose 1,000 devices nobody has a session with: device lookup,
// one batch of bundles, 1,000 sessions set up and stored, the sender key sent to each. Every
// iteration starts from a new database and a new client, so nothing is cached.
void BM_FanOut1000NewDevices(benchmark::State& state) {
  Network net;
  std::vector<JID> members{kOwn.ToNonAD()};
  std::vector<std::uint8_t> devices;
  for (std::uint8_t d = 0; d < kDevicesPerMember; ++d) devices.push_back(d);
  for (int i = 0; i < kGroupMembers; ++i) {
    const auto user = fmt::format("6287{:09}", i);
    net.peers.AddAccount(user, devices);
    members.push_back(types::NewJID(user, types::DefaultUserServer));
  }
  net.peers.AddGroup(kGroup, members);
  const auto msg = text100();
  Figures f;
  for (auto _ : state) {
    LinkedClient lc(net);
    if (!timedSend(state, lc, kGroup, msg, f, Mark::Now(lc))) break;
  }
  // Each send really started 1,000 sessions from one batch of bundles.
  const auto stanzas = net.peers.Stanzas();
  if (!stanzas.empty()) {
    std::size_t preKeyCopies = 0;
    for (const auto& to : stanzas.back().node.GetChildByTag("participants").GetChildren()) {
      if (to.GetChildByTag("enc").AttrGetter().OptionalString("type") == "pkmsg") ++preKeyCopies;
    }
    if (preKeyCopies != static_cast<std::size_t>(kFanOutDevices)) {
      state.SkipWithError(
          fmt::format("{} session-starting copies, not {}", preKeyCopies, kFanOutDevices).c_str());
    }
  }
  if (const auto fetches = net.keyServer.Requests(fakewa::KeyServer::Op::Fetch); fetches != stanzas.size()) {
    state.SkipWithError(fmt::format("{} prekey fetches for {} sends", fetches, stanzas.size()).c_str());
  }
  f.Report(state, true, false);
  state.SetItemsProcessed(state.iterations() * kFanOutDevices);
}
BENCHMARK(BM_FanOut1000NewDevices)->UseManualTime()->Unit(benchmark::kMillisecond);

// A contact with a phone and one linked device, and our own phone: three copies per message
// (our phone's wrapped). Sessions exist and the devices are cached after the first message.
// NB: the peers never answer, so the sessions stay unacknowledged and every copy is still a
// "pkmsg": the same symmetric work as a "msg", plus the device identity in the stanza.
struct KnownContact {
  explicit KnownContact(Network& net) : lc(net) { net.peers.AddAccount(kContact.User, {0, 1}); }
  bool Warm(benchmark::State& state) {
    auto r = lc.Cli().SendMessage(kContact, text100());
    if (!r) state.SkipWithError(("first message failed: " + r.Err.error().Message()).c_str());
    return static_cast<bool>(r);
  }
  LinkedClient lc;
};

void BM_SendTextKnownContact(benchmark::State& state) {
  Network net;
  KnownContact kc(net);
  if (!kc.Warm(state)) return;
  const auto msg = text100();
  Figures f;
  for (auto _ : state) {
    if (!timedSend(state, kc.lc, kContact, msg, f, Mark::Now(kc.lc))) break;
  }
  f.Report(state, false, false);
}
BENCHMARK(BM_SendTextKnownContact)->UseManualTime()->Unit(benchmark::kMillisecond);

// A 1 MiB image to the same contact: encrypted and uploaded to the fake media host on the
// caller's thread, then its message sent. The media connection is already known.
void BM_SendImage1MiBKnownContact(benchmark::State& state) {
  Network net;
  KnownContact kc(net);
  if (!kc.Warm(state)) return;
  Bytes image(1u << 20);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  if (auto up = kc.lc.Cli().Upload(Bytes(64, 1), MediaImage); !up) {
    state.SkipWithError(("first upload failed: " + up.error().Message()).c_str());
    return;
  }
  Figures f;
  for (auto _ : state) {
    const auto start = Mark::Now(kc.lc);
    auto up = kc.lc.Cli().Upload(image, MediaImage);
    if (!up) {
      state.SkipWithError(("Upload failed: " + up.error().Message()).c_str());
      break;
    }
    f.upload += ms(std::chrono::steady_clock::now() - start.wall);
    proto::Message m;
    auto* img = m.mutable_imagemessage();
    img->set_url(up->URL);
    img->set_directpath(up->DirectPath);
    img->set_mediakey(std::string(AsChars(up->MediaKey)));
    img->set_filesha256(std::string(AsChars(up->FileSHA256)));
    img->set_fileencsha256(std::string(AsChars(up->FileEncSHA256)));
    img->set_filelength(up->FileLength);
    img->set_mimetype("image/jpeg");
    img->set_caption("Struk pembayaran");
    if (!timedSend(state, kc.lc, kContact, m, f, start)) break;
  }
  // Ours is both threads: the caller encrypts and uploads, the io thread sends.
  f.ourCpu += f.callerCpu;
  f.Report(state, false, true);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(image.size()));
}
BENCHMARK(BM_SendImage1MiBKnownContact)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zindle
