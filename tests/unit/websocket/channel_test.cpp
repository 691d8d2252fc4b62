// The push channel behind a real server over loopback, with a real WebSocket client, on a fake clock that
// the tests move by hand, so that announcements, waits, departures and stuck pages can be watched as they
// happen, whatever the machine's speed.
#include "extension/websocket/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "extension/webserver/refusal_log.h"
#include "extension/webserver/server.h"
#include "extension/websocket/message.h"
#include "fakes.h"
#include "tests/unit/captured_log.h"
#include "tests/unit/fake_clock.h"

namespace extension::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using namespace testing_fakes;
using tcp = asio::ip::tcp;

const std::vector<model::Reader> SCANNER{{"scanner", true}};
const std::string READERS_MESSAGE = "{\"type\":\"readers\",\"data\":[{\"name\":\"scanner\",\"card\":true}]}\n";

model::Policy Record(std::string number, std::size_t nameLength = 4) {
  model::Policy policy;
  policy.device = "BARCODE_SCANNER";
  policy.name = std::string(nameLength, 'a');
  policy.number = std::move(number);
  return policy;
}

// A device whose record changes at every pass, with a long name so that messages fill socket buffers fast.
class ChangingHandler final : public api::Handler {
 public:
  std::atomic<int> calls = 0;
  void Destroy() override {}
  void Init(const model::config::DeviceConfig&) override {}
  api::Result<std::vector<model::Reader>> GetReaders() override { return SCANNER; }
  api::Result<model::Policy> GetData() override { return Record(std::to_string(++calls), 1 << 20); }
};

// A device for the tests of changes. Until a record is set, each read gives a record of its own, stamped
// with the clock's time and the read's number: every pass then sends every page it serves a message, so that
// a test can count the passes and tell that the pass of the time it stands at has been. Reads can be made to
// wait at a gate.
class ChangeDevice final : public api::Handler {
 public:
  explicit ChangeDevice(std::shared_ptr<api::Clock> clock) : clock_(std::move(clock)) {}

  // The stamp of the reads at `time`, up to the read's number.
  static std::string StampAt(api::Clock::TimePoint time) {
    return "at " + std::to_string(time.time_since_epoch().count()) + " #";
  }

  void Destroy() override {}
  void Init(const model::config::DeviceConfig&) override {}
  void SetChangeListener(std::function<void()> listener) override { listener_ = std::move(listener); }
  // The device says it may have something new (a card, a scan, a reader: all the same call).
  void Changed() { listener_(); }
  api::Result<std::vector<model::Reader>> GetReaders() override {
    std::lock_guard lock(mutex_);
    return readers_;
  }
  api::Result<model::Policy> GetData() override {
    std::unique_lock lock(mutex_);
    ++calls_;
    const auto answer =
        record_ ? *record_ : api::Result<model::Policy>(Record(StampAt(clock_->Now()) + std::to_string(calls_)));
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    return answer;
  }

  void Set(api::Result<model::Policy> record, std::vector<model::Reader> readers = SCANNER) {
    std::lock_guard lock(mutex_);
    record_ = std::move(record);
    readers_ = std::move(readers);
  }
  void Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until `count` reads in all have come (to the gate, when it is closed).
  bool AwaitCalls(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return calls_ >= count; });
  }

 private:
  std::shared_ptr<api::Clock> clock_;
  std::function<void()> listener_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<api::Result<model::Policy>> record_;
  std::vector<model::Reader> readers_ = SCANNER;
  bool open_ = true;
  int calls_ = 0;
};

// A page as a browser would run it, over a blocking Beast client. `receiveBuffer` small: a page that
// reads slowly fills up at once.
class PageClient {
 public:
  explicit PageClient(int port, int receiveBuffer = 0) : socket_(io_) {
    tcp::socket& raw = socket_.next_layer();
    raw.open(tcp::v4());
    if (receiveBuffer > 0) raw.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    timeval timeout{5, 0};  // no read in these tests waits longer
    ::setsockopt(raw.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    raw.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    socket_.handshake("127.0.0.1", "/");
  }

  void Send(std::string_view text) { socket_.write(asio::buffer(text.data(), text.size())); }

  // The next message, or the error that ended the read.
  api::Result<std::string> Read() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    socket_.read(buffer, ec);
    if (ec) return api::Fail(ec.message());
    return beast::buffers_to_string(buffer.data());
  }

