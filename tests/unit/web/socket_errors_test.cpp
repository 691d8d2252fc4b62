/*
 * Checks IsExpectedEnd against error codes from Asio, its SSL part and Beast's HTTP parser, one
 * table row per code with the answer wanted for it.
 */
#include "extension/webserver/socket_errors.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

namespace extension::webserver {
namespace {

namespace asio = boost::asio;

struct EndCase {
  const char* name;
  // Carries the category beside the value, so enumerators of different libraries fit one field and
  // equal numbers from two of them stay distinct.
  boost::system::error_code ec;
  bool expected;
};

class SocketErrorsTest : public testing::TestWithParam<EndCase> {};

TEST_P(SocketErrorsTest, TellsAnOrdinaryEndFromAFault) { EXPECT_EQ(IsExpectedEnd(GetParam().ec), GetParam().expected); }

// EndOfStream and PartialMessage mark the boundary: a peer that closes between messages has ended
// normally, one that closes inside a message has not. The last argument makes each row's name part
// of its test's name, so the names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, SocketErrorsTest,
    testing::Values(EndCase{"Eof", asio::error::eof, true},
                    EndCase{"EndOfStream", boost::beast::http::error::end_of_stream, true},
                    EndCase{"Aborted", asio::error::operation_aborted, true},
                    EndCase{"ClosedBefore", asio::error::bad_descriptor, true},
                    EndCase{"Reset", asio::error::connection_reset, true},
                    EndCase{"AbortedByPeer", asio::error::connection_aborted, true},
                    EndCase{"BrokenPipe", asio::error::broken_pipe, true},
                    EndCase{"ShortRead", asio::ssl::error::stream_truncated, true},
                    // Faults: a parser's refusal is answered, running out of descriptors makes room.
                    EndCase{"PartialMessage", boost::beast::http::error::partial_message, false},
                    EndCase{"BadTarget", boost::beast::http::error::bad_target, false},
                    EndCase{"NoDescriptors", asio::error::no_descriptors, false},
                    EndCase{"TimedOut", asio::error::timed_out, false}),
    [](const testing::TestParamInfo<EndCase>& info) { return info.param.name; });

}  // namespace
}  // namespace extension::webserver
