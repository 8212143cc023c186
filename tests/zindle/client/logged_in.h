#pragma once

// A paired device on the in-memory store, logged in to the fake service (with its key server)
// through a client on a manual clock: the starting point of the tests of what a linked client does.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "memory_store.h"
#include "socket/test_support.h"
#include "whatsapp/keyserver.h"
#include "whatsapp/service.h"
#include "zindle/client/client.h"
#include "zindle/client/parts.h"

namespace zindle::testing {

using namespace std::chrono_literals;

// A stanza with children, as the tests push them.
inline binary::Node node(std::string tag, binary::AttrMap attrs, std::vector<binary::Node> children = {}) {
  return binary::Node(std::move(tag), std::move(attrs), std::move(children));
}

// An attribute as text; "<none>" when the node lacks it.
inline std::string attr(const binary::Node& n, std::string_view key) {
  auto it = n.Attrs.find(key);
  return it == n.Attrs.end() ? "<none>" : it->second.Text();
}

// The events of the kinds E... a client raised, each kind in arrival order, and the type names of
// every event in order. Handlers add from the dispatcher thread; tests wait with a deadline.
template <class... E>
class EventLog {
 public:
  void Add(const events::Event& e) {
    std::lock_guard lock(mu_);
    names_.emplace_back(e.TypeName());
    (keep<E>(e), ...);
    cv_.notify_all();
  }
  // The events of kind T once there are `n` of them (or when the timeout passes).
  template <class T>
  std::vector<T> Of(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    const auto& list = std::get<std::vector<T>>(lists_);
    cv_.wait_for(lock, timeout, [&] { return list.size() >= n; });
    return list;
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  template <class T>
  void keep(const events::Event& e) {
    if (const auto* t = e.As<T>()) std::get<std::vector<T>>(lists_).push_back(*t);
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
  std::tuple<std::vector<E>...> lists_;
};

class LoggedInTest : public ::testing::Test {
 public:
  explicit LoggedInTest(types::JID own = types::NewADJID("6280000000001", 0, 7)) : ownJID(std::move(own)) {
    container = std::make_shared<store::memory::MemoryContainer>();
    device = std::make_shared<store::Device>();
    device->NoiseKey = keys::NewKeyPair();
    device->IdentityKey = keys::NewKeyPair();
    device->SignedPreKey = device->IdentityKey.CreateSignedPreKey(1);
    device->RegistrationID = 0x01020304;
    device->SetID(ownJID);
    device->Container = container;
    EXPECT_TRUE(device->Save());
    svc = std::make_unique<fakewa::Service>();
    svc->AddDevice(ownJID, device->NoiseKey.Pub);
    keyServer = std::make_unique<fakewa::KeyServer>(*svc);
    // Enough keys on the server that the login's count check uploads nothing.
    keyServer->Hold(ownJID, 50);
  }

  ~LoggedInTest() override {
    cli.reset();
    svc.reset();
  }

  // Makes the client (tests may change `options` first), connects and waits for Connected.
  void LogIn() {
    options.socket.url = svc->URL();
    options.proxy = socket::NoProxy();
    options.clock = clock;
    cli = NewClient(device, log, options);
    cli->AddEventHandler([this](const events::Event& e) {
      if (e.As<events::Connected>() == nullptr) return;
      std::lock_guard lock(mu);
      ++connected;
      cv.notify_all();
    });
    auto st = cli->Connect();
    ASSERT_TRUE(st) << st.error().Message();
    WaitConnected(1);
  }

  void WaitConnected(int n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return connected >= n; }));
  }

  // Runs `make` (a coroutine on the client's thread) and waits for its result.
  template <class T>
  Result<T> Run(std::function<Task<Result<T>>(const ClientParts&)> make) {
    auto parts = ClientInternals::Of(*cli);
    return cli->Io().RunAndWait<T>([parts, make]() { return make(parts); }, 30s);
  }

  // Waiters for answers still registered, read on the client's thread.
  std::size_t PendingResponses() {
    auto core = ClientInternals::Of(*cli).core;
    auto r = cli->Io().RunAndWait<std::size_t>(
        [core]() -> Task<Result<std::size_t>> { co_return core->pendingResponses(); }, 5s);
    return r ? *r : SIZE_MAX;
  }

  types::JID ownJID;
  ClientOptions options;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<socket::testing::CaptureLog> log = std::make_shared<socket::testing::CaptureLog>();
  std::shared_ptr<store::memory::MemoryContainer> container;
  std::shared_ptr<store::Device> device;
  std::unique_ptr<fakewa::Service> svc;
  std::unique_ptr<fakewa::KeyServer> keyServer;
  std::unique_ptr<Client> cli;
  std::mutex mu;
  std::condition_variable cv;
  int connected = 0;
};

}  // namespace zindle::testing
