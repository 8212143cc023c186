// Throughput of the encrypted transport: frames through a connected NoiseSocket over loopback
// (client to fake server and back), beside the AES-256-GCM ceiling of OpenSSL on one thread and
// the cost of our own AES-GCM wrapper. Arg = plaintext size of one frame.
//
// The socket figures are end to end: the other side's seal or open, the WebSocket framing and
// the loopback TCP all sit in the path, on the other of the two threads.
//
// BM_PlainWebSocket* are the baseline of our own layer: a bare Beast WebSocket client talking to
// the same fake server, each frame one binary message behind its 3-byte length prefix (the fake
// needs that to find frames) and nothing else: no reassembly, no frame channel, no Noise.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "whatsapp/noise_server.h"
#include "whatsapp/server.h"
#include "zindle/base/runtime.h"
#include "zindle/client/core/handshake.h"
#include "zindle/socket/noise_crypto.h"
#include "zindle/util/log/log.h"

namespace zindle {
namespace {

using namespace std::chrono_literals;

constexpr auto kBatchDeadline = 60s;

// Frames per timed iteration: enough that one round of thread hand-offs is amortised.
std::size_t batchFor(std::size_t frameSize) { return frameSize <= 1024 ? 256 : 64; }

// Frame i of a batch carries i big-endian in its first 4 bytes, so the receiver can tell a lost,
// repeated or reordered frame from a good one without comparing every byte.
void stampIndex(Bytes& frame, std::uint32_t i) {
  frame[0] = static_cast<std::uint8_t>(i >> 24);
  frame[1] = static_cast<std::uint8_t>(i >> 16);
  frame[2] = static_cast<std::uint8_t>(i >> 8);
  frame[3] = static_cast<std::uint8_t>(i);
}
std::uint32_t readIndex(ByteView frame) {
  return static_cast<std::uint32_t>(frame[0]) << 24 | static_cast<std::uint32_t>(frame[1]) << 16 |
         static_cast<std::uint32_t>(frame[2]) << 8 | static_cast<std::uint32_t>(frame[3]);
}

std::vector<Bytes> makeBatch(std::size_t frameSize, std::size_t count) {
  std::vector<Bytes> batch;
  batch.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Bytes f(frameSize);
    for (std::size_t j = 0; j < frameSize; ++j) f[j] = static_cast<std::uint8_t>(j * 131 + i);
    stampIndex(f, static_cast<std::uint32_t>(i));
    batch.push_back(std::move(f));
  }
  return batch;
}

// Counts the frames a receiver opened in the current batch, checking each one; the bench thread
// waits on it. Fed from one thread (the receiving side's), read from the bench thread.
class Tally {
 public:
  explicit Tally(std::size_t frameSize) : frameSize_(frameSize) {}

  void Expect(std::size_t n) {
    std::lock_guard lock(mu_);
    want_ = n;
    got_ = 0;
  }

  void RecordOpened(const Result<Bytes>& frame) {
    if (!frame) {
      Fail("frame failed to open: " + frame.error().Message());
    } else {
      Record(*frame);
    }
  }

  void Record(ByteView frame) {
    std::lock_guard lock(mu_);
    if (!error_.empty()) return;
    if (frame.size() != frameSize_) {
      error_ = "frame of " + std::to_string(frame.size()) + " bytes, want " + std::to_string(frameSize_);
    } else if (readIndex(frame) != got_) {
      error_ =
          "frame " + std::to_string(readIndex(frame)) + " arrived where " + std::to_string(got_) + " was due";
    } else if (++got_ < want_) {
      return;
    }
    cv_.notify_all();
  }

  void Fail(std::string why) {
    std::lock_guard lock(mu_);
    if (error_.empty()) error_ = std::move(why);
    cv_.notify_all();
  }