  // Sends a close frame with `code`, whatever the protocol makes of it.
  void Close(std::uint16_t code) {
    beast::error_code ignored;
    socket_.close(beast::websocket::close_reason(code), ignored);
  }
  beast::websocket::close_reason CloseReason() const { return socket_.reason(); }
  void Drop() { socket_.next_layer().close(); }
  // Ends a read blocked in another thread: only the system's socket is touched.
  void ShutDown() { ::shutdown(socket_.next_layer().native_handle(), SHUT_RDWR); }

 private:
  asio::io_context io_;
  beast::websocket::stream<tcp::socket> socket_;
};

class ChannelTest : public testing::Test {
 protected:
  explicit ChannelTest(unsigned ioThreads = 2) : runtime_(ioThreads) {}

  void Start(std::shared_ptr<api::Handler> device, Timings timings = ShortTimings()) {
    timings.clock = clock_.get();
    period_ = timings.period;
    started_ = clock_->Now();
    device_ = std::move(device);
    channel_ = std::make_shared<PushChannel>(
        log_, runtime_, *device_, webserver::PageAccess(log_, *clock_, config::AllowedHosts("*"), false), timings);
    device_->SetChangeListener(channel_->ChangeListener());
    config::ServerSettings config;
    config.port = 0;
    auto started =
        webserver::Server::Start(log_, runtime_, config, channel_, channel_, webserver::Limits{.clock = &serverClock_});
    ASSERT_TRUE(started) << started.error().text;
    server_ = std::move(*started);
    channel_->Start();
    runtime_.Run();
  }

  void TearDown() override {
    runtime_.Stop();
    if (channel_) channel_->Stop();
    // As at the agent's stop, the device calls end before the device goes; and the device, which holds the
    // channel's listener and with it a timer of the event loop, goes before the loops do.
    EXPECT_TRUE(runtime_.JoinDeviceCalls(10s));
    device_.reset();
  }

