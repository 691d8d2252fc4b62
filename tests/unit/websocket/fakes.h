#pragma once

// Small fakes for the push channel's tests: a scripted device handler and pages that record what they are
// offered.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "extension/api/handler.h"
#include "extension/websocket/fanout.h"

namespace extension::websocket::testing_fakes {

// Answers from scripts; an exhausted script repeats its last answer. Safe to call from several threads.
class ScriptedHandler final : public api::Handler {
 public:
  std::deque<api::Result<std::vector<model::Reader>>> readers{std::vector<model::Reader>{}};
  std::deque<api::Result<model::Policy>> data{model::Policy{}};
  int dataCalls = 0;
  int readerCalls = 0;

  void Destroy() override {}
  void Init(const model::config::DeviceConfig&) override {}
  void SetChangeListener(std::function<void()> listener) override { listener_ = std::move(listener); }
  // The device says it may have something new (a card in or out, a scan, a reader plugged in: all the same
  // call), from the test's thread as a device's own thread would.
  void Changed() {
    if (listener_) listener_();
  }
  api::Result<std::vector<model::Reader>> GetReaders() override {
    std::lock_guard lock(mutex_);
    ++readerCalls;
    return Next(readers);
  }
  api::Result<model::Policy> GetData() override {
    std::lock_guard lock(mutex_);
    ++dataCalls;
    return Next(data);
  }

  // Changes (or looks at) the scripts while the channel may be asking.
  template <class Change>
  auto Script(Change change) {
    std::lock_guard lock(mutex_);
    return change(*this);
  }

 private:
  template <class T>
  static T Next(std::deque<T>& script) {
    T answer = script.front();
    if (script.size() > 1) script.pop_front();
    return answer;
  }
  std::mutex mutex_;
  std::function<void()> listener_;  // set before the channel starts
};

// A page that keeps what it is offered, up to `capacity` messages (a page that never reads fills up).
class FakePage final : public Page {
 public:
  explicit FakePage(std::size_t capacity = 8) : capacity_(capacity) {}

  std::vector<std::string> offered;
  bool closed = false;

  bool Offer(std::shared_ptr<const std::string> message) override {
    if (offered.size() >= capacity_) return false;
    offered.push_back(*message);
    return true;
  }
  void Close() override { closed = true; }

 private:
  std::size_t capacity_;
};

}  // namespace extension::websocket::testing_fakes
