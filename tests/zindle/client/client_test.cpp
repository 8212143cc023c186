// The client core against the scriptable fake service: login, refusals, requests, keep-alive,
// reconnects, the handler queue and the fail loop.
#include "zindle/client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <regex>

#include "socket/test_support.h"
#include "store/memory_store.h"
#include "whatsapp/service.h"
#include "zindle/client/parts.h"

namespace zindle {
namespace {

using namespace std::chrono_literals;
using socket::testing::CaptureLog;

// Every event as one line of text, so that tests compare what they saw at a glance.
std::string describe(const events::Event& e) {
  std::string out(e.TypeName());
  if (auto* lo = e.As<events::LoggedOut>()) {
    out += fmt::format(" OnConnect={} Reason={}", lo->OnConnect, lo->Reason.String());
  } else if (auto* tb = e.As<events::TemporaryBan>()) {
    out += " " + tb->String();
  } else if (auto* cf = e.As<events::ConnectFailure>()) {
    out += " " + cf->Reason.String();
  } else if (auto* se = e.As<events::StreamError>()) {
    out += " code=" + se->Code;
  } else if (auto* ka = e.As<events::KeepAliveTimeout>()) {
    out += fmt::format(" count={}", ka->ErrorCount);
  } else if (auto* op = e.As<events::OfflineSyncPreview>()) {
    out += fmt::format(" {} {} {} {} {}", op->Total, op->AppDataChanges, op->Messages, op->Notifications,
                       op->Receipts);
  } else if (auto* oc = e.As<events::OfflineSyncCompleted>()) {
    out += fmt::format(" {}", oc->Count);
  }
  return out;
}

class EventLog {
 public:
  EventHandler Handler() {
    return [this](const events::Event& e) {
      std::lock_guard lock(mu_);
      seen_.push_back(describe(e));
      cv_.notify_all();
    };
  }
  // Waits until `line` has been seen `times` times in all.
  bool WaitFor(std::string_view line, std::size_t times = 1, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return countLocked(line) >= times; });
  }
  std::size_t Count(std::string_view line) {
    std::lock_guard lock(mu_);
    return countLocked(line);
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::size_t countLocked(std::string_view line) const {
    return static_cast<std::size_t>(std::ranges::count(seen_, line));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

const types::JID kDeviceJID = types::NewADJID("123", 0, 7);

std::shared_ptr<store::Device> pairedDevice(
    const std::shared_ptr<store::memory::MemoryContainer>& container) {
  auto d = std::make_shared<store::Device>();
  d->NoiseKey = keys::NewKeyPair();
  d->IdentityKey = keys::NewKeyPair();
  d->SignedPreKey = d->IdentityKey.CreateSignedPreKey(1);
  d->RegistrationID = 42;
  d->SetID(kDeviceJID);
  d->Container = container;
  EXPECT_TRUE(d->Save());
  return d;
}

// A paired device, a client on a manual clock and the fake service that knows the device.
class ClientTest : public ::testing::Test {
 public:
  ClientTest() { Make(); }

  void Make() {
    container = std::make_shared<store::memory::MemoryContainer>();
    device = pairedDevice(container);
    svc = std::make_unique<fakewa::Service>();
    svc->AddDevice(kDeviceJID, device->NoiseKey.Pub);
    ClientOptions o;
    o.socket.url = svc->URL();
    o.proxy = socket::NoProxy();
    o.clock = clock;
    cli = NewClient(device, log, o);
    cli->AddEventHandler(events.Handler());
  }

  ~ClientTest() override {
    cli.reset();
    svc.reset();
  }

  // Connects and waits until the client is logged in and Connected was delivered.
  void LogIn(std::size_t connectedBefore = 0) {
    auto st = cli->Connect();
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(events.WaitFor("events.Connected", connectedBefore + 1));
    ASSERT_TRUE(cli->WaitForConnection(5s));
  }

  // Runs a query on the client's thread from the test thread.
  Result<binary::Node> Query(InfoQuery q) {
    auto core = ClientInternals::Of(*cli).core;
    return cli->Io().RunAndWait<binary::Node>(
        [core, q]() -> Task<Result<binary::Node>> { co_return co_await core->sendIQ(q); }, 30s);
  }
  // The same, started now and finished later, so the test can act while it waits.
  std::future<Result<binary::Node>> QueryLater(InfoQuery q) {
    return std::async(std::launch::async, [this, q] { return Query(q); });
  }

  std::size_t PendingWaiters() {
    auto core = ClientInternals::Of(*cli).core;
    auto r = cli->Io().RunAndWait<std::size_t>(
        [core]() -> Task<Result<std::size_t>> { co_return core->pendingResponses(); }, 5s);
    return r ? *r : SIZE_MAX;
  }

  static InfoQuery Q(std::string xmlns) {
    return InfoQuery{.Namespace = std::move(xmlns),
                     .Type = "get",
                     .To = types::ServerJID,
                     .Content = std::vector<binary::Node>{binary::Node("query")}};
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
  std::shared_ptr<store::memory::MemoryContainer> container;
  std::shared_ptr<store::Device> device;
  std::unique_ptr<fakewa::Service> svc;
  std::unique_ptr<Client> cli;
  EventLog events;
};

TEST_F(ClientTest, LogsInGoesActiveAndLogsOut) {
  svc->SetIQ("md", fakewa::IQAnswer::Result());
  LogIn();
  auto payloads = svc->Payloads();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].username(), 123u);
  EXPECT_EQ(payloads[0].device(), 7u);
  EXPECT_TRUE(payloads[0].passive());
  // Right after the login the client tells the server it is active.
  auto passive = svc->WaitForNode(fakewa::Service::IsIQ("passive", "set"));
  ASSERT_TRUE(passive);
  auto children = passive->node.GetChildren();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].Tag, "active");
  EXPECT_TRUE(cli->IsConnected());
  EXPECT_TRUE(cli->IsLoggedIn());