  // Empty when the whole batch arrived intact before the deadline.
  std::string Wait() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kBatchDeadline, [&] { return !error_.empty() || got_ >= want_; })) {
      return "timed out with " + std::to_string(got_) + " of " + std::to_string(want_) + " frames";
    }
    return error_;
  }

 private:
  const std::size_t frameSize_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t want_ = 0, got_ = 0;
  std::string error_;
};

// A client NoiseSocket on its own thread, connected through the full handshake to the fake
// service's responder on another thread. Tallies count what each side opens.
class Link {
 public:
  explicit Link(std::size_t frameSize)
      : toServer(std::make_shared<Tally>(frameSize)),
        toClient(std::make_shared<Tally>(frameSize)),
        server_(std::make_unique<fakewa::Server>()) {}

  ~Link() {
    if (ns_) {
      auto ns = ns_;
      (void)io_.RunAndWait<int>(
          [ns]() -> Task<Result<int>> {
            co_await ns->Stop(true);
            co_return 0;
          },
          5s);
    }
    io_.Stop();
    // NB: the server's read loop calls into nc_ through its frame hook, so its thread stops
    // first; yet the connection's WebSocket must go before the server's io_context does.
    server_->Io().Stop();
    nc_.reset();
    server_.reset();
  }

  Status Open() {
    socket::FrameSocketOptions opts;
    opts.url = server_->URL();
    auto fs = socket::NewFrameSocket(io_.Executor(), log::Noop(),
                                     Bytes(socket::WAConnHeader.begin(), socket::WAConnHeader.end()),
                                     socket::NoProxy(), std::move(opts));
    auto connected = io_.RunAndWait<int>(
        [fs]() -> Task<Result<int>> {
          auto st = co_await fs->Connect();
          if (!st) co_return st.error();
          co_return 0;
        },
        10s);
    if (!connected) return wrap(connected.error(), "connect");
    auto conn = server_->Accept();
    if (!conn) return Error("fake server accepted no connection");

    auto accepted = std::async(std::launch::async, [conn] { return fakewa::NoiseConn::Accept(conn); });
    auto device = std::make_shared<store::Device>();
    device->NoiseKey = keys::NewKeyPair();
    device->IdentityKey = keys::NewKeyPair();
    device->SignedPreKey = device->IdentityKey.CreateSignedPreKey(1);
    device->RegistrationID = 0x0A0B0C0D;
    auto tally = toClient;
    auto ns = io_.RunAndWait<std::shared_ptr<socket::NoiseSocket>>(
        [fs, device, tally]() -> Task<Result<std::shared_ptr<socket::NoiseSocket>>> {
          // NB: named, not written inline: g++ 12 destroys a lambda temporary twice when it is
          // converted to a coroutine's std::function argument inside co_await, which would drop
          // the tally's reference count twice.
          socket::NoiseSocket::FrameHandler onFrame = [tally](Bytes b) -> Task<void> {
            tally->Record(b);
            co_return;
          };
          socket::NoiseSocket::DisconnectHandler onDisconnect =
              [tally](std::shared_ptr<socket::NoiseSocket>, bool) { tally->Fail("client disconnected"); };
          co_return co_await doHandshake(fs, device, keys::NewKeyPair(), DefaultClock(), std::move(onFrame),
                                         std::move(onDisconnect));
        },
        30s);
    auto nc = accepted.get();
    if (!ns) return wrap(ns.error(), "client handshake");
    if (!nc) return wrap(nc.error(), "server handshake");
    ns_ = *ns;
    nc_ = *nc;
    nc_->OnFrame([t = toServer](Result<Bytes> r) { t->RecordOpened(r); });
    return Ok();
  }

  // Sends the batch from a coroutine on the client's thread; completes when all are written.
  Status ClientSends(std::shared_ptr<const std::vector<Bytes>> batch) {
    auto ns = ns_;
    auto r = io_.RunAndWait<int>(
        [ns, batch]() -> Task<Result<int>> {
          for (const auto& f : *batch) {
            if (auto st = co_await ns->SendFrame(f); !st) co_return st.error();
          }
          co_return 0;
        },
        kBatchDeadline);
    if (!r) return r.error();
    return Ok();
  }