  // True once `predicate` holds; false when it still does not after `patience` of real time (a guard
  // against a hang). For what goes on across threads and sockets after a timer has fired, or after a page
  // has sent something: the timers fire when the clock is moved, but what they set going (a device call on
  // the pool, a write, a close) takes its own time, and nothing but the state itself tells when it is done.
  template <class Predicate>
  bool Eventually(Predicate predicate, std::chrono::milliseconds patience = 10s) {
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (!predicate()) {
      if (std::chrono::steady_clock::now() >= giveUp) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Moves the clock on and waits until every timer the move woke has been set again: the channel has acted
  // on the move (a pass, a ping) and waits for the clock once more. False when that took more than
  // `patience`, as it does when a woken task has ended (a page dropped, a page registered after its tick).
  // The patience is a guard against a hang only: a machine whose two cores are busy with builds can take well
  // over a second of real time for the channel to act.
  bool AdvanceAndSettle(api::Clock::Duration by, std::chrono::milliseconds patience = 10s) {
    const auto asked = clock_->WakesAskedFor();
    const auto woken = clock_->Advance(by);
    return clock_->AwaitWakesAskedFor(asked + woken, patience);
  }

  // Moves the clock on by `by`, then waits until `predicate` holds or the channel has settled after the
  // move without it (see AdvanceAndSettle); gives whether it holds.
  template <class Predicate>
  bool AdvanceUntil(api::Clock::Duration by, Predicate predicate) {
    const auto asked = clock_->WakesAskedFor();
    const auto settled = asked + clock_->Advance(by);
    const auto giveUp = std::chrono::steady_clock::now() + 1s;  // a task that ended without it: move on
    while (!predicate()) {
      if (clock_->AwaitWakesAskedFor(settled, 1ms)) return predicate();
      if (std::chrono::steady_clock::now() >= giveUp) return false;
    }
    return true;
  }

  // Moves the clock on one period at a time until `predicate` holds, looking at it for a while before each
  // move; gives how far the clock went, or nothing when 50 periods were not enough. The look before the
  // first move sees what should wait for the clock but does not; the later ones give a page's announcement
  // (sent just before, and taken on the server's threads at their own pace) the time to reach it, which no
  // event marks: moved too soon, the clock would run ahead of the pages.
  template <class Predicate>
  std::optional<api::Clock::Duration> TickUntil(Predicate predicate) {
    api::Clock::Duration moved{};
    for (int i = 0; i < 50; ++i) {
      if (Eventually(predicate, 100ms)) return moved;
      moved += period_;
      if (AdvanceUntil(period_, predicate)) return moved;
    }
    return std::nullopt;
  }

  // Announces the page and moves the clock on until it is registered: `count` pages in all.
  void Register(PageClient& page, std::size_t count = 1, std::string_view announcement = R"({"type":"readers"})") {
    page.Send(announcement);
    ASSERT_TRUE(TickUntil([&] { return channel_->PageCount() == count; }));
  }

  // The messages `page` gets up to and with the first data message whose policy number starts with
  // `prefix`.
  static std::vector<std::string> ReadUntilNumber(PageClient& page, const std::string& prefix) {
    std::vector<std::string> messages;
    for (;;) {
      auto message = page.Read();
      EXPECT_TRUE(message) << message.error().text;
      if (!message) return messages;
      messages.push_back(*message);
      if (message->find("\"policyNumber\":\"" + prefix) != std::string::npos) return messages;
    }
  }

  // Registers the pages with their announcements, the clock moved half a period at a time (the pages' waits
  // for readers half a period off the passes), then moves the clock on to the next pass and reads from every
  // page up to the record `device` stamped then.
  void RegisterBetweenPasses(std::vector<std::pair<PageClient*, std::string_view>> pages) {
    const auto half = period_ / 2;
    clock_->Advance(half);
    for (auto& [page, announcement] : pages) page->Send(announcement);
    // Every page has taken its announcement once it waits for its first tick, a period on; the clock then
    // goes there half a period at a time, by the broadcast's next pass, and each page registers at its tick.
    const auto firstTick = clock_->Now() + period_;
    ASSERT_TRUE(clock_->AwaitWakesAt(firstTick, pages.size()));
    ASSERT_TRUE(AdvanceAndSettle(half));
    ASSERT_EQ(clock_->Advance(half), pages.size());
    ASSERT_EQ(clock_->Now(), firstTick);
    Eventually([&] { return channel_->PageCount() == pages.size(); });
    ASSERT_EQ(channel_->PageCount(), pages.size());
    for (auto& entry : pages) ASSERT_EQ(entry.first->Read(), READERS_MESSAGE);
    NextPass(pages);
  }

  // Moves the clock on to the next periodic pass and reads from every page up to its record: every pass
  // before it is over then. (A pass that the broadcast was late for may still follow at the same time.)
  void NextPass(const std::vector<std::pair<PageClient*, std::string_view>>& pages) {
    clock_->Advance(period_ - (clock_->Now() - started_) % period_);
    for (auto& entry : pages) synced_ = ReadUntilNumber(*entry.first, ChangeDevice::StampAt(clock_->Now())).back();
  }

  std::string synced_;  // the last page's record of the pass RegisterBetweenPasses ended with

  static Timings ShortTimings() {
    Timings timings;
    timings.period = 100ms;
    timings.silence = 10s;
    timings.send = 300ms;
    return timings;
  }

  std::shared_ptr<ScriptedHandler> Scripted(std::vector<model::Reader> readers, api::Result<model::Policy> data) {
    auto handler = std::make_shared<ScriptedHandler>();
    handler->readers = {std::move(readers)};
    handler->data = {std::move(data)};
    return handler;
  }

  std::shared_ptr<testing_clock::FakeClock> clock_ = std::make_shared<testing_clock::FakeClock>();
  std::chrono::milliseconds period_{};
  api::Clock::TimePoint started_{};       // the broadcast's passes come a whole number of periods after it
  testing_log::CapturedLog log_;          // before the runtime, whose tasks log to it
  api::SteadyClock serverClock_;          // the server's deadlines are not under test: real time
  std::shared_ptr<api::Handler> device_;  // what the channel asks; let go in TearDown, once its calls are over
  webserver::Runtime runtime_;
  std::shared_ptr<PushChannel> channel_;
  std::unique_ptr<webserver::Server> server_;
};

TEST_F(ChannelTest, AnnouncedPageGetsTheReadersNoEarlierThanOnePeriodThenTheRecord) {
  auto device = Scripted(SCANNER, Record("1"));
  Start(device);
  PageClient page(server_->Port());
  page.Send(R"({"type":"readers"})");
  // The reader list is asked for (and sent) at the page's first tick, not before.
  const auto moved =
      TickUntil([&] { return device->Script([](ScriptedHandler& handler) { return handler.readerCalls > 0; }); });
  ASSERT_TRUE(moved);
  EXPECT_GE(*moved, period_);
  EXPECT_EQ(page.Read(), READERS_MESSAGE);
  ASSERT_TRUE(Eventually([&] { return channel_->PageCount() == 1; }));
  clock_->Advance(period_);  // the next broadcast pass
  EXPECT_EQ(page.Read(), EncodeMessage(model::CardData{"data", Record("1")}));
  EXPECT_EQ(channel_->PageCount(), 1u);
}

// A page that asks for changes hears of the record going away, of the device's error and of a new reader
// list at the passes that see them; a page announced the old way beside it gets the records alone.
TEST_F(ChannelTest, PageThatAsksForChangesGetsRemovalErrorAndReaderList) {
  const std::vector<model::Reader> two{{"Reader", true}, {"scanner", true}};
  auto device = Scripted(SCANNER, Record("1"));
  Start(device);
  PageClient opted(server_->Port());
  PageClient plain(server_->Port());
  Register(opted, 1, R"({"type":"readers","events":2})");
  Register(plain, 2);
  ASSERT_EQ(opted.Read(), READERS_MESSAGE);
  ASSERT_EQ(plain.Read(), READERS_MESSAGE);
  clock_->Advance(period_);  // a pass with both registered, should the first have come before
  const std::string data = EncodeMessage(model::CardData{"data", Record("1")});
  ASSERT_EQ(opted.Read(), data);
  ASSERT_EQ(plain.Read(), data);

  device->Script([&](ScriptedHandler& handler) {
    handler.data = {api::Fail("Card read data error")};
    handler.readers = {two};
  });
  clock_->Advance(period_);
  EXPECT_EQ(opted.Read(), EncodeMessage(model::CardReaders{"readers", two}));
  EXPECT_EQ(opted.Read(), "{\"type\":\"removed\"}\n");
  EXPECT_EQ(opted.Read(), "{\"type\":\"error\",\"data\":\"Card read data error\"}\n");
  device->Script([](ScriptedHandler& handler) { handler.data = {Record("1")}; });
  clock_->Advance(period_);
  EXPECT_EQ(opted.Read(), data);  // nothing in between: the same error is not sent twice
  EXPECT_EQ(plain.Read(), data);  // the record came back; nothing else reached the plain page
}

// The pages and the broadcast on one event loop: a page then has a pass's message only once the broadcast
// has settled on its next tick, so that a test that moves the clock on when it reads it never makes the
// broadcast take the move for a tick it kept.
class ChannelChangesTest : public ChannelTest {
 protected:
  ChannelChangesTest() : ChannelTest(1) {}
};

bool IsStamped(const std::string& message) { return message.find("\"policyNumber\":\"at ") != std::string::npos; }

// The device's word of a change (a card, a scan, a reader: one call) gives the pages that asked for changes a
// pass at once, with the clock standing still; a page announced the old way waits for the periodic pass.
TEST_F(ChannelChangesTest, ChangeReachesPagesOfChangesAtOnceAndOthersAtTheirPass) {
  const std::vector<model::Reader> two{{"Reader", true}, {"scanner", true}};
  auto device = std::make_shared<ChangeDevice>(clock_);
  Start(device);
  PageClient opted(server_->Port());
  PageClient plain(server_->Port());
  RegisterBetweenPasses({{&opted, R"({"type":"readers","events":2})"}, {&plain, R"({"type":"readers"})"}});
  // What is not stamped comes of the changes: a periodic pass the broadcast was late for may bring a
  // stamped record first.
  const auto next = [](PageClient& page) {
    for (;;) {
      auto message = page.Read();
      if (!message || !IsStamped(*message)) return message;
    }
  };

  device->Set(Record("1"), two);
  device->Changed();
  EXPECT_EQ(next(opted), EncodeMessage(model::CardReaders{"readers", two}));
  EXPECT_EQ(next(opted), EncodeMessage(model::CardData{"data", Record("1")}));
  device->Set(model::Policy{}, two);
  device->Changed();
  EXPECT_EQ(next(opted), "{\"type\":\"removed\"}\n");

  // The plain page was sent nothing of this: its next record is the one its periodic pass finds.
  device->Set(Record("2"), two);
  clock_->Advance(period_);
  EXPECT_EQ(next(plain), EncodeMessage(model::CardData{"data", Record("2")}));
  EXPECT_EQ(next(opted), EncodeMessage(model::CardData{"data", Record("2")}));
}

// A page that asked for changes has the record as soon as it is registered, half a period before the next
// periodic pass, with the clock standing still; a page announced the old way at the same tick has its first
// record from that pass. (A scan is served for a few seconds only: it must not wait for a page's first tick
// and then a whole period more.)
TEST_F(ChannelChangesTest, PageOfChangesHasTheRecordOnceRegisteredOthersAtTheNextPass) {
  auto device = std::make_shared<ChangeDevice>(clock_);
  Start(device);
  PageClient opted(server_->Port());
  PageClient plain(server_->Port());
  const auto half = period_ / 2;
  clock_->Advance(half);
  opted.Send(R"({"type":"readers","events":2})");
  plain.Send(R"({"type":"readers"})");
  const auto firstTick = clock_->Now() + period_;
  ASSERT_TRUE(clock_->AwaitWakesAt(firstTick, 2));
  ASSERT_TRUE(AdvanceAndSettle(half));  // a periodic pass, with no page registered yet
  const int calls = device->Calls();
  clock_->Advance(half);  // the pages' first tick: their readers, then their registration
  ASSERT_EQ(opted.Read(), READERS_MESSAGE);
  ASSERT_EQ(plain.Read(), READERS_MESSAGE);
  ASSERT_TRUE(device->AwaitCalls(calls + 1)) << "no pass for the page of changes once registered";

  clock_->Advance(half);  // the next periodic pass
  for (auto [page, stamp] : {std::pair{&opted, firstTick}, std::pair{&plain, firstTick + half}}) {
    const auto first = page->Read();
    ASSERT_TRUE(first);
    EXPECT_NE(first->find(ChangeDevice::StampAt(stamp)), std::string::npos) << *first;
  }
}

// The number of the device's read that a stamped record came of.
int ReadNumber(const std::string& message) {
  const auto at = message.find(" #");
  return at == std::string::npos ? -1 : std::stoi(message.substr(at + 2));
}

// The passes of changes between two records the plain page got: every read of the device in between is one
// pass, and each periodic one sent the plain page a record of its own.
int PassesOfChanges(const std::string& from, const std::vector<std::string>& plainSince) {
  const auto periodic = std::count_if(plainSince.begin(), plainSince.end(), IsStamped);
  return ReadNumber(plainSince.back()) - ReadNumber(from) - static_cast<int>(periodic);
}

TEST_F(ChannelChangesTest, ChangeWithOnlyPlainPagesAsksTheDeviceNothing) {
  auto device = std::make_shared<ChangeDevice>(clock_);
  Start(device);
  PageClient plain(server_->Port());
  RegisterBetweenPasses({{&plain, R"({"type":"readers"})"}});
  for (int i = 0; i < 10; ++i) device->Changed();
  clock_->Advance(period_);  // the periodic pass comes after whatever the calls caused
  EXPECT_EQ(PassesOfChanges(synced_, ReadUntilNumber(plain, ChangeDevice::StampAt(clock_->Now()))), 0);
}

// Calls that come while a pass runs (or is due) give one more pass, not one each.
TEST_F(ChannelChangesTest, ChangesDuringAPassGiveOneMorePass) {
  auto device = std::make_shared<ChangeDevice>(clock_);
  Start(device);
  PageClient opted(server_->Port());
  PageClient plain(server_->Port());
  RegisterBetweenPasses({{&opted, R"({"type":"readers","events":2})"}, {&plain, R"({"type":"readers"})"}});
  const int calls = device->Calls();
  device->Close();
  device->Changed();
  ASSERT_TRUE(device->AwaitCalls(calls + 1));  // a pass waits at the gate
  for (int i = 0; i < 100; ++i) device->Changed();
  device->Open();
  ASSERT_TRUE(device->AwaitCalls(calls + 2));  // the one more pass
  clock_->Advance(period_);
  EXPECT_EQ(PassesOfChanges(synced_, ReadUntilNumber(plain, ChangeDevice::StampAt(clock_->Now()))), 2);
}

TEST_F(ChannelTest, OtherMessagesAreLoggedAndTheAnnouncementStillRegisters) {
  Start(Scripted(SCANNER, model::Policy{}));
  PageClient page(server_->Port());
  page.Send(R"({"type":"hello"})");
  Register(page);
  EXPECT_EQ(page.Read(), READERS_MESSAGE);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"Received incorrect input message: Type - hello"});
}

