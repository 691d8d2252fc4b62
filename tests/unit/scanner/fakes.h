#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extension/api/clock.h"
#include "extension/scanner/serial/serial_port.h"
#include "tests/unit/fake_clock.h"

namespace extension::scanner::testing {

using testing_clock::FakeClock;

// What the scripted line does on the next read.
struct Step {
  enum class Kind { BYTES, SILENCE, END_OF_STREAM, ERROR, GONE, DRIP } kind;  // DRIP: bytes for ever, never quiet
  std::vector<std::uint8_t> bytes;  // BYTES: what arrives (handed out in pieces of at most the buffer size)
  std::string error;                // ERROR, GONE: the read error's text; GONE: the device went away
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
  void Gone(std::string text) { Push({Step::Kind::GONE, {}, std::move(text)}); }
  void Drip() { Push({Step::Kind::DRIP, {}, {}}); }
  // A message as a scanner sends it: its bytes, then the line goes quiet.
  void Message(std::vector<std::uint8_t> bytes) {
    Bytes(std::move(bytes));
    Silence();
  }

  serial::ReadOutcome Read(std::span<std::uint8_t> buffer) {
    std::lock_guard lock(mutex_);
    ++reads_;
    read_.notify_all();
    if (closed_) return std::unexpected(serial::ReadError{.text = "read /dev/ttyFAKE: port is closed"});
    if (steps_.empty() || steps_.front().kind == Step::Kind::SILENCE) {
      if (!steps_.empty()) steps_.pop_front();
      return serial::ReadResult{};
    }
    Step& step = steps_.front();
    if (step.kind == Step::Kind::ERROR || step.kind == Step::Kind::GONE) {
      serial::ReadError error{.text = step.error, .deviceGone = step.kind == Step::Kind::GONE};
      steps_.pop_front();
      return std::unexpected(std::move(error));
    }
    if (step.kind == Step::Kind::DRIP) {
      std::fill(buffer.begin(), buffer.end(), 'x');
      return serial::ReadResult{.count = buffer.size(), .endOfStream = false};
    }
    if (step.kind == Step::Kind::END_OF_STREAM) {
      steps_.pop_front();
      return serial::ReadResult{.count = 0, .endOfStream = true};
    }
    const std::size_t count = std::min(buffer.size(), step.bytes.size() - step.taken);
    std::copy_n(step.bytes.begin() + static_cast<std::ptrdiff_t>(step.taken), count, buffer.begin());
    step.taken += count;
    if (step.taken == step.bytes.size()) steps_.pop_front();
    return serial::ReadResult{.count = count, .endOfStream = false};
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // A new open of the line: reads work again.
  void Reopen() {
    std::lock_guard lock(mutex_);
    closed_ = false;
  }
  bool Closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  int Reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // Waits until the line has been read `count` times in all; false when that takes longer than `patience`
  // (of real time: only a guard against a hang).
  bool AwaitReads(int count, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return read_.wait_for(lock, patience, [&] { return reads_ >= count; });
  }

 private:
  void Push(Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }

  std::mutex mutex_;
  std::condition_variable read_;
  std::deque<Step> steps_;
  bool closed_ = false;
  int reads_ = 0;
};

class ScriptedPort final : public serial::Port {
 public:
  explicit ScriptedPort(std::shared_ptr<PortScript> script) : script_(std::move(script)) {}
  serial::ReadOutcome Read(std::span<std::uint8_t> buffer) override { return script_->Read(buffer); }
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
      script_->Reopen();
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

}  // namespace extension::scanner::testing
