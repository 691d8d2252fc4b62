#pragma once

// Beast types shared by the HTTP server and what it hands connections to. Heavy headers: include only from
// the web front's own translation units.
#include <utility>  // before Asio: its awaitable header needs std::exchange

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace extension::webserver {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

}  // namespace extension::webserver
