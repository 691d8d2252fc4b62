#pragma once

// Small fakes for the push channel's tests: a clock that moves only when told, a scripted device handler,
// scripted connections, and a log writer that keeps the lines.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "extension/api/clock.h"
#include "extension/api/handler.h"
#include "extension/logger/logger.h"
#include "extension/websocket/connection.h"

namespace extension::websocket::testing_fakes {

// Sleeping moves the time to the deadline at once; Advance stands for work that takes time.
class FakeClock final : public api::Clock {
 public:
  TimePoint now{};
  std::vector<TimePoint> sleeps;  // every deadline slept until

  TimePoint Now() override { return now; }
  void SleepUntil(TimePoint deadline) override {
    sleeps.push_back(deadline);
    if (deadline > now) now = deadline;
  }
  void Advance(Duration duration) { now += duration; }
};

// Answers from scripts; an exhausted script repeats its last answer. Remembers when it was asked.
class ScriptedHandler final : public api::Handler {
 public:
  explicit ScriptedHandler(api::Clock& clock) : clock_(clock) {}

  std::deque<api::Result<std::vector<model::Reader>>> readers{std::vector<model::Reader>{}};
  std::deque<api::Result<model::Policy>> data{model::Policy{}};
  std::vector<api::Clock::TimePoint> readersAskedAt;
  int dataCalls = 0;

  void Destroy() override {}
  void Init(const model::config::DeviceConfig&) override {}
  api::Result<std::vector<model::Reader>> GetReaders() override {
    readersAskedAt.push_back(clock_.Now());
    return next(readers);
  }
  api::Result<model::Policy> GetData() override {
    ++dataCalls;
    return next(data);
  }

 private:
  template <class T>
  static T next(std::deque<T>& script) {
    T answer = script.front();
    if (script.size() > 1) script.pop_front();
    return answer;
  }
  api::Clock& clock_;
};

// What a test sees of a connection it handed to the channel, which owns the connection itself.
struct Line {
  std::deque<api::Result<std::string>> reads;  // then "End of file"
  std::vector<std::string> sent;
  bool failSends = false;
  int sendAttempts = 0;
  bool closed = false;
};

class ScriptedConnection final : public Connection {
 public:
  explicit ScriptedConnection(std::shared_ptr<Line> line) : line_(std::move(line)) {}

  api::Result<std::string> Read() override {
    if (line_->reads.empty()) return api::Fail("End of file");
    auto next = line_->reads.front();
    line_->reads.pop_front();
    return next;
  }
  api::Status Send(std::string_view message) override {
    ++line_->sendAttempts;
    if (line_->failSends) return api::Fail("write: broken \"pipe\"");
    line_->sent.emplace_back(message);
    return {};
  }
  void Close() override { line_->closed = true; }

 private:
  std::shared_ptr<Line> line_;
};

class KeptLines final : public logger::Writer {
 public:
  std::vector<std::string> lines;
  api::Status Write(std::string_view line) override {
    // The date prefix and the line feed are the logger's business; keep the message.
    line.remove_prefix(20);
    if (line.ends_with('\n')) line.remove_suffix(1);
    lines.emplace_back(line);
    return {};
  }
};

}  // namespace extension::websocket::testing_fakes
