#pragma once

#include <memory>
#include <vector>

#include "extension/api/clock.h"
#include "extension/api/handler.h"
#include "extension/logger/logger.h"

namespace extension::mix {

// The handler of a workstation with card readers and a barcode scanner: lists both, and serves a fresh scan
// in preference to the card. It only merges; each side guards its own device state.
class MixScannerHandler final : public api::Handler {
 public:
  // Over the platform's PC/SC service and serial scanner, both logging to `log`, the scanner's windows on
  // the agent's `clock`.
  MixScannerHandler(logger::Logger& log, api::Clock& clock);
  // Over the given sides (tests hand in fakes).
  MixScannerHandler(std::shared_ptr<api::Handler> cardSide, std::shared_ptr<api::Handler> scannerSide);

  // Cuts short both sides' device calls.
  void Cancel() override;
  // Releases the card side's context first, then closes the scanner's port.
  void Destroy() override;
  // The scan while it is served (it always carries a policy number), else whatever the card side gives.
  api::Result<model::Policy> GetData() override;
  // The card readers in their order, then the scanner; a failing card side contributes nothing.
  api::Result<std::vector<model::Reader>> GetReaders() override;
  // The card side's state, then the scanner's.
  std::vector<model::DeviceStatus> GetStatus() override;
  // Both sides tell the same listener.
  void SetChangeListener(std::function<void()> listener) override;
  // Hands the card side its reader choice (which starts nothing there), then starts the scanner's reading task.
  void Init(const model::config::DeviceConfig& config) override;

 private:
  std::shared_ptr<api::Handler> cardSide_;
  std::shared_ptr<api::Handler> scannerSide_;
};

}  // namespace extension::mix
