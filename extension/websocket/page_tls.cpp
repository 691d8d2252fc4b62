/*
 * Starts pages on TLS connections through the shared beast_page::Start; Beast's SSL header
 * supplies the teardown for such streams.
 */
#include <boost/beast/websocket/ssl.hpp>

#include "extension/websocket/beast_page.h"
#include "extension/websocket/page.h"

namespace extension::websocket {

void StartPage(webserver::TakenConnection<webserver::TlsStream> connection, std::shared_ptr<ChannelState> state) {
  beast_page::Start(std::move(connection), std::move(state));
}

}  // namespace extension::websocket
