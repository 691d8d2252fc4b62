#include "extension/service_host/systemd_framework.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "extension/platform/handle.h"
#include "extension/platform/stop_signal.h"
#include "extension/text/system_error.h"

namespace extension::service_host {
namespace {

class SystemdService final : public Service {
 public:
  explicit SystemdService(Interface& callbacks) : callbacks_(callbacks) {}

  // No sink of its own: its failures go where the agent's lines go (standard error, which systemd puts in
  // the journal, or the configured log file).
  api::Result<std::unique_ptr<logger::Sink>> ErrorSink() override { return nullptr; }

  api::Status Run() override {
    // Watched before Start, so that every task Start creates leaves the stop signal to the wait here.
    auto stop = platform::StopSignal::WatchSignals();
    if (!stop) return std::unexpected(stop.error());
    if (auto started = callbacks_.Start(*this); !started) return started;
    (void)Notify(NotifySocketPath(), "READY=1");
    stop->Wait();
    (void)Notify(NotifySocketPath(), "STOPPING=1");
    return callbacks_.Stop(*this);
  }

 private:
  static std::string_view NotifySocketPath() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    return path ? path : "";
  }

  Interface& callbacks_;
};

}  // namespace

api::Result<std::unique_ptr<Service>> SystemdFramework::New(Interface& callbacks, const ServiceConfig&) {
  return std::make_unique<SystemdService>(callbacks);
}

api::Status Notify(std::string_view socketPath, std::string_view state) {
  if (socketPath.empty()) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) return api::Fail("notify socket path too long");
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());

  const platform::FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.IsOpen()) return api::Fail("notify socket: " + text::SystemErrorMessage(errno));
  const ssize_t sent = ::sendto(socket.Get(), state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  if (sent < 0) return api::Fail("notify: " + text::SystemErrorMessage(errno));
  return {};
}

}  // namespace extension::service_host