TEST_F(ChannelTest, InvalidJsonIsLoggedAndClosesThePage) {
  Start(Scripted(SCANNER, model::Policy{}));
  PageClient page(server_->Port());
  page.Send("not json");
  EXPECT_FALSE(page.Read());
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_TRUE(log_.Lines()[0].starts_with("Websocket message read error: \"parse error")) << log_.Lines()[0];
  EXPECT_TRUE(Eventually([&] { return server_->ConnectionCount() == 0; }));
}

TEST_F(ChannelTest, PagesErrorsShareTheLogsLimitAndAreCountedWhenTheMinuteIsOver) {
  Start(Scripted(SCANNER, model::Policy{}));
  constexpr int PAGES = webserver::RefusalLog::LINES_PER_MINUTE + 5;
  for (int i = 0; i < PAGES; ++i) {
    PageClient page(server_->Port());
    page.Send("not json " + std::to_string(i));
    EXPECT_FALSE(page.Read());
  }
  EXPECT_TRUE(Eventually([&] { return server_->ConnectionCount() == 0; }));
  EXPECT_EQ(log_.Lines().size(), static_cast<std::size_t>(webserver::RefusalLog::LINES_PER_MINUTE));
  clock_->Advance(1min);
  PageClient late(server_->Port());
  late.Send("not json");
  EXPECT_FALSE(late.Read());
  ASSERT_TRUE(Eventually([&] { return log_.Lines().size() == webserver::RefusalLog::LINES_PER_MINUTE + 2U; }));
  EXPECT_EQ(log_.Lines()[webserver::RefusalLog::LINES_PER_MINUTE],
            "... 5 more refused requests and page errors not logged in one minute");
}