  auto again = cli->Connect();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "websocket is already connected");

  ASSERT_TRUE(cli->Logout());
  auto remove = svc->WaitForNode(fakewa::Service::IsIQ("md", "set"));
  ASSERT_TRUE(remove);
  const auto& rc = remove->node.GetChildByTag("remove-companion-device");
  EXPECT_EQ(rc.Tag, "remove-companion-device");
  auto ag = rc.AttrGetter();
  EXPECT_EQ(ag.JID("jid"), kDeviceJID);
  EXPECT_EQ(ag.String("reason"), "user_initiated");
  EXPECT_FALSE(device->ID());
  EXPECT_FALSE(container->Has(kDeviceJID));
  auto end = svc->WaitEnded(1);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->closeFrame);
  EXPECT_EQ(end->code, 1000);
  EXPECT_FALSE(cli->IsConnected());
  EXPECT_EQ(events.Count("events.Disconnected"), 0u);
}

TEST_F(ClientTest, LogoutWithoutDeviceSendsNothing) {
  LogIn();
  device->SetID(std::nullopt);
  auto before = svc->Nodes().size();
  auto st = cli->Logout();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the store doesn't contain a device JID");
  EXPECT_TRUE(is(st.error(), ErrNotLoggedIn));
  EXPECT_EQ(svc->Nodes().size(), before);
}

TEST_F(ClientTest, ConnectFailsCleanlyWithoutAServer) {
  svc.reset();  // nothing listens on the port any more
  auto st = cli->Connect();
  ASSERT_FALSE(st);
  EXPECT_FALSE(cli->IsConnected());
}

TEST_F(ClientTest, EventHandlerIdsAreProcessWideAndRemovalKeepsOrder) {
  auto other = NewClient(std::make_shared<store::Device>(), nullptr);
  std::vector<std::string> order;
  std::mutex mu;
  std::condition_variable cv;
  auto add = [&](Client& c, std::string name) {
    return c.AddEventHandler([&, name](const events::Event&) {
      std::lock_guard lock(mu);
      order.push_back(name);
      cv.notify_all();
    });
  };
  auto a = add(*cli, "a");
  auto b = add(*other, "other");
  auto c = add(*cli, "c");
  auto d = add(*cli, "d");
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, a + 2);
  EXPECT_EQ(d, a + 3);
  EXPECT_TRUE(cli->RemoveEventHandler(c));
  EXPECT_FALSE(cli->RemoveEventHandler(c));
  EXPECT_FALSE(cli->RemoveEventHandler(b)) << "ids of another client are not this client's";
  // A handler that throws is logged, and the handlers after it still see the event.
  cli->AddEventHandler([](const events::Event& e) {
    if (e.As<events::StreamReplaced>()) throw std::runtime_error("boom");
  });
  auto last = add(*cli, "last");
  EXPECT_EQ(last, d + 2);
  LogIn();
  ASSERT_TRUE(svc->Push(fakewa::nodes::Replaced()));
  ASSERT_TRUE(events.WaitFor("events.StreamReplaced"));
  ASSERT_TRUE(
      log->WaitFor(log::Level::Error, "Event handler panicked while handling a events.StreamReplaced: boom"));
  ASSERT_TRUE(svc->Push(fakewa::nodes::IB({binary::Node("offline", {{"count", "3"}})})));
  // Every event reaches a, d and last, in the order they were added.
  std::vector<std::string> want{"a", "d", "last", "a", "d", "last", "a", "d", "last"};
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return order.size() >= want.size(); });
    EXPECT_EQ(order, want);
  }
  // The handlers write into this test's locals: no event may reach them after it.
  cli.reset();
}

