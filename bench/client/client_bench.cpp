// Round trips of one info query through a logged-in client (request id, waiter, node encoding,
// Noise sealing, the service's answer, decoding and routing back to the waiter), beside the raw
// round trip of the same request bytes through a bare Noise socket against the same fake
// service. The fake's work is in both, so the ratio shows what the client core adds.

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

#include "whatsapp/service.h"
#include "zindle/binary/codec.h"
#include "zindle/client/client.h"
#include "zindle/client/core/handshake.h"
#include "zindle/client/parts.h"

namespace zindle {
namespace {

using namespace std::chrono_literals;

constexpr int kPerBatch = 200;

std::shared_ptr<store::Device> newDevice(const types::JID& id) {
  auto d = std::make_shared<store::Device>();
  d->NoiseKey = keys::NewKeyPair();
  d->IdentityKey = keys::NewKeyPair();
  d->SignedPreKey = d->IdentityKey.CreateSignedPreKey(1);
  d->SetID(id);
  return d;
}

// Times `batch` (kPerBatch round trips on `io`) once per benchmark iteration.
void runBatches(benchmark::State& state, IoThread& io, const std::function<Task<Status>()>& batch) {
  for (auto _ : state) {
    auto r = io.RunAndWait(batch, 60s);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kPerBatch);
}

// A device the service knows, and the service answering the benchmark's namespace.
std::shared_ptr<store::Device> benchDevice(fakewa::Service& svc) {
  svc.SetIQ("bench", fakewa::IQAnswer::Result());
  const auto id = types::NewADJID("1", 0, 1);
  auto device = newDevice(id);
  svc.AddDevice(id, device->NoiseKey.Pub);
  return device;
}

InfoQuery benchQuery() {
  return InfoQuery{.Namespace = "bench",
                   .Type = "get",
                   .To = types::ServerJID,
                   .Content = std::vector<binary::Node>{binary::Node("ping")}};
}

void BM_ClientInfoQueryRoundTrip(benchmark::State& state) {
  fakewa::Service svc;
  auto device = benchDevice(svc);
  ClientOptions o;
  o.socket.url = svc.URL();
  o.proxy = socket::NoProxy();
  auto cli = NewClient(device, nullptr, o);
  if (!cli->Connect() || !cli->WaitForConnection(10s)) {
    state.SkipWithError("client did not log in");
    return;
  }
  auto core = ClientInternals::Of(*cli).core;
  runBatches(state, cli->Io(), [core]() -> Task<Status> {
    for (int i = 0; i < kPerBatch; ++i) {
      auto resp = co_await core->sendIQ(benchQuery());
      if (!resp) co_return resp.error();
    }
    co_return Ok();
  });
  cli->SetAutoReconnect(false);
  cli->Disconnect();
}
BENCHMARK(BM_ClientInfoQueryRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawNoiseRoundTrip(benchmark::State& state) {
  fakewa::Service svc;
  auto device = benchDevice(svc);
  IoThread io("bench-raw");
  using Frames = asio::experimental::channel<void(boost::system::error_code, Bytes)>;
  auto frames = std::make_shared<Frames>(io.Executor(), 1);
  auto ns = io.RunAndWait<std::shared_ptr<socket::NoiseSocket>>(
      [&svc, device, frames, ex = io.Executor()]() -> Task<Result<std::shared_ptr<socket::NoiseSocket>>> {
        socket::FrameSocketOptions fo;
        fo.url = svc.URL();
        auto fs = socket::NewFrameSocket(ex, log::Noop(),
                                         Bytes(socket::WAConnHeader.begin(), socket::WAConnHeader.end()),
                                         socket::NoProxy(), fo);
        if (auto st = co_await fs->Connect(); !st) co_return st.error();
        socket::NoiseSocket::FrameHandler onFrame = [frames](Bytes b) -> Task<void> {
          co_await frames->async_send(boost::system::error_code{}, std::move(b), asio::use_awaitable);
        };
        co_return co_await doHandshake(fs, device, keys::NewKeyPair(), DefaultClock(), std::move(onFrame),
                                       nullptr);
      },
      30s);
  if (!ns) {
    state.SkipWithError(ns.error().Message().c_str());
    return;
  }
  // The same request bytes the client sends (one fixed id: the fake echoes it, nobody routes).
  binary::Node req("iq", {{"id", "1.2-3"}, {"xmlns", "bench"}, {"type", "get"}, {"to", types::ServerJID}},
                   std::vector<binary::Node>{binary::Node("ping")});
  auto data = std::make_shared<Bytes>(*binary::Marshal(req));
  auto s = *ns;
  // The login answer comes first.
  (void)io.RunAndWait(
      [frames]() -> Task<Status> {
        co_await frames->async_receive(asio::use_awaitable);
        co_return Ok();
      },
      10s);
  runBatches(state, io, [s, frames, data]() -> Task<Status> {
    for (int i = 0; i < kPerBatch; ++i) {
      if (auto st = co_await s->SendFrame(*data); !st) co_return st.error();
      co_await frames->async_receive(asio::use_awaitable);
    }
    co_return Ok();
  });
  (void)io.RunAndWait(
      [s]() -> Task<Status> {
        co_await s->Stop(true);
        co_return Ok();
      },
      10s);
}
BENCHMARK(BM_RawNoiseRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zindle