TEST_F(ChannelTest, CloseCodeAPageMayNotSendIsAnsweredWith1002) {
  Start(Scripted(SCANNER, model::Policy{}));
  for (const std::uint16_t code : {std::uint16_t{4000}, std::uint16_t{1013}, std::uint16_t{5000}}) {
    PageClient page(server_->Port());
    page.Close(code);
    EXPECT_FALSE(page.Read());
    const std::uint16_t answered = code == 4000 ? code : std::uint16_t{beast::websocket::close_code::protocol_error};
    EXPECT_EQ(page.CloseReason().code, answered) << code;
  }
}

TEST_F(ChannelTest, OversizedMessageIsRefusedWithCloseCode1009) {
  Start(Scripted(SCANNER, model::Policy{}));
  PageClient page(server_->Port());
  page.Send(std::string(64 * 1024 + 1, ' '));
  EXPECT_FALSE(page.Read());
  EXPECT_EQ(page.CloseReason().code, beast::websocket::close_code::too_big);
  EXPECT_TRUE(Eventually([&] { return server_->ConnectionCount() == 0; }));
}

TEST_F(ChannelTest, PageThatLeavesWhileWaitingForReadersIsDroppedAtOnce) {
  Start(Scripted({}, model::Policy{}));
  PageClient page(server_->Port());
  page.Send(R"({"type":"readers"})");
  ASSERT_TRUE(Eventually([&] { return server_->ConnectionCount() == 1; }));
  page.Drop();
  EXPECT_TRUE(Eventually([&] { return server_->ConnectionCount() == 0; }));  // with the clock standing still
}