  // Starts the batch from the server's thread; the client's frame handler sees the result.
  void ServerSends(std::shared_ptr<const std::vector<Bytes>> batch) {
    auto nc = nc_;
    auto tally = toClient;
    asio::co_spawn(
        nc->Raw()->Io().Context(),
        [nc, batch, tally]() -> Task<void> {
          for (const auto& f : *batch) {
            if (auto st = co_await nc->SendAsync(f); !st) {
              tally->Fail("server send: " + st.error().Message());
              co_return;
            }
          }
        },
        asio::detached);
  }

  std::shared_ptr<Tally> toServer, toClient;

 private:
  IoThread io_{"bench-client"};
  std::unique_ptr<fakewa::Server> server_;
  std::shared_ptr<socket::NoiseSocket> ns_;
  std::shared_ptr<fakewa::NoiseConn> nc_;
};

void setCounters(benchmark::State& state, std::size_t frameSize, std::size_t framesPerIteration) {
  auto frames = static_cast<std::int64_t>(framesPerIteration) * state.iterations();
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * static_cast<std::int64_t>(frameSize));
}

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A bare Beast client connected to the fake server; tallies as in Link.
class PlainLink {
 public:
  explicit PlainLink(std::size_t frameSize)
      : toServer(std::make_shared<Tally>(frameSize)),
        toClient(std::make_shared<Tally>(frameSize)),
        server_(std::make_unique<fakewa::Server>()) {}

  ~PlainLink() {
    if (ws_) {
      auto ws = ws_;
      (void)io_.RunAndWait<int>(
          [ws]() -> Task<Result<int>> {
            auto [ec] =
                co_await ws->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
            (void)ec;
            co_return 0;
          },
          5s);
    }
    io_.Stop();
    server_->Io().Stop();
    ws_.reset();
    conn_.reset();
    server_.reset();
  }

  Status Open() {
    auto ws = std::make_shared<websocket::stream<asio::ip::tcp::socket>>(io_.Executor());
    auto port = server_->Port();
    auto opened = io_.RunAndWait<int>(
        [ws, port]() -> Task<Result<int>> {
          asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
          auto [cec] =
              co_await beast::get_lowest_layer(*ws).async_connect(ep, asio::as_tuple(asio::use_awaitable));
          if (cec) co_return Error(cec, "connect");
          ws->auto_fragment(false);
          // As FrameSocket sets it: the client masks through this buffer, one write per fill.
          ws->write_buffer_bytes(64 * 1024);
          ws->binary(true);
          auto [hec] =
              co_await ws->async_handshake("127.0.0.1", "/ws/chat", asio::as_tuple(asio::use_awaitable));
          if (hec) co_return Error(hec, "websocket handshake");
          // The fake takes the connection header off the first message.
          auto [wec, n] = co_await ws->async_write(asio::buffer(socket::WAConnHeader),
                                                   asio::as_tuple(asio::use_awaitable));
          (void)n;
          if (wec) co_return Error(wec, "header");
          co_return 0;
        },
        10s);
    if (!opened) return opened.error();
    conn_ = server_->Accept();
    if (!conn_) return Error("fake server accepted no connection");
    ws_ = ws;
    conn_->OnRawFrame([t = toServer](Bytes b) { t->Record(b); });
    asio::co_spawn(io_.Context(), readLoop(ws, toClient), asio::detached);
    return Ok();
  }

  Status ClientSends(std::shared_ptr<const std::vector<Bytes>> batch) {
    auto ws = ws_;
    auto r = io_.RunAndWait<int>(
        [ws, batch]() -> Task<Result<int>> {
          for (const auto& f : *batch) {
            auto prefix = socket::FrameLengthPrefix(f.size());
            std::array<asio::const_buffer, 2> pieces{asio::buffer(prefix), asio::buffer(f)};
            auto [ec, n] = co_await ws->async_write(pieces, asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) co_return Error(ec, "write");
          }
          co_return 0;
        },
        kBatchDeadline);
    if (!r) return r.error();
    return Ok();
  }

