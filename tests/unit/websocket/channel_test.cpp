// The push channel behind a real server over loopback, with a real WebSocket client and a short period, so
// that announcements, waits, departures and stuck pages can be watched as they happen.
#include "extension/websocket/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "extension/webserver/server.h"
#include "extension/websocket/message.h"
#include "fakes.h"
#include "tests/unit/captured_log.h"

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
  policy.Device = "BARCODE_SCANNER";
  policy.Name = std::string(nameLength, 'a');
  policy.Number = std::move(number);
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

  beast::websocket::close_reason CloseReason() const { return socket_.reason(); }
  void Drop() { socket_.next_layer().close(); }

 private:
  asio::io_context io_;
  beast::websocket::stream<tcp::socket> socket_;
};

template <class Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds within = 2s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ChannelTest : public testing::Test {
 protected:
  void Start(std::shared_ptr<api::Handler> device, Timings timings = ShortTimings()) {
    channel = std::make_shared<PushChannel>(log, runtime, std::move(device), "*", timings);
    model::config::ServerConfig config;
    config.Port = 0;
    auto started = webserver::Server::Start(log, runtime, config, channel, channel);
    ASSERT_TRUE(started) << started.error().text;
    server = std::move(*started);
    channel->Start();
    runtime.Run();
  }

  void TearDown() override {
    runtime.Stop();
    if (channel) channel->Stop();
  }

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

  testing_log::CapturedLog log;
  webserver::Runtime runtime;
  std::shared_ptr<PushChannel> channel;
  std::unique_ptr<webserver::Server> server;
};

TEST_F(ChannelTest, AnnouncedPageGetsTheReadersNoEarlierThanOnePeriodThenTheRecord) {
  Start(Scripted(SCANNER, Record("1")));
  PageClient page(server->Port());
  const auto announced = std::chrono::steady_clock::now();
  page.Send(R"({"type":"readers"})");
  EXPECT_EQ(page.Read(), READERS_MESSAGE);
  EXPECT_GE(std::chrono::steady_clock::now() - announced, 100ms);
  EXPECT_EQ(page.Read(), EncodeMessage(model::CardData{"data", Record("1")}));
  EXPECT_EQ(channel->PageCount(), 1u);
}

// A page that asks for changes hears of the record going away, of the device's error and of a new reader
// list at the passes that see them; a page announced the old way beside it gets the records alone.
TEST_F(ChannelTest, PageThatAsksForChangesGetsRemovalErrorAndReaderList) {
  const std::vector<model::Reader> two{{"Reader", true}, {"scanner", true}};
  auto device = Scripted(SCANNER, Record("1"));
  Start(device);
  PageClient opted(server->Port());
  PageClient plain(server->Port());
  opted.Send(R"({"type":"readers","events":2})");
  plain.Send(R"({"type":"readers"})");
  ASSERT_EQ(opted.Read(), READERS_MESSAGE);
  ASSERT_EQ(plain.Read(), READERS_MESSAGE);
  const std::string data = EncodeMessage(model::CardData{"data", Record("1")});
  ASSERT_EQ(opted.Read(), data);
  ASSERT_EQ(plain.Read(), data);

  device->Script([&](ScriptedHandler& handler) {
    handler.data = {api::Fail("Card read data error")};
    handler.readers = {two};
  });
  EXPECT_EQ(opted.Read(), EncodeMessage(model::CardReaders{"readers", two}));
  EXPECT_EQ(opted.Read(), "{\"type\":\"removed\"}\n");
  EXPECT_EQ(opted.Read(), "{\"type\":\"error\",\"data\":\"Card read data error\"}\n");
  device->Script([](ScriptedHandler& handler) { handler.data = {Record("1")}; });
  EXPECT_EQ(opted.Read(), data);  // nothing in between: the same error is not sent twice
  EXPECT_EQ(plain.Read(), data);  // the record came back; nothing else reached the plain page
}

TEST_F(ChannelTest, OtherMessagesAreLoggedAndTheAnnouncementStillRegisters) {
  Start(Scripted(SCANNER, model::Policy{}));
  PageClient page(server->Port());
  page.Send(R"({"type":"hello"})");
  page.Send(R"({"type":"readers"})");
  EXPECT_EQ(page.Read(), READERS_MESSAGE);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Received incorrect input message: Type - hello"});
}

