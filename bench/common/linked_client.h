#pragma once

// What the benchmarks against the fake WhatsApp service share: CPU clocks, and a client logged in
// on a store of its own.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "whatsapp/linked_device.h"
#include "whatsapp/service.h"
#include "whatsapp/test_ca.h"
#include "zindle/client/client.h"
#include "zindle/store/sqlstore/sqlstore.h"

namespace zindle::bench {

// The CPU time `clock` has used so far, in milliseconds.
inline double cpuMs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A client logged in to `svc` as `self` on a new SQLite store holding only that device, with the
// keys of `keys` (the ones the service already knows the device by): no sessions, no identities,
// no sender keys, no cached device lists. Media goes through the fake's HTTPS hosts.
class LinkedClient {
 public:
  LinkedClient(const fakewa::Service& svc, const types::JID& self, const store::Device& keys) {
    using namespace std::chrono_literals;
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("zbench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    auto db = sqlite::DB::Open("file:" + (dir_ / "store.db").string() + "?_foreign_keys=on");
    if (!db) throw std::runtime_error(db.error().Message());
    container_ = store::sqlstore::Container::New(*db, "sqlite3", log::Noop());
    if (auto st = container_->Upgrade(); !st) throw std::runtime_error(st.error().Message());
    auto device = container_->NewDevice();
    fakewa::FillLinkedDevice(*device, self);
    device->NoiseKey = keys.NoiseKey;
    device->IdentityKey = keys.IdentityKey;
    device->SignedPreKey = keys.SignedPreKey;
    if (auto st = device->Save(); !st) throw std::runtime_error(st.error().Message());

    ClientOptions o;
    o.socket.url = svc.URL();
    o.proxy = socket::NoProxy();
    http::HttpOptions ho;
    ho.extraCaPem = fakewa::TestCA::Shared().CertPem();
    o.http = std::make_shared<const http::HttpClient>(ho);
    cli_ = NewClient(device, nullptr, o);
    if (auto st = cli_->Connect(); !st) throw std::runtime_error(st.error().Message());
    if (!cli_->WaitForConnection(10s)) throw std::runtime_error("client did not log in");
    auto clock = cli_->Io().RunAndWait<clockid_t>(
        []() -> Task<Result<clockid_t>> {
          clockid_t c{};
          if (pthread_getcpuclockid(pthread_self(), &c) != 0)
            co_return Error("no CPU clock for the io thread");
          co_return c;
        },
        10s);
    if (!clock) throw std::runtime_error(clock.error().Message());
    ioClock_ = *clock;
  }
  ~LinkedClient() {
    cli_->SetAutoReconnect(false);
    cli_->Disconnect();
    cli_.reset();
    container_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LinkedClient(const LinkedClient&) = delete;
  LinkedClient& operator=(const LinkedClient&) = delete;

  Client& Cli() { return *cli_; }
  // CPU time the client's own thread has used so far.
  double IoCpuMs() const { return cpuMs(ioClock_); }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<store::sqlstore::Container> container_;
  std::unique_ptr<Client> cli_;
  clockid_t ioClock_{};
};

}  // namespace zindle::bench
