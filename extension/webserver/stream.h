#pragma once

// Asio and Beast types shared by the HTTP server and what it hands connections to. Heavy headers: include
// only from the web front's own translation units.
#include <utility>  // before Asio: its awaitable header needs std::exchange

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "extension/webserver/tls_socket.h"

namespace extension::webserver {

// Every connection lives on one of the runtime's event loops, each run by a single thread: whatever works on
// the connection (a page's reader, writer and timers) is thereby ordered without a strand's locking. The
// concrete type (rather than Asio's type-erased executor) spares every completion a round of type erasure.
using Executor = boost::asio::io_context::executor_type;
using PlainStream = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using TlsStream = TlsSocket;
using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

}  // namespace extension::webserver
