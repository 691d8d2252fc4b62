#pragma once

// Heavy: Asio and Beast. Include only from the web front's own translation units.
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "extension/webserver/connection_table.h"
#include "extension/webserver/handlers.h"
#include "extension/webserver/limits.h"

namespace boost::asio {
class thread_pool;
}

namespace extension::webserver {

// What every connection of one server shares.
struct SessionContext {
  Limits limits;
  std::shared_ptr<ConnectionTable> table;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null for plain HTTP
  std::shared_ptr<RequestHandler> routes;
  std::shared_ptr<UpgradeHandler> upgrade;  // null when nothing is taken over
  boost::asio::thread_pool& devicePool;
  boost::asio::thread_pool& statusPool;
};

// Serves one accepted connection on its socket's loop, one request at a time, until the client leaves,
// a deadline passes, the connection is handed over, or it is closed to make room for another. A
// connection the table has no room for is closed at once.
void StartSession(PlainStream socket, std::shared_ptr<const SessionContext> context);

}  // namespace extension::webserver
