#include "extension/websocket/page.h"

#include <openssl/evp.h>

#include "extension/websocket/beast_page.h"

namespace extension::websocket {
namespace beast_page {

std::string AcceptKey(std::string_view key) {
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  EVP_Digest(input.data(), input.size(), digest, &digestLength, EVP_sha1(), nullptr);
  // Base64 gives 4 characters per 3 bytes begun, plus the NUL that EVP_EncodeBlock writes but
  // leaves out of its result: a 20-byte SHA-1 digest becomes 28 characters.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int encodedLength = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestLength));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(encodedLength));
}

http::request<http::empty_body> ApprovedRequest() {
  http::request<http::empty_body> request{http::verb::get, "/", 11};
  request.set(http::field::host, "localhost");
  request.set(http::field::connection, "upgrade");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::sec_websocket_version, "13");
  // A fixed key, so the accept value for a page has to come from AcceptKey and the page's own key.
  request.set(http::field::sec_websocket_key, "AAAAAAAAAAAAAAAAAAAAAA==");
  return request;
}

void LogSendError(webserver::RefusalLog& log, const api::Error& error) {
  log.Print("Websocket message send error: " + text::Quote(error.text));
}

}  // namespace beast_page

void StartPage(webserver::TakenConnection<webserver::PlainStream> connection, std::shared_ptr<ChannelState> state) {
  beast_page::Start(std::move(connection), std::move(state));
}

}  // namespace extension::websocket
