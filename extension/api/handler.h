#pragma once

#include <functional>
#include <vector>

#include "extension/api/error.h"
#include "extension/model/agent_status.h"
#include "extension/model/config/device_config.h"
#include "extension/model/policy.h"
#include "extension/model/reader.h"

namespace extension::api {

// The device handler contract: the one thing the start-up sequence and the web front know of a device.
// GetData and GetReaders may be called from several tasks at once, also while Destroy runs;
// each implementation guards its own device state.
class Handler {
 public:
  virtual ~Handler() = default;

  // Releases what the device holds (card-service context, serial port). Called at most once, on the way out.
  virtual void Destroy() = 0;
  // Cuts short what the device is doing, for a stop that must not wait for a slow or silent device: calls in
  // progress return as soon as the device lets them, and every later call fails at once. Called at most once,
  // on the way out, after serving has stopped and before Destroy. Nothing to cut short by default.
  virtual void Cancel() {}
  // The record the device shows now; an empty record (IsEmpty) means nothing to report.
  virtual Result<model::Policy> GetData() = 0;
  // The readers or devices attached now; an empty list means none is attached.
  virtual Result<std::vector<model::Reader>> GetReaders() = 0;
  // Each device side's state, for people and scripts that ask whether the agent can read. Never touches a
  // card or waits for a device call in progress, and never carries a patient's data. None by default.
  virtual std::vector<model::DeviceStatus> GetStatus() { return {}; }
  // True when GetData, GetReaders or GetStatus may wait for a device (a card service's round trip); the web front then
  // calls them off its I/O threads. A handler that only reads its own state under short locks says false.
  virtual bool CallsMayBlock() const { return true; }
  // Asks the device to call `listener`, from any thread and without holding any of its locks, whenever it may
  // have something new for the pages: a card put in or taken out, a scan accepted, a change in the reader list.
  // Called at most once, before Init; a handler that notices nothing by itself keeps the default, which never calls.
  virtual void SetChangeListener(std::function<void()> /*listener*/) {}
  // Prepares the device. Never fails: a device that cannot be used shows later in GetReaders/GetData.
  virtual void Init(const model::config::DeviceConfig& config) = 0;
};

}  // namespace extension::api
