// The HTTP server over real loopback sockets. Its deadlines are read on a fake clock that the tests move on
// by hand, so that no deadline passes unless a test says so.
#include "extension/webserver/server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "extension/webserver/handlers.h"
#include "loopback_client.h"
#include "tests/unit/captured_log.h"
#include "tests/unit/fake_clock.h"

namespace extension::webserver {
namespace {

using namespace std::chrono_literals;
using testing_loopback::Client;

// Answers "ok", except /block, which holds its device call until released (a slow card read), and /big,
// whose answer is more than a socket takes at once.
constexpr std::size_t BIG_BODY = 16 << 20;

class HoldingRoutes final : public RequestHandler {
 public:
  AnswerThread AnswerOn(const Request&) const override { return AnswerThread::DEVICE; }
  Response Answer(const Request& request) override {
    if (request.target() == "/block") {
      std::unique_lock lock(mutex_);
      ++holding_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    }
    Response response{boost::beast::http::status::ok, request.version()};
    response.keep_alive(request.keep_alive());
    response.body() = request.target() == "/big" ? std::string(BIG_BODY, 'b') : "ok";
    response.prepare_payload();
    return response;
  }

  void AwaitHolding(int count) {
    std::unique_lock lock(mutex_);
    // Gives up after 5 seconds instead of hanging the whole run; the caller isn't told, and its
    // later expectations show the failure.
    changed_.wait_for(lock, 5s, [&] { return holding_ >= count; });
  }

  void Release() {
    std::lock_guard lock(mutex_);
    // Stays set for the rest of the test, so calling Release again, as TearDown does, is harmless.
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int holding_ = 0;
  bool released_ = false;
};

// Asks for closing so that the end of the answer is the end of the stream.
constexpr std::string_view GET_CLOSE = "GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";

class ServerTest : public testing::Test {
 protected:
  void Start(Limits limits = {}) {
    limits.clock = clock_.get();
    config::ServerSettings config;
    config.port = 0;
    auto started = Server::Start(log_, runtime_, config, routes_, nullptr, limits);
    ASSERT_TRUE(started) << started.error().text;
    server_ = std::move(*started);
    runtime_.Run();
  }

  void TearDown() override {
    routes_->Release();
    runtime_.Stop();
  }

  // A fresh connection's request is answered.
  bool AnswersAFreshClient() {
    Client client(server_->Port(), 2s);
    client.Send(GET_CLOSE);
    return client.ReadToEnd().starts_with("HTTP/1.1 200 OK");
  }

  // Moves the server's clock on in steps, each longer than the deadline check's period, after each waiting
  // until the check the step woke has been done (the server then sets its timer for the next one), until the
  // server closes the connection; gives how far the clock had moved by then, or nothing when it is still
  // open after `limit`. A close is seen a step or two late at most; never early.
  std::optional<std::chrono::milliseconds> ClockTimeUntilClosed(Client& client, std::chrono::milliseconds limit) {
    constexpr auto STEP = 50ms;
    for (auto moved = 0ms; moved <= limit; moved += STEP) {
      if (client.ClosedNow()) return moved;
      const auto checks = clock_->WakesAskedFor();
      clock_->Advance(STEP);
      if (!clock_->AwaitWakesAskedFor(checks + 1)) return std::nullopt;
    }
    return std::nullopt;
  }