// --- Login refused -------------------------------------------------------------------------

struct Refusal {
  std::string name;
  fakewa::LoginAnswer answer;
  std::string event;  // empty: none
  bool deleted;
  bool reconnects;
};

class LoginRefusalTest : public ClientTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(LoginRefusalTest, RaisesItsEventAndReconnectsOnlyWhenDue) {
  const auto& p = GetParam();
  svc->QueueLogin(p.answer);
  ASSERT_TRUE(cli->Connect());
  ASSERT_TRUE(svc->WaitEnded(1));
  if (!p.event.empty()) {
    EXPECT_TRUE(events.WaitFor(p.event)) << ::testing::PrintToString(events.All());
  }
  if (p.reconnects) {
    // The second connection gets the default answer and logs in.
    ASSERT_TRUE(events.WaitFor("events.Connected")) << ::testing::PrintToString(events.All());
    EXPECT_GE(svc->Accepted(), 2u);
    EXPECT_TRUE(cli->WaitForConnection(5s));
  } else {
    ASSERT_TRUE(log->WaitFor(log::Level::Debug, "OnDisconnect() called, but it was expected"));
    EXPECT_EQ(events.Count("events.Disconnected"), 0u);
    EXPECT_EQ(svc->Accepted(), 1u);
    EXPECT_FALSE(cli->IsConnected());
  }
  EXPECT_EQ(!device->ID().has_value(), p.deleted);
  EXPECT_EQ(!container->Has(kDeviceJID), p.deleted);
}

using LA = fakewa::LoginAnswer;
INSTANTIATE_TEST_SUITE_P(
    Reasons, LoginRefusalTest,
    ::testing::Values(
        Refusal{"Failure401", LA::Failure(401),
                "events.LoggedOut OnConnect=true Reason=401: logged out from another device", true, false},
        Refusal{"Failure403", LA::Failure(403),
                "events.LoggedOut OnConnect=true Reason=403: primary device was logged out", true, false},
        Refusal{"Failure406", LA::Failure(406),
                "events.LoggedOut OnConnect=true Reason=406: logged out for unknown reason", true, false},
        Refusal{"TempBan", LA::TempBan(101, 3600),
                "events.TemporaryBan You've been temporarily banned: 101: you sent too many messages to "
                "people who "
                "don't have you in their address books. The ban expires in 1h0m0s",
                false, false},
        Refusal{"TempBanUnknownCode", LA::TempBan(999, 0),
                "events.TemporaryBan You've been temporarily banned: 999: you may have violated the terms of "
                "service (unknown error)",
                false, false},
        Refusal{"Outdated", LA::Failure(405), "events.ClientOutdated", false, false},
        Refusal{"BadUserAgent", LA::Failure(409), "events.ConnectFailure 409: client user agent was rejected",
                false, false},
        Refusal{"UnknownReason", LA::Failure(499), "events.ConnectFailure 499: unknown error", false, false},
        Refusal{"Failure503", LA::Failure(503), "events.Disconnected", false, true},
        Refusal{"Stream515", LA::StreamError("515"), "", false, true},
        Refusal{"DeviceRemoved", LA::DeviceRemoved(),
                "events.LoggedOut OnConnect=false Reason=401: logged out from another device", true, false},
        Refusal{"Replaced", LA::Replaced(), "events.StreamReplaced", false, false},
        Refusal{"Stream503", LA::StreamError("503"), "events.Disconnected", false, true},
        Refusal{"StreamUnknown", LA::StreamError("999"), "events.StreamError code=999", false, true}),
    [](const auto& param) { return param.param.name; });

