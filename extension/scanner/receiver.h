#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "extension/api/clock.h"
#include "extension/api/error.h"
#include "extension/logger/logger.h"
#include "extension/scanner/model/scan_info.h"
#include "extension/scanner/serial/serial_port.h"

namespace extension::scanner {

// How long after a scan GetData serves it.
inline constexpr std::chrono::seconds SCAN_INFO_RELEVANT_FOR{5};
// Line speed of the scanner, bits per second.
inline constexpr int BAUD = 115200;
// Shortest message, in bytes, that goes to the decoder.
inline constexpr std::size_t MESSAGE_MIN_LENGTH = 16;
// Silence that ends a message, and the pause after a pass of the reading task that could not wait for one.
inline constexpr std::chrono::milliseconds READ_TIMEOUT{500};
// Repeat suppression: a message is accepted only when more than this has passed since the last accepted one.
inline constexpr std::chrono::milliseconds REPEAT_SUPPRESSION_WINDOW{1500};
// Bytes asked for by one port read.
inline constexpr std::size_t READ_CHUNK_LENGTH = 32;
// Longest message kept, in bytes: a policy barcode has about 130, so anything longer is line noise or a
// jammed trigger. The rest of such a message is read and thrown away until the line goes quiet, so a line
// that never does cannot grow the buffer.
inline constexpr std::size_t MESSAGE_MAX_LENGTH = 4096;

// Where the reading passes run.
enum class ReadingTask {
  BACKGROUND,  // Setup starts a task of its own that runs until the receiver is destroyed
  MANUAL,      // nothing is started; the caller runs each pass with ReadOnce (tests)
};

// What a receiver is built from.
struct ReceiverOptions {
  api::Clock& clock;  // the program's: it outlives the receiver and its reading task
  serial::Opener opener = [](const std::string& name) {
    return serial::Open(name, {.baud = BAUD, .readTimeout = READ_TIMEOUT});
  };
  ReadingTask task = ReadingTask::BACKGROUND;
};

// What the receiver can say of its port at any moment.
struct ScannerState {
  std::string port;   // the configured name
  bool open = false;  // IsActive
  std::string error;  // the last failure to open or read the port since it last opened or read well
};

// The serial side of the scanner: the port, the background reading task and the current scan.
// One per process; its construction marks "process start" for the 1.5 s gap.
class BarcodeScannerReceiver {
 public:
  // What is read badly, and the device going and coming back, goes to `log`.
  BarcodeScannerReceiver(logger::Logger& log, ReceiverOptions options);
  // Releases the port and stops the reading task (within one read time-out and one pause).
  ~BarcodeScannerReceiver();
  BarcodeScannerReceiver(const BarcodeScannerReceiver&) = delete;
  BarcodeScannerReceiver& operator=(const BarcodeScannerReceiver&) = delete;

  // Whom the reading task tells, outside its locks, that GetData may give something new: a scan stored, and
  // the end of its serving window. Set before Setup.
  void SetChangeListener(std::function<void()> listener);
  // Remembers the port's device name and starts the reading task; returns at once. Later calls are ignored.
  void Setup(const std::string& name);
  // True while the port is open: from an open until the device goes away; stays true after Destroy.
  bool IsActive() const;
  // The port's name and whether it is open, with the last failure to open or read it.
  ScannerState State() const;
  // Closes the port's handle, if open. The port stays "set", so IsActive stays true; reads fail from now on.
  void Destroy();
  // A consistent copy of the current scan.
  model::ScanInfo CurrentScanInfo() const;
  // One pass of the reading task without the pause that follows it: read one message, then log, drop or store;
  // then tell the listener when a scan was stored or its serving window is over. True when the next pass may
  // follow at once; false when a pause should come first (the port could not be opened or read, or answered
  // without waiting). For ReadingTask::MANUAL only: the passes must never run in two tasks at once.
  bool ReadOnce();

 private:
  void RunReadingTask(std::stop_token stop);
  bool Destroyed() const;
  enum class PassOutcome { FAILED, SILENCE, MESSAGE };
  PassOutcome ReadMessage();
  void Pause();
  void TellWhenServingEnds();
  void TellChange();
  std::expected<std::shared_ptr<serial::Port>, serial::ReadError> OpenedPort();
  // What arrived until the line went quiet: the bytes, kept up to MESSAGE_MAX_LENGTH, and how many there were.
  struct Message {
    std::vector<std::uint8_t> bytes;
    std::size_t length = 0;
  };
  std::expected<Message, serial::ReadError> ReadFromScanner(std::shared_ptr<serial::Port>& port);
  // True when the message decoded and is now the current scan.
  bool RewriteCurrentScanInfo(std::span<const std::uint8_t> b);
  void NoteFailure(const std::string& text);
  void LogReadError(const std::string& text);
  void LosePort(const std::shared_ptr<serial::Port>& port);
  void NoteGoodRead();

  logger::Logger& log_;
  api::Clock& clock_;
  const serial::Opener opener_;
  const ReadingTask task_;
  bool setUp_ = false;    // Setup ran; it runs once
  std::string portName_;  // written by Setup before the reading task and the web front start, then only read
  std::function<void()> changeListener_;  // set before Setup, then only called by the reading passes

  mutable std::mutex portMutex_;        // guards port_, destroyed_ and lastFailure_
  std::shared_ptr<serial::Port> port_;  // set by an open, cleared when the device goes away
  bool destroyed_ = false;              // Destroy ran: no port is opened any more
  std::string lastFailure_;             // ScannerState::Error

  mutable std::mutex scanMutex_;  // guards currentScanInfo_: a copy never mixes two scans
  model::ScanInfo currentScanInfo_;

  // Touched by the reading passes alone.
  api::Clock::TimePoint lastRead_;  // when the last message was accepted; starts at construction
  std::string lastError_;           // text of the last read error logged
  bool readWell_ = false;           // the open port has given at least one good read
  bool lost_ = false;               // the device that read well went away and has not read well again since
  // When the serving window of the scan stored last ends, until the listener has been told that it did.
  std::optional<api::Clock::TimePoint> servedUntil_;

  std::jthread readingTask_;  // last member: stopped and joined before the state above goes
};

}  // namespace extension::scanner
