// The Beast connection over real loopback sockets: message round trips, the send time limit, and a close
// without a close frame.
#include "extension/websocket/beast_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <thread>

namespace extension::websocket {
namespace {

namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using Connection = BeastConnection<beast::tcp_stream>;

// A connected pair: the channel's side as a BeastConnection, the page's side as a Beast client.
class BeastConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::thread client([&] {
      page.next_layer().connect(acceptor.local_endpoint());
      page.handshake("127.0.0.1", "/");
    });
    Connection::Socket server(beast::tcp_stream(acceptor.accept()));
    server.accept();
    client.join();
    connection = std::make_unique<Connection>(std::move(server), watchdog, 300ms);
  }

  asio::io_context io;
  Watchdog watchdog;
  beast::websocket::stream<beast::tcp_stream> page{io};
  std::unique_ptr<Connection> connection;
};

TEST_F(BeastConnectionTest, SendsOneTextMessage) {
  ASSERT_TRUE(connection->Send("{\"type\":\"data\"}\n"));
  beast::flat_buffer buffer;
  page.read(buffer);
  EXPECT_TRUE(page.got_text());
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "{\"type\":\"data\"}\n");
}

TEST_F(BeastConnectionTest, ReadsTextAndBinaryMessages) {
  page.text(true);
  page.write(asio::buffer(std::string("{\"type\":\"x\"}")));
  page.binary(true);
  page.write(asio::buffer(std::string("{\"type\":\"readers\"}")));
  EXPECT_EQ(connection->Read(), "{\"type\":\"x\"}");
  EXPECT_EQ(connection->Read(), "{\"type\":\"readers\"}");
}

TEST_F(BeastConnectionTest, CloseFrameFromThePageEndsTheReadWithAnError) {
  // Closing waits for the answering close frame, which the connection sends while it reads.
  std::thread closing([&] { page.close(beast::websocket::close_code::normal); });
  EXPECT_FALSE(connection->Read());
  closing.join();
}

TEST_F(BeastConnectionTest, CloseDropsTheConnectionWithoutACloseFrame) {
  connection->Close();
  beast::flat_buffer buffer;
  beast::error_code ec;
  page.read(buffer, ec);
  // A close frame would end the read with "closed"; a dropped connection ends it with end of stream.
  EXPECT_NE(ec, beast::websocket::error::closed);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

TEST_F(BeastConnectionTest, SendToAPageThatStopsReadingFailsAfterTheTimeLimit) {
  const std::string big(1 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  api::Status sent;
  // The socket buffers take a few megabytes before a write blocks; the limit applies to each send.
  for (int i = 0; i < 200 && sent; ++i) sent = connection->Send(big);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "send timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST_F(BeastConnectionTest, SendAfterTheConnectionIsGoneFails) {
  page.next_layer().socket().close();
  const std::string message(64 * 1024, 'x');
  api::Status sent;
  for (int i = 0; i < 100 && sent; ++i) sent = connection->Send(message);  // the first may still be buffered
  EXPECT_FALSE(sent);
}

}  // namespace
}  // namespace extension::websocket
