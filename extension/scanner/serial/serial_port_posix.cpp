// The one file that talks to the operating system's serial devices (POSIX termios).
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "extension/platform/files.h"
#include "extension/platform/handle.h"
#include "extension/scanner/serial/serial_port.h"
#include "extension/text/system_error.h"

namespace extension::scanner::serial {
namespace {

std::string SystemError(std::string_view step, const std::string& name, int error) {
  return std::string(step) + " " + name + ": " + text::SystemErrorMessage(error);
}

std::optional<speed_t> SpeedOf(int baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return std::nullopt;
  }
}

// 8N1 raw, receiver on, modem-status lines ignored, no hardware or software flow control.
api::Status ConfigureLine(int fd, const std::string& name, speed_t speed) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return api::Fail(SystemError("open", name, errno));
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // Reads never block in the kernel: the time-out is poll()'s.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 || ::tcsetattr(fd, TCSANOW, &tio) != 0) {
    return api::Fail(SystemError("open", name, errno));
  }
  return {};
}

// DTR up, RTS down. A pseudo-terminal has no modem lines and answers ENOTTY: that is no reason to refuse it.
api::Status SetModemLines(int fd, const std::string& name) {
  int dtr = TIOCM_DTR;
  int rts = TIOCM_RTS;
  if (::ioctl(fd, TIOCMBIS, &dtr) != 0 || ::ioctl(fd, TIOCMBIC, &rts) != 0) {
    if (errno == ENOTTY) return {};
    return api::Fail(SystemError("open", name, errno));
  }
  return {};
}

ReadOutcome Failed(std::string text, bool deviceGone = false) {
  return std::unexpected(ReadError{.text = std::move(text), .deviceGone = deviceGone});
}

// What a read gives once the device behind the descriptor is gone: a USB adapter pulled out (ENODEV,
// ENXIO), a line hung up under a read (EIO). The descriptor never recovers; the device's name may.
bool IsDeviceGone(int error) { return error == EIO || error == ENODEV || error == ENXIO; }

class PosixPort final : public Port {
 public:
  PosixPort(platform::FileDescriptor fd, std::string name, std::chrono::milliseconds timeout)
      : fd_(std::move(fd)), name_(std::move(name)), timeout_(timeout) {}
  ~PosixPort() override { Close(); }
  PosixPort(const PosixPort&) = delete;
  PosixPort& operator=(const PosixPort&) = delete;

  ReadOutcome Read(std::span<std::uint8_t> buffer) override {
    // Held for the whole read, so Close waits for a read in progress (at most one time-out) instead of
    // freeing the descriptor number while poll() or read() still uses it.
    std::lock_guard lock(mutex_);
    if (!fd_.IsOpen()) return Failed("read " + name_ + ": port is closed");
    // Real time, not the agent's clock: poll() waits on the system's clock, which no fake clock could move.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{.fd = fd_.Get(), .events = POLLIN, .revents = 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Failed(SystemError("read", name_, errno));
      }
      if (ready == 0) return ReadResult{};
      if ((entry.revents & POLLNVAL) != 0) return Failed("read " + name_ + ": port is not open");
      // POLLIN, POLLHUP and POLLERR all leave read() to tell data, end of stream or the error.
      const auto got = fd_.Read(buffer.data(), buffer.size());
      if (got.error == 0) return ReadResult{.count = got.count, .endOfStream = got.count == 0};
      if (got.error == EAGAIN) continue;
      return Failed(SystemError("read", name_, got.error), IsDeviceGone(got.error));
    }
  }

  void Close() override {
    std::lock_guard lock(mutex_);
    // A failure to close leaves nothing to do: the descriptor is gone either way.
    (void)fd_.Close();
  }

 private:
  std::mutex mutex_;  // guards fd_ and serialises Read with Close
  platform::FileDescriptor fd_;
  const std::string name_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace

api::Result<std::unique_ptr<Port>> Open(const std::string& name, const Settings& settings) {
  const auto speed = SpeedOf(settings.baud);
  if (!speed) return api::Fail("open " + name + ": unsupported line speed " + std::to_string(settings.baud));
  // O_NONBLOCK: the open must not wait for a carrier; O_NOCTTY: a terminal never becomes our controlling one.
  auto opened =
      platform::OpenFile(platform::PathFromUtf8(name), O_RDWR | O_NOCTTY | O_NONBLOCK | platform::OPEN_PRIVATE);
  if (!opened) return api::Fail(SystemError("open", name, opened.error().SystemCode()));
  platform::FileDescriptor fd = std::move(*opened);
  // TIOCEXCL refuses later opens by others, but not by root; the advisory lock also keeps a second agent
  // running as root off the line.
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return api::Fail("open " + name + ": port is in use by another program");
    return api::Fail(SystemError("open", name, errno));
  }
  if (::ioctl(fd.Get(), TIOCEXCL) != 0) return api::Fail(SystemError("open", name, errno));
  if (auto status = ConfigureLine(fd.Get(), name, *speed); !status) return std::unexpected(status.error());
  if (auto status = SetModemLines(fd.Get(), name); !status) return std::unexpected(status.error());
  return std::make_unique<PosixPort>(std::move(fd), name, settings.readTimeout);
}

}  // namespace extension::scanner::serial
