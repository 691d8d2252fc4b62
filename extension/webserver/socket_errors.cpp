#include "extension/webserver/socket_errors.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

namespace extension::webserver {

namespace asio = boost::asio;

bool IsExpectedEnd(const boost::system::error_code& ec) {
  // The client closed its side: how every keep-alive connection ends in the end.
  return ec == asio::error::eof || ec == boost::beast::http::error::end_of_stream ||
         // The socket was closed under a pending call, or before the next one: the stop, a deadline, or the
         // connection table making room.
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         // The client left without closing: a tab closed, a machine asleep, a port scan, a connection given up
         // before it was accepted; a write to it then breaks the pipe.
         ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe ||
         // TLS's "short read": the client closed TCP without close_notify, as browsers do. Nothing is lost that
         // HTTP's own framing would not tell.
         ec == asio::ssl::error::stream_truncated;
}

}  // namespace extension::webserver
