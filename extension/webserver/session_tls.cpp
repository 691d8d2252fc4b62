/*
 * Forwards a TLS stream and the server's shared context to Start, moving both.
 */
#include "extension/webserver/http_session.h"

namespace extension::webserver::http_session {

void StartTls(TlsStream stream, std::shared_ptr<const SessionContext> context) {
  Start(std::move(stream), std::move(context));
}

}  // namespace extension::webserver::http_session