// --- Requests ------------------------------------------------------------------------------

TEST_F(ClientTest, RequestIdsShareAPrefixAndCountFromOne) {
  auto core = ClientInternals::Of(*cli).core;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(core->generateRequestID());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ids[0], m, std::regex(R"(^(\d{1,3}\.\d{1,3}-)1$)"))) << ids[0];
  EXPECT_EQ(ids[1], m[1].str() + "2");
  EXPECT_EQ(ids[2], m[1].str() + "3");
}

struct Answer {
  std::string name;
  fakewa::IQAnswer answer;
  std::string error;  // empty: success
  const Error* matches;
};

class AnswerTest : public ClientTest, public ::testing::WithParamInterface<Answer> {};

TEST_P(AnswerTest, BecomesResultOrError) {
  const auto& p = GetParam();
  svc->SetIQ("test", p.answer);
  LogIn();
  auto q = Q("test");
  q.ID = "ID";
  auto r = Query(q);
  if (p.error.empty()) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->AttrGetter().String("type"), "result");
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), p.error);
  if (p.matches != nullptr) {
    EXPECT_TRUE(is(r.error(), *p.matches));
  }
  EXPECT_FALSE(is(r.error(), ErrIQForbidden) && p.matches != &ErrIQForbidden);
  EXPECT_NE(AsIQError(r.error()), nullptr);
}

fakewa::IQAnswer answerWith(std::function<binary::Node(const binary::Node&)> fn) {
  return fakewa::IQAnswer::With(
      [fn](const binary::Node& req) -> std::optional<binary::Node> { return fn(req); });
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(
        Answer{"Result", fakewa::IQAnswer::Result(), "", nullptr},
        Answer{"NotFound", fakewa::IQAnswer::Error(404, "item-not-found"),
               "info query returned status 404: item-not-found", &ErrIQNotFound},
        Answer{"Forbidden", fakewa::IQAnswer::Error(403, "forbidden"),
               "info query returned status 403: forbidden", &ErrIQForbidden},
        Answer{"ErrorWithoutCode", answerWith([](const binary::Node& req) {
                 auto n = fakewa::nodes::IQResult(
                     req, std::vector<binary::Node>{binary::Node("error", {{"x", "1"}})});
                 n.Attrs["type"] = "error";
                 return n;
               }),
               R"(info query returned unknown error: <error x="1"/>)", nullptr},
        Answer{"ErrorWithoutChild", answerWith([](const binary::Node& req) {
                 auto n = fakewa::nodes::IQResult(req);
                 n.Attrs["type"] = "error";
                 return n;
               }),
               R"(info query returned unexpected response: <iq from="s.whatsapp.net" id="ID" type="error"/>)",
               nullptr},
        Answer{"OtherType", answerWith([](const binary::Node& req) {
                 auto n = fakewa::nodes::IQResult(req);
                 n.Attrs["type"] = "weird";
                 return n;
               }),
               R"(info query returned unexpected response: <iq from="s.whatsapp.net" id="ID" type="weird"/>)",
               nullptr}),
    [](const auto& param) { return param.param.name; });

TEST_F(ClientTest, QueryTimesOutAfterSeventyFiveSecondsAndItsLateAnswerIsDropped) {
  svc->SetIQ("slow", fakewa::IQAnswer::Silent());
  LogIn();
  auto pending = QueryLater(Q("slow"));
  auto req = svc->WaitForNode(fakewa::Service::IsIQ("slow"));
  ASSERT_TRUE(req);
  ASSERT_TRUE(clock->WaitForSleepers(2, 5s));  // the keep-alive interval and the query's timeout
  clock->Advance(defaultRequestTimeout - 1ms);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  clock->Advance(1ms);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "info query timed out");
  // The waiter stays until its id is answered; the answer goes nowhere.
  EXPECT_EQ(PendingWaiters(), 1u);
  ASSERT_TRUE(svc->Push(fakewa::nodes::IQResult(req->node)));
  ASSERT_TRUE(svc->Push(binary::Node("ack", {{"id", "nobody-waits"}})));
  ASSERT_TRUE(svc->Push(binary::Node("nohandler")));
  ASSERT_TRUE(log->WaitFor(log::Level::Debug, "Didn't handle WhatsApp node nohandler"));
  EXPECT_EQ(PendingWaiters(), 0u);
  EXPECT_FALSE(log->Has(log::Level::Debug, "Didn't handle WhatsApp node ack"));
  EXPECT_FALSE(log->Has(log::Level::Debug, "Didn't handle WhatsApp node iq"));
  EXPECT_TRUE(cli->IsLoggedIn());
}