  void ServerSends(std::shared_ptr<const std::vector<Bytes>> batch) {
    auto conn = conn_;
    auto tally = toClient;
    asio::co_spawn(
        conn->Io().Context(),
        [conn, batch, tally]() -> Task<void> {
          for (const auto& f : *batch) {
            if (auto st = co_await conn->SendRawAsync(f); !st) {
              tally->Fail("server send: " + st.error().Message());
              co_return;
            }
          }
        },
        asio::detached);
  }

  std::shared_ptr<Tally> toServer, toClient;

 private:
  static Task<void> readLoop(std::shared_ptr<websocket::stream<asio::ip::tcp::socket>> ws,
                             std::shared_ptr<Tally> tally) {
    beast::flat_buffer buf;
    for (;;) {
      buf.clear();
      auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto msg = ByteView(static_cast<const std::uint8_t*>(buf.data().data()), n);
      if (msg.size() < socket::FrameLengthSize) {
        tally->Fail("short message");
        co_return;
      }
      tally->Record(msg.subspan(socket::FrameLengthSize));
    }
  }

  IoThread io_{"bench-plain"};
  std::unique_ptr<fakewa::Server> server_;
  std::shared_ptr<websocket::stream<asio::ip::tcp::socket>> ws_;
  std::shared_ptr<fakewa::Conn> conn_;
};