TEST_F(ChannelTest, RegisteredPageThatLeavesIsDroppedAtOnce) {
  Start(Scripted(SCANNER, model::Policy{}));
  PageClient page(server_->Port());
  Register(page);
  ASSERT_EQ(page.Read(), READERS_MESSAGE);
  page.Drop();
  // With the clock standing still.
  EXPECT_TRUE(Eventually([&] { return channel_->PageCount() == 0 && server_->ConnectionCount() == 0; }));
  EXPECT_TRUE(log_.Lines().empty());  // leaving is normal, not an error
}

TEST_F(ChannelTest, PageThatStopsAnsweringPingsIsDropped) {
  Timings timings = ShortTimings();
  timings.silence = 1s;
  Start(Scripted(SCANNER, model::Policy{}), timings);
  PageClient page(server_->Port());
  const auto announced = clock_->Now();
  Register(page);
  ASSERT_EQ(page.Read(), READERS_MESSAGE);
  // From here the page reads nothing, so it never answers a ping.
  ASSERT_TRUE(TickUntil([&] { return channel_->PageCount() == 0; }));
  EXPECT_GE(clock_->Now() - announced, timings.silence);  // not before it has been silent that long
  EXPECT_TRUE(Eventually([&] { return server_->ConnectionCount() == 0; }));
}

