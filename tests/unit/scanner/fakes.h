#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extension/api/clock.h"
#include "extension/logger/logger.h"
#include "extension/scanner/serial/serial_port.h"

namespace extension::scanner::testing {

// A clock that moves only when told to; sleeping moves it to the deadline at once.
class FakeClock final : public api::Clock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void SleepUntil(TimePoint deadline) override {
    {
      std::lock_guard lock(mutex_);
      now_ = std::max(now_, deadline);
    }
    // Lets a test thread run while a background reading task spins on this clock.
    std::this_thread::yield();
  }
  void Advance(Duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

 private:
  std::mutex mutex_;
  TimePoint now_ = TimePoint(std::chrono::hours(1000));
};

// What the scripted line does on the next read.
struct Step {
  enum class Kind { BYTES, SILENCE, END_OF_STREAM, ERROR, DRIP } kind;  // DRIP: bytes for ever, the line never quiet
  std::vector<std::uint8_t> bytes;  // BYTES: what arrives (handed out in pieces of at most the buffer size)
  std::string error;                // ERROR: the read error's text
  std::size_t taken = 0;            // BYTES: how many of them were handed out already
};

// The line behind a scripted port, shared between the test and the port the opener hands out.
// A read with no step left is a silent time-out. Reads take no time: tests move the clock themselves.
class PortScript {
 public:
  void Bytes(std::vector<std::uint8_t> bytes) { Push({Step::Kind::BYTES, std::move(bytes), {}}); }
  void Silence() { Push({Step::Kind::SILENCE, {}, {}}); }
  void EndOfStream() { Push({Step::Kind::END_OF_STREAM, {}, {}}); }
  void Error(std::string text) { Push({Step::Kind::ERROR, {}, std::move(text)}); }
  void Drip() { Push({Step::Kind::DRIP, {}, {}}); }
  // A message as a scanner sends it: its bytes, then the line goes quiet.
  void Message(std::vector<std::uint8_t> bytes) {
    Bytes(std::move(bytes));
    Silence();
  }

  api::Result<serial::ReadResult> Read(std::span<std::uint8_t> buffer) {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (closed_) return api::Fail("read /dev/ttyFAKE: port is closed");
    if (steps_.empty() || steps_.front().kind == Step::Kind::SILENCE) {
      if (!steps_.empty()) steps_.pop_front();
      return serial::ReadResult{};
    }
    Step& step = steps_.front();
    if (step.kind == Step::Kind::ERROR) {
      const std::string text = step.error;
      steps_.pop_front();
      return api::Fail(text);
    }
    if (step.kind == Step::Kind::DRIP) {
      std::fill(buffer.begin(), buffer.end(), 'x');
      return serial::ReadResult{.Count = buffer.size(), .EndOfStream = false};
    }
    if (step.kind == Step::Kind::END_OF_STREAM) {
      steps_.pop_front();
      return serial::ReadResult{.Count = 0, .EndOfStream = true};
    }
    const std::size_t count = std::min(buffer.size(), step.bytes.size() - step.taken);
    std::copy_n(step.bytes.begin() + static_cast<std::ptrdiff_t>(step.taken), count, buffer.begin());
    step.taken += count;
    if (step.taken == step.bytes.size()) steps_.pop_front();
    return serial::ReadResult{.Count = count, .EndOfStream = false};
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  bool Closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  int Reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  void Push(Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }

  std::mutex mutex_;
  std::deque<Step> steps_;
  bool closed_ = false;
  int reads_ = 0;
};

class ScriptedPort final : public serial::Port {
 public:
  explicit ScriptedPort(std::shared_ptr<PortScript> script) : script_(std::move(script)) {}
  api::Result<serial::ReadResult> Read(std::span<std::uint8_t> buffer) override { return script_->Read(buffer); }
  void Close() override { script_->Close(); }

 private:
  std::shared_ptr<PortScript> script_;
};

// Hands out ports over one script; the first `failures` opens fail with the given texts, in order.
class FakeOpener {
 public:
  explicit FakeOpener(std::shared_ptr<PortScript> script) : script_(std::move(script)) {}

  void FailNext(std::string text) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(text));
  }
  int Opens() {
    std::lock_guard lock(mutex_);
    return opens_;
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mutex_);
    return names_;
  }
  serial::Opener AsOpener() {
    return [this](const std::string& name) -> api::Result<std::unique_ptr<serial::Port>> {
      std::lock_guard lock(mutex_);
      ++opens_;
      names_.push_back(name);
      if (!failures_.empty()) {
        const std::string text = failures_.front();
        failures_.pop_front();
        return api::Fail(text);
      }
      return std::make_unique<ScriptedPort>(script_);
    };
  }

 private:
  std::shared_ptr<PortScript> script_;
  std::mutex mutex_;
  std::deque<std::string> failures_;
  int opens_ = 0;
  std::vector<std::string> names_;
};

// Keeps the logged messages, without their date prefix and line feed.
class CapturingWriter final : public logger::Writer {
 public:
  api::Status Write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    // Every line starts with the local date and time, as "2024/05/17 09:30:00 ".
    constexpr std::size_t DATE_PREFIX_LENGTH = std::string_view("yyyy/mm/dd hh:mm:ss ").size();
    std::string_view message = line.substr(std::min(DATE_PREFIX_LENGTH, line.size()));
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    lines_.emplace_back(message);
    return {};
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace extension::scanner::testing
