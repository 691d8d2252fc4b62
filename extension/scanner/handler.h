#pragma once

#include <memory>
#include <vector>

#include "extension/api/handler.h"
#include "extension/scanner/receiver.h"

namespace extension::scanner {

// The device handler of the scanner programs: lists the scanner once its port is open and serves each
// decoded barcode for 5 seconds. The program creates exactly one.
class BarcodeScannerHandler final : public api::Handler {
 public:
  // Production handler: the agent's clock, the POSIX serial port and a background reading task, logging to
  // `log`.
  BarcodeScannerHandler(logger::Logger& log, api::Clock& clock);
  // A handler over the given clock, port opener and reading-task mode (tests).
  BarcodeScannerHandler(logger::Logger& log, ReceiverOptions options);
  BarcodeScannerHandler(const BarcodeScannerHandler&) = delete;
  BarcodeScannerHandler& operator=(const BarcodeScannerHandler&) = delete;

  void Destroy() override;
  api::Result<extension::model::Policy> GetData() override;
  api::Result<std::vector<extension::model::Reader>> GetReaders() override;
  void Init(const extension::model::config::DeviceConfig& config) override;
  // The port and whether it is open ("ready") or not ("absent").
  std::vector<extension::model::DeviceStatus> GetStatus() override;
  // The reading task tells `listener` of each scan it stores and of the end of the scan's serving window.
  void SetChangeListener(std::function<void()> listener) override;
  // The calls read the reading task's last result under a short lock; the port is never touched.
  bool CallsMayBlock() const override { return false; }

  // The serial side, for tests that run the reading passes themselves.
  BarcodeScannerReceiver& Receiver() { return receiver_; }

 private:
  api::Clock& clock_;
  BarcodeScannerReceiver receiver_;
};

}  // namespace extension::scanner