  std::shared_ptr<testing_clock::FakeClock> clock_ = std::make_shared<testing_clock::FakeClock>();
  testing_log::CapturedLog log_;
  std::shared_ptr<HoldingRoutes> routes_ = std::make_shared<HoldingRoutes>();
  Runtime runtime_;
  std::unique_ptr<Server> server_;
};

struct StallCase {
  const char* name;
  std::string sent;                       // what the client sends before it stalls
  std::chrono::milliseconds closedAfter;  // the deadline that should close it
};

class StallTest : public ServerTest, public testing::WithParamInterface<StallCase> {};

// Idle waits are long and the request deadline short, so that the time of closing tells which one acted.
TEST_P(StallTest, StalledConnectionIsClosedByItsDeadline) {
  Limits limits;
  limits.deadlines.keepAliveIdle = 1500ms;
  limits.deadlines.request = 300ms;
  Start(limits);
  Client client(server_->Port(), 5s);
  client.Send(GetParam().sent);
  if (GetParam().sent.starts_with("GET /x HTTP/1.1\r\nHost: t\r\n\r\n")) {
    EXPECT_TRUE(client.ReadSome().starts_with("HTTP/1.1 200 OK"));
  }
  const auto closed = ClockTimeUntilClosed(client, 5s);
  ASSERT_TRUE(closed) << "still open after 5 s";
  EXPECT_GE(*closed, GetParam().closedAfter * 8 / 10);
  EXPECT_LE(*closed, GetParam().closedAfter + 1000ms);
}

// Silence before the first byte counts as idling, but once part of a request has arrived the
// shorter request deadline applies. The POST case announces 10 body bytes and sends 2, so its head
// is complete and its body never is.
INSTANTIATE_TEST_SUITE_P(
    Cases, StallTest,
    testing::Values(StallCase{"NothingSent", "", 1500ms}, StallCase{"HalfARequestHead", "GET /x HTTP/1.1\r\nHo", 300ms},
                    StallCase{"HeadWithoutItsBody", "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n12",
                              300ms},
                    StallCase{"KeptAliveAfterAnAnswer", "GET /x HTTP/1.1\r\nHost: t\r\n\r\n", 1500ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, SlowDeviceCallsHoldUpNoOtherRequest) {
  Start();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {  // more than there are I/O threads
    held.push_back(std::make_unique<Client>(server_->Port()));
    held.back()->Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  routes_->AwaitHolding(3);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(AnswersAFreshClient());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  routes_->Release();
  for (auto& client : held) EXPECT_TRUE(client->ReadSome().starts_with("HTTP/1.1 200 OK"));
}

TEST_F(ServerTest, AnswerLargerThanTheSocketTakesArrivesWholeAndInOrder) {
  Start();
  Client client(server_->Port());
  client.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\nGET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  const std::string all = client.ReadToEnd();
  const auto bigHead = all.find("\r\n\r\n");
  ASSERT_NE(bigHead, std::string::npos);
  ASSERT_GE(all.size(), bigHead + 4 + BIG_BODY);
  EXPECT_EQ(all.find_first_not_of('b', bigHead + 4), bigHead + 4 + BIG_BODY) << "the body is whole and ends there";
  EXPECT_TRUE(all.substr(bigHead + 4 + BIG_BODY).starts_with("HTTP/1.1 200 OK")) << "then the next answer";
  EXPECT_TRUE(all.ends_with("\r\n\r\nok"));
}

TEST_F(ServerTest, AtTheCeilingTheLongestIdleConnectionsMakeRoomForNewClients) {
  Limits limits;
  limits.maxConnections = 4;
  Start(limits);
  std::vector<std::unique_ptr<Client>> idle;
  for (std::size_t i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<Client>(server_->Port(), 2s));
    // A clear order of age: each of the first four is idle before the next arrives; from the fifth on, each
    // arrival makes the oldest give way.
    const auto giveUp = std::chrono::steady_clock::now() + 5s;  // only a guard against a hang
    while (server_->IdleConnectionCount() < std::min<std::size_t>(i + 1, 4) &&
           std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::yield();
    }
  }
  EXPECT_TRUE(AnswersAFreshClient());
  // A connection closed to make room leaves the table once its own task has seen the close, a moment after
  // the newcomer took its place.
  const auto giveUp = std::chrono::steady_clock::now() + 5s;  // only a guard against a hang
  while (server_->ConnectionCount() > 4 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  EXPECT_LE(server_->ConnectionCount(), 4u);
  // The oldest gave way; the youngest are still served.
  EXPECT_TRUE(idle[0]->TimeUntilClosed());
  EXPECT_TRUE(idle[1]->TimeUntilClosed());
  idle[5]->Send(GET_CLOSE);
  EXPECT_TRUE(idle[5]->ReadToEnd().starts_with("HTTP/1.1 200 OK"));
}

TEST_F(ServerTest, ConnectionsAtWorkAreNotClosedToMakeRoom) {
  Limits limits;
  limits.maxConnections = 2;
  Start(limits);
  Client first(server_->Port()), second(server_->Port());
  first.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  second.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  routes_->AwaitHolding(2);
  Client third(server_->Port(), 2s);
  third.Send(GET_CLOSE);
  EXPECT_EQ(third.ReadToEnd(), "");  // no room: refused, not answered
  routes_->Release();
  EXPECT_TRUE(first.ReadSome().starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(second.ReadSome().starts_with("HTTP/1.1 200 OK"));
}

struct RequestCase {
  const char* name;
  std::string request;
  std::string statusLine;
};

class ProtocolTest : public ServerTest, public testing::WithParamInterface<RequestCase> {};

TEST_P(ProtocolTest, Answers) {
  Start();
  Client client(server_->Port());
  client.Send(GetParam().request);
  const std::string answer = client.ReadToEnd();
  EXPECT_TRUE(answer.starts_with(GetParam().statusLine)) << answer;
}

// Chunked is accepted only as the sole coding, so "gzip, chunked" is refused although chunked
// comes last. BodyTooLarge sends no body at all: the announced length of 70000 is enough for the
// refusal. Malformed lacks the colon after Host.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolTest,
    testing::Values(RequestCase{"ChunkedBody",
                                "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nConnection: "
                                "close\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                                "HTTP/1.1 200 OK"},
                    RequestCase{"OtherTransferEncoding",
                                "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
                                "HTTP/1.1 400 Bad Request"},
                    RequestCase{"ChunkedAfterAnotherCoding",
                                "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
                                "HTTP/1.1 400 Bad Request"},
                    RequestCase{"HeadTooLarge",
                                "GET /x HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
                                "HTTP/1.1 431 Request Header Fields Too Large"},
                    RequestCase{"BodyTooLarge", "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 70000\r\n\r\n",
                                "HTTP/1.1 413 Payload Too Large"},
                    RequestCase{"Malformed", "GET /x HTTP/1.1\r\nHost t\r\n\r\n", "HTTP/1.1 400 Bad Request"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, StopEndsServingAtOnceWithConnectionsOpenAndADeviceCallHeld) {
  Start();
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 20; ++i) open.push_back(std::make_unique<Client>(server_->Port()));
  open[0]->Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  routes_->AwaitHolding(1);
  const auto start = std::chrono::steady_clock::now();
  runtime_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

// Answers right on the I/O thread, noting which thread that was.
class ThreadNotingRoutes final : public RequestHandler {
 public:
  AnswerThread AnswerOn(const Request&) const override { return AnswerThread::LOOP; }
  Response Answer(const Request& request) override {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
    Response response{boost::beast::http::status::ok, request.version()};
    response.keep_alive(request.keep_alive());
    return response;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread::id> threads_;
};

// Each I/O thread runs a loop of its own and new connections take the loops in turn, so the work of
// consecutive connections lands on different threads, and a kept-alive connection stays on its own.
TEST(RuntimeTest, ConnectionsAreSpreadOverTheLoopsAndStayOnTheirs) {
  api::SteadyClock clock;
  testing_log::CapturedLog log;
  Runtime runtime(2);
  auto routes = std::make_shared<ThreadNotingRoutes>();
  config::ServerSettings config;
  config.port = 0;
  auto server = Server::Start(log, runtime, config, routes, nullptr, Limits{.clock = &clock});
  ASSERT_TRUE(server) << server.error().text;
  runtime.Run();
  for (int connection = 0; connection < 4; ++connection) {
    Client client((*server)->Port(), 2s);
    for (int request = 0; request < 2; ++request) {
      client.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
      ASSERT_TRUE(client.ReadSome().starts_with("HTTP/1.1 200 OK"));
    }
  }
  const auto threads = routes->Threads();
  ASSERT_EQ(threads.size(), 8u);
  for (std::size_t i = 0; i < threads.size(); i += 2) EXPECT_EQ(threads[i], threads[i + 1]) << "connection " << i / 2;
  EXPECT_NE(threads[0], threads[2]);
  EXPECT_EQ(threads[0], threads[4]);
  EXPECT_EQ(threads[2], threads[6]);
  runtime.Stop();
}

// The stop waits a bounded time for device calls: at once when there are none, until one ends within the
// bound, and no longer than the bound for one a device holds.
TEST(RuntimeTest, JoinDeviceCallsWaitsForTheCallsInProgressUpToTheBound) {
  {
    Runtime idle(1);
    idle.Run();
    idle.Stop();
    EXPECT_TRUE(idle.JoinDeviceCalls(1s));
  }
  for (const bool heldPastTheBound : {false, true}) {
    Runtime runtime(1);
    runtime.Run();
    std::promise<void> release;
    std::promise<void> started;
    boost::asio::post(runtime.Device(), [&] {
      started.set_value();
      release.get_future().wait();
    });
    started.get_future().wait();
    runtime.Stop();
    std::thread releaser;
    if (!heldPastTheBound) {
      releaser = std::thread([&] {
        std::this_thread::sleep_for(50ms);
        release.set_value();
      });
    }
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(runtime.JoinDeviceCalls(300ms), !heldPastTheBound);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    if (heldPastTheBound) release.set_value();  // the runtime may be destroyed once the call has ended
    if (releaser.joinable()) releaser.join();
  }
}

}  // namespace
}  // namespace extension::webserver
