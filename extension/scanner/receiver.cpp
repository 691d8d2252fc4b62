#include "extension/scanner/receiver.h"

#include <algorithm>
#include <array>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>

#include "extension/scanner/decoder/decoder.h"
#include "extension/scanner/message_summary.h"
#include "extension/text/quote.h"

namespace extension::scanner {
namespace {

// glibc keeps freed memory for later unless asked; after a flood of bytes the process should shrink back.
void ReturnFreeMemoryToTheSystem() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace

BarcodeScannerReceiver::BarcodeScannerReceiver(logger::Logger& log, ReceiverOptions options)
    : log_(log),
      clock_(options.clock),
      opener_(std::move(options.opener)),
      task_(options.task),
      lastRead_(clock_.Now()) {}

BarcodeScannerReceiver::~BarcodeScannerReceiver() {
  readingTask_.request_stop();
  // The port is closed first: a line that never goes quiet would otherwise keep the task inside one message.
  Destroy();
  if (readingTask_.joinable()) readingTask_.join();
}

void BarcodeScannerReceiver::SetChangeListener(std::function<void()> listener) {
  changeListener_ = std::move(listener);
}

void BarcodeScannerReceiver::Setup(const std::string& name) {
  if (setUp_) return;
  setUp_ = true;
  portName_ = name;
  if (task_ == ReadingTask::BACKGROUND) {
    readingTask_ = std::jthread([this](std::stop_token stop) { RunReadingTask(stop); });
  }
}

bool BarcodeScannerReceiver::IsActive() const {
  std::lock_guard lock(portMutex_);
  return port_ != nullptr;
}

ScannerState BarcodeScannerReceiver::State() const {
  std::lock_guard lock(portMutex_);
  return {.port = portName_, .open = port_ != nullptr, .error = lastFailure_};
}

void BarcodeScannerReceiver::Destroy() {
  std::shared_ptr<serial::Port> port;
  {
    std::lock_guard lock(portMutex_);
    destroyed_ = true;
    port = port_;
  }
  // Outside the lock: Close waits for a read in progress, and GetReaders must not wait with it.
  if (port) port->Close();
}

model::ScanInfo BarcodeScannerReceiver::CurrentScanInfo() const {
  std::lock_guard lock(scanMutex_);
  return currentScanInfo_;
}

void BarcodeScannerReceiver::RunReadingTask(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Once Destroy has begun, every pass pauses: its Close waits for the port between two reads, which a
    // read that followed at once would never leave it.
    if (!ReadOnce() || Destroyed()) Pause();
  }
}

bool BarcodeScannerReceiver::Destroyed() const {
  std::lock_guard lock(portMutex_);
  return destroyed_;
}

bool BarcodeScannerReceiver::ReadOnce() {
  const api::Clock::TimePoint start = clock_.Now();
  const PassOutcome outcome = ReadMessage();
  TellWhenServingEnds();
  // A pass that read a message, or waited out the line's silence, needs no pause after it: the next read
  // starts at once, so that a scan is taken as it comes rather than up to a pause later. A pass that failed
  // (no port, a read error), or whose line answered without waiting, pauses: a failing port is tried twice a
  // second rather than spun on.
  return outcome == PassOutcome::MESSAGE ||
         (outcome == PassOutcome::SILENCE && clock_.Now() - start >= READ_TIMEOUT / 2);
}

// The pause after a pass that needs one, broken where a served scan's window ends, so that the pages hear of
// it then rather than after the pause.
void BarcodeScannerReceiver::Pause() {
  const api::Clock::TimePoint end = clock_.Now() + READ_TIMEOUT;
  if (servedUntil_ && *servedUntil_ < end) {
    clock_.SleepUntil(*servedUntil_ + api::Clock::Duration(1));  // the scan is served up to its end included
    TellWhenServingEnds();
  }
  clock_.SleepUntil(end);
}

void BarcodeScannerReceiver::TellWhenServingEnds() {
  if (!servedUntil_ || clock_.Now() <= *servedUntil_) return;
  servedUntil_.reset();
  TellChange();
}

void BarcodeScannerReceiver::TellChange() {
  if (changeListener_) changeListener_();
}

BarcodeScannerReceiver::PassOutcome BarcodeScannerReceiver::ReadMessage() {
  auto port = OpenedPort();
  if (!port) {
    NoteFailure(port.error().text);
    return PassOutcome::FAILED;
  }
  const auto message = ReadFromScanner(*port);
  if (!message) {
    NoteFailure(message.error().text);
    if (message.error().deviceGone) LosePort(*port);
    return PassOutcome::FAILED;
  }
  NoteGoodRead();
  if (message->length == 0) return PassOutcome::SILENCE;
  if (message->length > MESSAGE_MAX_LENGTH) {
    // Never a barcode, so it is not offered to the decoder and opens no gap: a scan right after it counts.
    const std::string why = fmt::format("message of {} bytes is longer than the {} a barcode may have", message->length,
                                        MESSAGE_MAX_LENGTH);
    log_.Print("Decode error: " + text::Quote(why));
    ReturnFreeMemoryToTheSystem();
    return PassOutcome::MESSAGE;
  }
  const std::vector<std::uint8_t>& bytes = message->bytes;
  if (bytes.size() < MESSAGE_MIN_LENGTH) {
    log_.Print("Incorrect reading data: " + SummarizeMessage(bytes));
    return PassOutcome::MESSAGE;
  }
  // Scanners send a barcode more than once when the trigger is held; only the first copy counts.
  if (clock_.Now() > lastRead_ + REPEAT_SUPPRESSION_WINDOW) {
    const bool stored = RewriteCurrentScanInfo(bytes);
    // Taken after decoding, and also when decoding failed, so a rejected message opens a gap too.
    lastRead_ = clock_.Now();
    if (stored) TellChange();
  }
  return PassOutcome::MESSAGE;
}

std::expected<std::shared_ptr<serial::Port>, serial::ReadError> BarcodeScannerReceiver::OpenedPort() {
  const auto shutDown = [this] {
    return serial::ReadError{.text = "open " + portName_ + ": the scanner is shut down"};
  };
  {
    std::lock_guard lock(portMutex_);
    if (port_) return port_;
    if (destroyed_) return std::unexpected(shutDown());
  }
  // Opened outside the lock, so that GetReaders never waits for a slow device. Opened by name every time: a
  // link such as /dev/serial/by-id/... then follows a scanner that comes back as another device.
  auto opened = opener_(portName_);
  if (!opened) return std::unexpected(serial::ReadError{.text = opened.error().text});
  std::shared_ptr<serial::Port> port = std::move(*opened);
  {
    std::lock_guard lock(portMutex_);
    if (destroyed_) {
      // Destroy came while the device was being opened: the port must not outlive it.
      port->Close();
      return std::unexpected(shutDown());
    }
    port_ = port;
    lastFailure_.clear();
  }
  readWell_ = false;
  return port;
}

std::expected<BarcodeScannerReceiver::Message, serial::ReadError> BarcodeScannerReceiver::ReadFromScanner(
    std::shared_ptr<serial::Port>& port) {
  Message message;
  for (;;) {
    std::array<std::uint8_t, READ_CHUNK_LENGTH> chunk{};
    const auto read = port->Read(chunk);
    // Bytes collected so far are dropped with the error. The port is read again next pass unless the
    // device went away.
    if (!read) return std::unexpected(read.error());
    const std::size_t count = std::min(read->count, chunk.size());
    message.length += count;
    if (message.length <= MESSAGE_MAX_LENGTH) {
      message.bytes.insert(message.bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
    } else if (!message.bytes.empty()) {
      // Too long to be a barcode: what came so far goes now, the rest is counted and dropped as it comes.
      std::vector<std::uint8_t>().swap(message.bytes);
    }
    // End of stream before any byte: the other side hung up (a pseudo-terminal whose master closed, a
    // modem line dropped), and every later read of this handle says the same at once.
    if (read->endOfStream && message.length == 0) {
      return std::unexpected(
          serial::ReadError{.text = "read " + portName_ + ": the line was hung up", .deviceGone = true});
    }
    if (read->endOfStream || count == 0) return message;
  }
}

// Closes a port whose device went away and goes back to opening it by name every pass, as before the first
// open; until that succeeds GetReaders lists no scanner.
void BarcodeScannerReceiver::LosePort(const std::shared_ptr<serial::Port>& port) {
  {
    std::lock_guard lock(portMutex_);
    if (destroyed_ || port_ != port) return;  // Destroy owns the port now
    port_.reset();
  }
  port->Close();
  // A device that opens but never reads is not one that was there: its read error says enough, and a
  // lost-and-found pair every pass would flood the log.
  if (!readWell_) return;
  lost_ = true;
  log_.Print("Barcode scanner lost: " + text::Quote(portName_));
}

// A good read clears the failure /status shows; the first one of an open port tells a lost scanner is back.
void BarcodeScannerReceiver::NoteGoodRead() {
  {
    std::lock_guard lock(portMutex_);
    lastFailure_.clear();
  }
  if (readWell_) return;
  readWell_ = true;
  if (!lost_) return;
  lost_ = false;
  log_.Print("Barcode scanner found again: " + text::Quote(portName_));
}

bool BarcodeScannerReceiver::RewriteCurrentScanInfo(std::span<const std::uint8_t> b) {
  auto patient = decoder::Decode(b);
  if (!patient) {
    log_.Print("Decode error: " + text::Quote(patient.error().text));
    return false;
  }
  const api::Clock::TimePoint now = clock_.Now();
  servedUntil_ = now + SCAN_INFO_RELEVANT_FOR;
  model::ScanInfo scan{.content = std::move(*patient), .lastChange = now};
  std::lock_guard lock(scanMutex_);
  currentScanInfo_ = std::move(scan);
  return true;
}

void BarcodeScannerReceiver::NoteFailure(const std::string& text) {
  LogReadError(text);
  std::lock_guard lock(portMutex_);
  lastFailure_ = text;
}

void BarcodeScannerReceiver::LogReadError(const std::string& text) {
  // A failing port fails the same way twice a second; one line per distinct failure is enough.
  if (text == lastError_) return;
  lastError_ = text;
  log_.Print("Barcode scanner read error: " + text::Quote(text));
}

}  // namespace extension::scanner
