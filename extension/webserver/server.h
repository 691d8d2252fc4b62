#pragma once

#include <memory>
#include <string>
#include <vector>

#include "extension/api/error.h"
#include "extension/config/settings.h"
#include "extension/logger/logger.h"
#include "extension/webserver/limits.h"
#include "extension/webserver/runtime.h"

namespace extension::webserver {

class RequestHandler;
class UpgradeHandler;

// The HTTP/HTTPS server: listens where the configuration's listen address says (loopback by default; for
// every address, IPv6 and IPv4 on one dual-stack socket, or IPv4 alone where the machine has no IPv6) and serves its
// connections on the runtime's event loops, each connection on one loop, under the deadlines and the connection ceiling
// of `limits`. It knows nothing of what it serves: requests go to `routes`, or to `upgrade` (when given) for the
// requests it accepts.
class Server {
 public:
  // Raises the open-file limit, listens, and starts accepting once the runtime runs. Fails with the
  // listen or TLS error ("listen tcp :5000: bind: Address already in use", "open cert.pem: ...").
  // Certificate warnings go to `log`.
  static api::Result<std::unique_ptr<Server>> Start(logger::Logger& log, Runtime& runtime,
                                                    const config::ServerSettings& config,
                                                    std::shared_ptr<RequestHandler> routes,
                                                    std::shared_ptr<UpgradeHandler> upgrade, Limits limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port listened on (the one the system chose, for port 0).
  int Port() const;
  // Over HTTPS, the DNS names (subjectAltName) of the certificate served, read when it was loaded.
  const std::vector<std::string>& CertificateNames() const;
  // The number of open connections, pages handed over included.
  std::size_t ConnectionCount() const;
  // The number of open connections waiting for their next request: the ones given up to make room.
  std::size_t IdleConnectionCount() const;
  // The most connections held at once.
  std::size_t ConnectionCeiling() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace extension::webserver
