#include "extension/webserver/session.h"

#include <charconv>
#include <ctime>
#include <optional>

#include <fmt/chrono.h>
#include <boost/beast/http/rfc7230.hpp>

#include "extension/text/utc_calendar.h"
#include "extension/webserver/http_session.h"

namespace extension::webserver {
namespace http_session {
namespace {

// The value of the "Date" header every answer carries, e.g. "Tue, 15 Dec 2026 20:24:12 GMT". Made once a
// second per thread: under load most answers share their second.
const std::string& HttpDate() {
  thread_local std::time_t madeFor = -1;
  thread_local std::string date;
  const std::time_t now = std::time(nullptr);
  if (now != madeFor) {
    date = fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", text::UtcCalendar(std::chrono::system_clock::from_time_t(now)));
    madeFor = now;
  }
  return date;
}

// Answers with these statuses never have a body, so they state no length either.
bool CarriesBody(unsigned status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace

bool HasAcceptableTransferEncoding(const Parser& parser) {
  const auto& header = parser.get();
  const auto found = header.find(http::field::transfer_encoding);
  if (found == header.end()) return true;
  if (header.count(http::field::transfer_encoding) != 1) return false;
  const http::token_list codings(found->value());
  const auto first = codings.begin();
  return first != codings.end() && std::next(first) == codings.end() && beast::iequals(*first, "chunked");
}

std::optional<http::status> StatusForReadError(const beast::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
    return http::status::bad_request;
  }
  return std::nullopt;
}

void Serialize(const Response& response, bool headOnly, std::string& out) {
  out.clear();
  const unsigned version = response.version();
  char line[32];  // "HTTP/1.1 200 ": written by hand, as this runs for every answer
  const auto end = std::to_chars(std::begin(line), std::end(line), response.result_int()).ptr;
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out.append(line, end);
  out += ' ';
  const auto append = [&out](beast::string_view text) { out.append(text.data(), text.size()); };
  append(response.reason());
  out += "\r\n";
  for (const auto& field : response) {
    append(field.name_string());
    out += ": ";
    append(field.value());
    out += "\r\n";
  }
  // Date and Content-Length are the server's own, written here instead of being stored among the fields.
  out += "Date: ";
  out += HttpDate();
  out += "\r\n";
  if (CarriesBody(response.result_int())) {
    const auto lengthEnd = std::to_chars(std::begin(line), std::end(line), response.body().size()).ptr;
    out += "Content-Length: ";
    out.append(line, lengthEnd);
    out += "\r\n";
  }
  out += "\r\n";
  if (!headOnly) out += response.body();
}

Response ProtocolErrorAnswer(http::status status) {
  Response response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::connection, "close");
  response.body() =
      fmt::format("{} {}", static_cast<unsigned>(status), std::string_view(http::obsolete_reason(status)));
  return response;
}

}  // namespace http_session

void StartSession(PlainStream socket, std::shared_ptr<const SessionContext> context) {
  // Small writes go out at once. An answer is one write, but a TLS connection writes the handshake's last
  // flight, the session tickets and then the answer: with Nagle's algorithm the answer waited for the
  // client's delayed acknowledgement of the tickets, tens of milliseconds per new connection.
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  if (const auto tls = context->tls) {
    http_session::StartTls(TlsStream(std::move(socket), tls->native_handle()), std::move(context));
  } else {
    http_session::Start(std::move(socket), std::move(context));
  }
}

}  // namespace extension::webserver