template <class L>
void sendBench(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  auto batch = std::make_shared<const std::vector<Bytes>>(makeBatch(size, batchFor(size)));
  L link(size);
  if (auto st = link.Open(); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    link.toServer->Expect(batch->size());
    if (auto st = link.ClientSends(batch); !st) {
      state.SkipWithError(("client send: " + st.error().Message()).c_str());
      break;
    }
    if (auto err = link.toServer->Wait(); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  setCounters(state, size, batch->size());
}

template <class L>
void receiveBench(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  auto batch = std::make_shared<const std::vector<Bytes>>(makeBatch(size, batchFor(size)));
  L link(size);
  if (auto st = link.Open(); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    link.toClient->Expect(batch->size());
    link.ServerSends(batch);
    if (auto err = link.toClient->Wait(); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  setCounters(state, size, batch->size());
}

void BM_NoiseSocketSend(benchmark::State& state) { sendBench<Link>(state); }
void BM_NoiseSocketReceive(benchmark::State& state) { receiveBench<Link>(state); }
void BM_PlainWebSocketSend(benchmark::State& state) { sendBench<PlainLink>(state); }
void BM_PlainWebSocketReceive(benchmark::State& state) { receiveBench<PlainLink>(state); }

// The ceiling: OpenSSL's EVP AES-256-GCM keyed once, a fresh nonce per frame, no allocation.
struct EvpCtx {
  EvpCtx() : ctx(EVP_CIPHER_CTX_new()) {}
  ~EvpCtx() { EVP_CIPHER_CTX_free(ctx); }
  EvpCtx(const EvpCtx&) = delete;
  EvpCtx& operator=(const EvpCtx&) = delete;
  EVP_CIPHER_CTX* ctx;
};

const std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  return k;
}();

bool evpSeal(EVP_CIPHER_CTX* c, std::uint32_t counter, const Bytes& plain, std::uint8_t* out) {
  auto iv = socket::NoiseNonce(counter);
  int len = 0, fin = 0;
  return EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv.data()) == 1 &&
         EVP_EncryptUpdate(c, out, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
         EVP_EncryptFinal_ex(c, out + len, &fin) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, socket::AesGcm::TagSize, out + plain.size()) == 1;
}

void BM_OpenSSLAesGcmSeal(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  Bytes plain = makeBatch(size, 1)[0];
  Bytes out(size + socket::AesGcm::TagSize);
  EvpCtx e;
  if (e.ctx == nullptr || EVP_EncryptInit_ex(e.ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr) != 1) {
    state.SkipWithError("EVP AES-256-GCM init failed");
    return;
  }
  std::uint32_t counter = 0;
  for (auto _ : state) {
    if (!evpSeal(e.ctx, counter++, plain, out.data())) {
      state.SkipWithError("EVP seal failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  setCounters(state, size, 1);
}

void BM_OpenSSLAesGcmOpen(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  // A ring of frames sealed under consecutive nonces, opened in turn, so each open has a nonce
  // of its own and a tag that must verify.
  const std::size_t ring = batchFor(size);
  auto plains = makeBatch(size, ring);
  std::vector<Bytes> sealed(ring, Bytes(size + socket::AesGcm::TagSize));
  {
    EvpCtx enc;
    if (enc.ctx == nullptr ||
        EVP_EncryptInit_ex(enc.ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr) != 1) {
      state.SkipWithError("EVP AES-256-GCM init failed");
      return;
    }
    for (std::size_t i = 0; i < ring; ++i) {
      if (!evpSeal(enc.ctx, static_cast<std::uint32_t>(i), plains[i], sealed[i].data())) {
        state.SkipWithError("EVP seal failed");
        return;
      }
    }
  }
  EvpCtx e;
  if (e.ctx == nullptr || EVP_DecryptInit_ex(e.ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr) != 1) {
    state.SkipWithError("EVP AES-256-GCM init failed");
    return;
  }
  Bytes out(size);
  std::array<std::uint8_t, socket::AesGcm::TagSize> tag{};
  std::size_t i = 0;
  for (auto _ : state) {
    const Bytes& ct = sealed[i];
    auto iv = socket::NoiseNonce(static_cast<std::uint32_t>(i));
    std::copy(ct.end() - socket::AesGcm::TagSize, ct.end(), tag.begin());
    int len = 0, fin = 0;
    if (EVP_DecryptInit_ex(e.ctx, nullptr, nullptr, nullptr, iv.data()) != 1 ||
        EVP_DecryptUpdate(e.ctx, out.data(), &len, ct.data(), static_cast<int>(size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(e.ctx, EVP_CTRL_GCM_SET_TAG, socket::AesGcm::TagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(e.ctx, out.data() + len, &fin) != 1) {
      state.SkipWithError("EVP open failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    i = i + 1 == ring ? 0 : i + 1;
  }
  if (!state.error_occurred() && out != plains[i == 0 ? ring - 1 : i - 1]) {
    state.SkipWithError("EVP open gave the wrong plaintext");
  }
  setCounters(state, size, 1);
}

// Our wrapper on the same work: it allocates the output and checks sizes on every call.
void BM_AesGcmSeal(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  Bytes plain = makeBatch(size, 1)[0];
  auto gcm = socket::AesGcm::New(kKey);
  if (!gcm) {
    state.SkipWithError(gcm.error().Message().c_str());
    return;
  }
  std::uint32_t counter = 0;
  for (auto _ : state) {
    auto sealed = gcm->Seal(socket::NoiseNonce(counter++), plain, {});
    if (!sealed || sealed->size() != size + socket::AesGcm::TagSize) {
      state.SkipWithError("AesGcm seal failed");
      break;
    }
    benchmark::DoNotOptimize(sealed->data());
  }
  setCounters(state, size, 1);
}

BENCHMARK(BM_NoiseSocketSend)->Arg(100)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoiseSocketReceive)->Arg(100)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWebSocketSend)->Arg(100)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWebSocketReceive)->Arg(100)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSLAesGcmSeal)->Arg(100)->Arg(65536);
BENCHMARK(BM_OpenSSLAesGcmOpen)->Arg(100)->Arg(65536);
BENCHMARK(BM_AesGcmSeal)->Arg(100)->Arg(65536);

}  // namespace
}  // namespace zindle
