#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "extension/api/error.h"

namespace extension::scanner::serial {

// Outcome of one successful read.
struct ReadResult {
  std::size_t count = 0;     // bytes placed at the start of the buffer; 0 after a silent time-out
  bool endOfStream = false;  // the other side is gone (a closed pseudo-terminal master); Count bytes still count
};

// Why a read failed.
struct ReadError {
  std::string text;         // the step, the port and the system's reason, for the log
  bool deviceGone = false;  // the device itself went away (unplugged, hung up): only a new open can help
};

using ReadOutcome = std::expected<ReadResult, ReadError>;

// One open serial port, read-only. Read and Close may be called from different tasks at once.
class Port {
 public:
  virtual ~Port() = default;
  // Waits for bytes until the read time-out; gives as soon as at least one has arrived (at most buffer size).
  virtual ReadOutcome Read(std::span<std::uint8_t> buffer) = 0;
  // Releases the device handle; every later Read fails. Closing twice is harmless.
  virtual void Close() = 0;
};

// Line settings of an open; framing is always 8 data bits, no parity, 1 stop bit, no flow control.
struct Settings {
  int baud = 115200;                           // bits per second
  std::chrono::milliseconds readTimeout{500};  // silence after which Read gives a count of 0
};

// Opens a port by device name for exclusive use, or gives the system's error.
using Opener = std::function<api::Result<std::unique_ptr<Port>>(const std::string& name)>;

// The production opener: a POSIX terminal device (serial line or pseudo-terminal) through termios.
api::Result<std::unique_ptr<Port>> Open(const std::string& name, const Settings& settings);

}  // namespace extension::scanner::serial