// The logged-in flag outlives a dropped connection, so only a new "success" may release the
// resend: the next connection's handshake alone must not.
TEST_F(ClientTest, AQueryCutOffIsNotResentBeforeTheNextConnectionLogsIn) {
  svc->SetIQ("cut", fakewa::IQAnswer::With([&](const binary::Node&) -> std::optional<binary::Node> {
               svc->Current()->Abort();
               return std::nullopt;
             }));
  LogIn();
  svc->QueueLogin(fakewa::LoginAnswer::Silent());
  auto pending = QueryLater(Q("cut"));
  ASSERT_TRUE(svc->WaitSession(2)) << "no reconnect";
  // The retry waits five seconds of the client's clock for a login that never comes.
  ASSERT_TRUE(clock->WaitForSleeper(5s - 1ms, 5s + 1ms, 5s));
  clock->Advance(5s);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrIQDisconnected)) << r.error().Message();
  std::size_t sent = 0;
  for (const auto& n : svc->Nodes()) {
    if (n.node.Tag == "iq" && n.node.AttrGetter().OptionalString("xmlns") == "cut") ++sent;
  }
  EXPECT_EQ(sent, 1u) << "resent into a connection that had not logged in";
}

TEST_F(ClientTest, QueryInterruptedByDisconnectIsResentOnceWithTheSameId) {
  std::atomic<int> asked{0};
  svc->SetIQ("flaky", fakewa::IQAnswer::With([&](const binary::Node& req) -> std::optional<binary::Node> {
               if (asked++ == 0) {
                 svc->Current()->Abort();
                 return std::nullopt;
               }
               return fakewa::nodes::IQResult(req);
             }));
  LogIn();
  auto r = Query(Q("flaky"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(asked.load(), 2);
  std::vector<std::string> ids;
  for (const auto& n : svc->Nodes()) {
    if (n.node.Tag == "iq" && n.node.AttrGetter().OptionalString("xmlns") == "flaky") {
      ids.push_back(n.node.AttrGetter().String("id"));
    }
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_TRUE(events.WaitFor("events.Disconnected"));
  EXPECT_TRUE(events.WaitFor("events.Connected", 2));
}

TEST_F(ClientTest, QueryInterruptedWithoutRetryOrByAnAuthErrorFailsAtOnce) {
  svc->SetIQ("x", fakewa::IQAnswer::Silent());
  LogIn();
  auto q = Q("x");
  q.NoRetry = true;
  auto pending = QueryLater(q);
  ASSERT_TRUE(svc->WaitForNode(fakewa::Service::IsIQ("x")));
  svc->Abort();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "websocket disconnected before info query returned response");
  EXPECT_TRUE(is(r.error(), ErrIQDisconnected));

  ASSERT_TRUE(events.WaitFor("events.Connected", 2));
  auto second = QueryLater(Q("x"));
  ASSERT_TRUE(svc->WaitForNode(fakewa::Service::IsIQ("x")));
  ASSERT_TRUE(svc->Push(fakewa::nodes::DeviceRemoved()));
  auto r2 = second.get();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(is(r2.error(), ErrIQDisconnected));
  EXPECT_FALSE(cli->IsLoggedIn());
}

// --- Keep-alive ------------------------------------------------------------------------------

TEST_F(ClientTest, KeepAliveReportsMissedPingsAndTheirRecovery) {
  LogIn();
  // The keep-alive interval is the only sleeper with 20 to 30 s left; the response deadline has
  // exactly 10 s.
  auto ping = [&] {
    if (!clock->WaitForSleeper(20s, 30s, 5s)) return false;
    clock->Advance(30s);
    return svc->WaitForNode(fakewa::Service::IsIQ("w:p", "get")).has_value();
  };
  ASSERT_TRUE(ping());
  // Answered: the loop sleeps again. Only then may pings go unanswered, or this one might be.
  ASSERT_TRUE(clock->WaitForSleeper(20s, 30s, 5s));
  svc->SilentPings(true);
  for (int missed = 1; missed <= 2; ++missed) {
    ASSERT_TRUE(ping());
    ASSERT_TRUE(clock->WaitForSleeper(10s, 10s + 1ns, 5s));
    clock->Advance(10s - 1ms);
    EXPECT_TRUE(clock->WaitForSleeper(1ms, 1ms + 1ns, 0ms)) << "the deadline is not due yet";
    clock->Advance(1ms);
    ASSERT_TRUE(events.WaitFor(fmt::format("events.KeepAliveTimeout count={}", missed)));
  }
  ASSERT_TRUE(log->WaitFor(log::Level::Warn, "Keepalive timed out"));
  svc->SilentPings(false);
  ASSERT_TRUE(ping());
  ASSERT_TRUE(events.WaitFor("events.KeepAliveRestored"));
  ASSERT_TRUE(ping());
  ASSERT_TRUE(clock->WaitForSleeper(20s, 30s, 5s));
  // Keep-alive failures never close the connection.
  EXPECT_TRUE(cli->IsConnected());
  EXPECT_EQ(events.Count("events.KeepAliveRestored"), 1u);
  EXPECT_EQ(events.Count("events.Disconnected"), 0u);
}

// --- Reconnects ------------------------------------------------------------------------------

TEST_F(ClientTest, AutomaticReconnectBacksOffByTwoSecondsAFailure) {
  LogIn();
  // Connections 2 and 3 die before the server hello; 4 is healthy.
  svc->DropAtFrame(2, 2);
  svc->DropAtFrame(2, 3);
  svc->Abort();
  ASSERT_TRUE(events.WaitFor("events.Disconnected"));
  ASSERT_TRUE(svc->WaitAccepted(2));  // the first attempt goes at once
  for (auto [attempt, delay] : {std::pair{3u, 2s}, std::pair{4u, 4s}}) {
    ASSERT_TRUE(
        log->WaitFor(log::Level::Debug, fmt::format("Automatically reconnecting after {}s", delay.count())));
    ASSERT_TRUE(clock->WaitForSleepers(1, 5s));
    clock->Advance(delay - 1ms);
    EXPECT_EQ(clock->Sleepers(), 1u);
    EXPECT_EQ(svc->Accepted(), attempt - 1);
    clock->Advance(1ms);
    ASSERT_TRUE(svc->WaitAccepted(attempt));
  }
  ASSERT_TRUE(events.WaitFor("events.Connected", 2));
  EXPECT_EQ(cli->AutoReconnectErrors(), 0);
  EXPECT_EQ(events.Count("events.Disconnected"), 1u);
}

TEST_F(ClientTest, ManualDisconnectNeitherReportsNorReconnects) {
  LogIn();
  cli->Disconnect();
  auto end = svc->WaitEnded(1);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 1000);
  EXPECT_FALSE(cli->IsConnected());
  // Connecting again works on a fresh socket (it sends the connection header again).
  LogIn(1);
  EXPECT_EQ(svc->Accepted(), 2u);
  EXPECT_EQ(events.Count("events.Disconnected"), 0u);
}

// --- The handler queue ----------------------------------------------------------------------

TEST_F(ClientTest, HandlersRunInOrderAndSlowOrFailingOnesDoNotStopTheQueue) {
  auto seen = std::make_shared<Channel<std::string>>(16);
  auto clk = clock;
  auto core = ClientInternals::Of(*cli).core;
  ASSERT_TRUE(cli->Io().RunAndWait(
      [core, seen, clk]() -> Task<Status> {
        core->setNodeHandler("mark", [seen](binary::Node n) -> Task<void> {
          seen->Offer(n.AttrGetter().String("n"));
          co_return;
        });
        core->setNodeHandler("boom", [](binary::Node) -> Task<void> {
          throw std::runtime_error("handler bug");
          co_return;
        });
        core->setNodeHandler("slow", [seen, clk](binary::Node) -> Task<void> {
          co_await clk->Sleep(6min);
          seen->Offer("slow done");
        });
        co_return Ok();
      },
      5s));
  LogIn();
  for (auto* n : {"1", "2"}) ASSERT_TRUE(svc->Push(binary::Node("mark", {{"n", n}})));
  ASSERT_TRUE(svc->Push(binary::Node("boom")));
  ASSERT_TRUE(svc->Push(binary::Node("mark", {{"n", "3"}})));
  ASSERT_TRUE(svc->Push(binary::Node("slow")));
  ASSERT_TRUE(svc->Push(binary::Node("mark", {{"n", "4"}})));
  for (auto* want : {"1", "2", "3"}) {
    std::string got;
    ASSERT_EQ(seen->ReceiveFor(5s, got), RecvStatus::Ok);
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(log->Has(log::Level::Error, "handler bug"));
  // "4" waits behind the slow handler until it has run for 5 minutes.
  ASSERT_TRUE(clock->WaitForSleepers(3, 5s));  // keep-alive, the slow handler, the overrun limit
  clock->Advance(5min - 1ms);
  std::string got;
  EXPECT_EQ(seen->ReceiveFor(50ms, got), RecvStatus::TimedOut);
  clock->Advance(1ms);
  ASSERT_EQ(seen->ReceiveFor(5s, got), RecvStatus::Ok);
  EXPECT_EQ(got, "4");
  EXPECT_TRUE(
      log->Has(log::Level::Warn, "Node handling is taking long for <slow/> - continuing in background"));
  clock->Advance(1min);
  ASSERT_EQ(seen->ReceiveFor(5s, got), RecvStatus::Ok);
  EXPECT_EQ(got, "slow done");
  EXPECT_TRUE(log->WaitFor(log::Level::Warn, "Node handling took 360000ms for <slow/>"));
}

// An event handler that does not return holds up only what waits for it: events queue in order,
// incoming stanzas wait (unacknowledged) once the backlog is full, and the connection itself goes
// on: queries are answered and keep-alives keep their pace. A handler that throws does not keep
// the event from the handlers after it.
TEST_F(ClientTest, AStuckEventHandlerPausesStanzasButNotTheConnection) {
  struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<bool> isOpen{false};
    void Open() {
      if (!isOpen.exchange(true)) open.set_value();
    }
    // The client's destructor waits for the dispatcher: never leave it stuck.
    ~Gate() { Open(); }
  };
  auto gate = std::make_shared<Gate>();
  const int total = static_cast<int>(eventBacklogLimit) + 100;
  std::atomic<int> afterThrow{0};
  // Set by the handler after the throwing one once it has seen every event: the recorder of the
  // fixture runs before it, so its count alone does not say this handler is done.
  auto allAfterThrow = std::make_shared<std::promise<void>>();
  auto afterThrowDone = allAfterThrow->get_future();
  std::atomic<bool> stuck{false};
  cli->AddEventHandler([](const events::Event& e) {
    if (e.As<events::Presence>()) throw std::runtime_error("handler bug");
  });
  cli->AddEventHandler([&afterThrow, allAfterThrow, total](const events::Event& e) {
    if (e.As<events::Presence>() && ++afterThrow == total) allAfterThrow->set_value();
  });
  cli->AddEventHandler([gate, &stuck](const events::Event& e) {
    if (e.As<events::Presence>() && !stuck.exchange(true)) gate->opened.wait();
  });
  svc->SetIQ("probe", fakewa::IQAnswer::Result());
  LogIn();

  for (int i = 0; i < total; ++i)
    ASSERT_TRUE(
        svc->Push(binary::Node("presence", {{"from", types::NewJID("6281111", types::DefaultUserServer)}})));
  ASSERT_TRUE(log->WaitFor(log::Level::Warn, "pausing node handling until they catch up", 60s));

  auto answer = Query(Q("probe"));
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_TRUE(clock->WaitForSleeper(20s, 30s, 5s));
  clock->Advance(30s);
  ASSERT_TRUE(svc->WaitForNode(fakewa::Service::IsIQ("w:p", "get")));
  // Answered in time: the loop sleeps for the next interval instead of waiting out the deadline.
  ASSERT_TRUE(clock->WaitForSleeper(20s, 30s, 5s));
  EXPECT_TRUE(cli->IsConnected());

  gate->Open();
  ASSERT_TRUE(events.WaitFor("events.Presence", static_cast<std::size_t>(total), 30s));
  ASSERT_EQ(afterThrowDone.wait_for(30s), std::future_status::ready) << afterThrow.load() << " of " << total;
  EXPECT_EQ(events.Count("events.KeepAliveTimeout count=1"), 0u);
}

TEST_F(ClientTest, OfflineSyncNoticesAndMalformedServerNodesAreSurvived) {
  LogIn();
  ASSERT_TRUE(svc->Push(fakewa::nodes::IB(
      {binary::Node(
           "offline_preview",
           {{"count", "9"}, {"appdata", "1"}, {"message", "5"}, {"notification", "2"}, {"receipt", "1"}}),
       binary::Node("downgrade_webclient"), binary::Node("unknown")})));
  ASSERT_TRUE(events.WaitFor("events.OfflineSyncPreview 9 1 5 2 1"));
  ASSERT_TRUE(events.WaitFor("events.QRScannedWithoutMultidevice"));
  // Wrong types and missing attributes: read as zero or empty, logged where it matters, no crash.
  std::vector<binary::Node> bad{
      binary::Node("ib", {}, std::string("not children")),
      binary::Node("ib", {}, std::vector<binary::Node>{binary::Node("offline", {{"count", "many"}})}),
      binary::Node("iq", {{"from", "s.whatsapp.net"}, {"type", "set"}}),
      binary::Node("iq", {{"id", kDeviceJID}}),
      binary::Node("success", {{"t", "yesterday"}}),
  };
  for (const auto& n : bad) ASSERT_TRUE(svc->Push(n));
  ASSERT_TRUE(svc->PushPlain(Bytes{0x00, 0xF8}));  // a list header with no size
  ASSERT_TRUE(svc->PushPlain(Bytes{0x02, 0x01}));  // compressed flag on bytes that are not zlib
  ASSERT_TRUE(log->WaitFor(log::Level::Warn, "Failed to decompress frame"));
  ASSERT_TRUE(log->WaitFor(log::Level::Warn, "Failed to decode node in frame"));
  ASSERT_TRUE(events.WaitFor("events.OfflineSyncCompleted 0"));
  // The connection still works.
  auto r = Query(Q("passive"));
  EXPECT_TRUE(r) << r.error().Message();
}

// --- Fail loop -------------------------------------------------------------------------------

// The connection dies at each frame of the login and the first two queries in turn: the client
// ends logged in on a new connection (or Connect reports a clean error and the next Connect
// works), every query is answered, Connected comes once per login and no waiter is left.
TEST(ClientFailLoop, DroppedAtEveryFrameTheClientRecovers) {
  // Frames: 1-3 handshake, 4 success, 5/6 prekey count and answer, 7/8 active iq and answer,
  // 9/10 first query, 11/12 second.
  for (std::size_t n = 1; n <= 12; ++n) {
    SCOPED_TRACE(fmt::format("drop at frame {}", n));
    struct Loop : ClientTest {
      void TestBody() override {}
    } t;
    t.svc->SetIQ("q", fakewa::IQAnswer::Result());
    t.svc->DropAtFrame(n, 1);
    auto st = t.cli->Connect();
    if (!st) {
      EXPECT_LE(n, 3u) << st.error().Message();
      ASSERT_TRUE(t.cli->Connect());
    }
    // A login cut short is followed by a reconnect; queries go to the new connection (one sent
    // into the dying socket may fail at once with its write error, which is not what this tests).
    if (n <= 8) {
      ASSERT_TRUE(t.svc->WaitAccepted(2));
    } else {
      // The login's own queries (frames 5-8) go out after WaitForConnection returns: the first
      // query is frame 9 only once they are done.
      ASSERT_TRUE(t.events.WaitFor("events.Connected"));
    }
    ASSERT_TRUE(t.cli->WaitForConnection(10s));
    for (int i = 0; i < 2; ++i) {
      auto r = t.Query(ClientTest::Q("q"));
      ASSERT_TRUE(r) << r.error().Message();
    }
    // Connection 1 logged in when its success frame got through.
    std::size_t logins = n >= 5 ? 2 : 1;
    ASSERT_TRUE(t.events.WaitFor("events.Connected", logins)) << ::testing::PrintToString(t.events.All());
    EXPECT_EQ(t.events.Count("events.Connected"), logins);
    EXPECT_EQ(t.svc->Accepted(), 2u);
    EXPECT_EQ(t.PendingWaiters(), 0u);
  }
}

}  // namespace
}  // namespace zindle