TEST_F(ChannelTest, InvalidJsonIsLoggedAndClosesThePage) {
  Start(Scripted(SCANNER, model::Policy{}));
  PageClient page(server->Port());
  page.Send("not json");
  EXPECT_FALSE(page.Read());
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Lines()[0].starts_with("Websocket message read error: \"parse error")) << log.Lines()[0];
  EXPECT_TRUE(Eventually([&] { return server->ConnectionCount() == 0; }));
}

TEST_F(ChannelTest, OversizedMessageIsRefusedWithCloseCode1009) {
  Start(Scripted(SCANNER, model::Policy{}));
  PageClient page(server->Port());
  page.Send(std::string(64 * 1024 + 1, ' '));
  EXPECT_FALSE(page.Read());
  EXPECT_EQ(page.CloseReason().code, beast::websocket::close_code::too_big);
  EXPECT_TRUE(Eventually([&] { return server->ConnectionCount() == 0; }));
}

TEST_F(ChannelTest, PageThatLeavesWhileWaitingForReadersIsDroppedAtOnce) {
  Start(Scripted({}, model::Policy{}));
  PageClient page(server->Port());
  page.Send(R"({"type":"readers"})");
  ASSERT_TRUE(Eventually([&] { return server->ConnectionCount() == 1; }));
  page.Drop();
  EXPECT_TRUE(Eventually([&] { return server->ConnectionCount() == 0; }, 1s));
}

TEST_F(ChannelTest, RegisteredPageThatLeavesIsDroppedAtOnce) {
  Start(Scripted(SCANNER, model::Policy{}));
  PageClient page(server->Port());
  page.Send(R"({"type":"readers"})");
  ASSERT_EQ(page.Read(), READERS_MESSAGE);
  ASSERT_TRUE(Eventually([&] { return channel->PageCount() == 1; }));
  page.Drop();
  EXPECT_TRUE(Eventually([&] { return channel->PageCount() == 0 && server->ConnectionCount() == 0; }, 1s));
  EXPECT_TRUE(log.Lines().empty());  // leaving is normal, not an error
}

TEST_F(ChannelTest, PageThatStopsAnsweringPingsIsDropped) {
  Timings timings = ShortTimings();
  timings.silence = 400ms;
  Start(Scripted(SCANNER, model::Policy{}), timings);
  PageClient page(server->Port());
  page.Send(R"({"type":"readers"})");
  ASSERT_EQ(page.Read(), READERS_MESSAGE);
  // From here the page reads nothing, so it never answers a ping.
  ASSERT_TRUE(Eventually([&] { return channel->PageCount() == 1; }));
  EXPECT_TRUE(Eventually([&] { return channel->PageCount() == 0; }, 2s));
}

TEST_F(ChannelTest, PagesThatNeverReadDoNotDelayAHealthyPage) {
  // A send may take 1 s: were the pages served one after another, the five stuck ones would hold the healthy
  // one up for 5 s a pass, far beyond the bound below, which leaves room for a busy machine.
  Timings timings = ShortTimings();
  timings.send = 1s;
  Start(std::make_shared<ChangingHandler>(), timings);
  std::vector<std::unique_ptr<PageClient>> stuck;
  for (int i = 0; i < 5; ++i) {
    stuck.push_back(std::make_unique<PageClient>(server->Port(), 4096));
    stuck.back()->Send(R"({"type":"readers"})");
  }
  PageClient healthy(server->Port());
  healthy.Send(R"({"type":"readers"})");
  ASSERT_EQ(healthy.Read(), READERS_MESSAGE);

  // Read on until the stuck pages are gone (their buffers full, their sends out of time), and some more.
  auto last = std::chrono::steady_clock::now();
  int afterDrop = 0;
  for (int i = 0; i < 100 && afterDrop < 5; ++i) {
    ASSERT_TRUE(healthy.Read());
    const auto now = std::chrono::steady_clock::now();
    EXPECT_LT(now - last, 900ms) << "message " << i;  // a pass every 100 ms, never held up by the others
    last = now;
    if (channel->PageCount() == 1) ++afterDrop;
  }
  EXPECT_EQ(channel->PageCount(), 1u);
  const auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("Websocket message send error: "); }),
            5);
}

}  // namespace
}  // namespace extension::websocket