TEST_F(ChannelTest, PageThatAnswersPingsIsKeptLongPastTheSilenceBound) {
  Timings timings = ShortTimings();  // silent for 10 s: pinged at 5 s, and let go at 10 s unless it answered
  Start(Scripted(SCANNER, model::Policy{}), timings);
  PageClient page(server_->Port());
  Register(page);
  ASSERT_EQ(page.Read(), READERS_MESSAGE);
  // The page sends nothing of its own: only its client's answers to the pings tell that it is there.
  auto reading = std::async(std::launch::async, [&] { return page.Read(); });
  for (int step = 0; step < 40; ++step) {  // 20 s of the clock, half a second at a time
    ASSERT_TRUE(AdvanceAndSettle(500ms)) << "at step " << step;
    ASSERT_EQ(channel_->PageCount(), 1u) << "let go at step " << step;
  }
  EXPECT_EQ(channel_->PageCount(), 1u);
  page.ShutDown();
  EXPECT_FALSE(reading.get());  // no message came all along
}

TEST_F(ChannelTest, PagesThatNeverReadDoNotDelayAHealthyPage) {
  // A send may take 1 s of the clock, which moves only a period at a time, once the healthy page has had the
  // last pass's message: were the pages served one after another, the healthy page would wait for a stuck
  // page's send, which never ends by itself, and its read would fail.
  Timings timings = ShortTimings();
  timings.send = 1s;
  // Room for every pass's message until the send runs out of time: each stuck page goes by its deadline,
  // not by a full queue as well (which would log it twice when both fall on the same pass).
  timings.maxQueuedMessages = 64;
  Start(std::make_shared<ChangingHandler>(), timings);
  std::vector<std::unique_ptr<PageClient>> stuck;
  for (int i = 0; i < 5; ++i) {
    stuck.push_back(std::make_unique<PageClient>(server_->Port(), 4096));
    stuck.back()->Send(R"({"type":"readers"})");
  }
  PageClient healthy(server_->Port());
  Register(healthy, 6);
  ASSERT_EQ(healthy.Read(), READERS_MESSAGE);

  // Read on until the stuck pages are gone (their buffers full, their sends out of time), and some more.
  int afterDrop = 0;
  for (int i = 0; i < 100 && afterDrop < 5; ++i) {
    clock_->Advance(period_);
    ASSERT_TRUE(healthy.Read()) << "message " << i;  // every pass reaches it, never held up by the others
    if (channel_->PageCount() == 1) ++afterDrop;
  }
  EXPECT_EQ(channel_->PageCount(), 1u);
  const auto lines = log_.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("Websocket message send error: "); }),
            5);
}

}  // namespace
}  // namespace extension::websocket
