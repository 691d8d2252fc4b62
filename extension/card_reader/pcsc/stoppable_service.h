#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "extension/card_reader/pcsc/service.h"

namespace extension::card_reader::pcsc {

// A service that can be stopped: passes every call on to `inner` until Stop, which cancels every context
// still established through it; from then on each call that would start work on the device (establish,
// list, connect, transmit, wait) fails at once with SCARD_E_CANCELLED, so that a read in progress ends at its
// next command instead of running its whole sequence on a card that answers slowly. Disconnect, cancel and
// release still pass, so that owners can let go of what they hold.
class StoppableService final : public Service {
 public:
  explicit StoppableService(std::shared_ptr<Service> inner) : inner_(std::move(inner)) {}

  // From any thread; once is enough, later calls do nothing more.
  void Stop();
  bool Stopped() const { return stopped_.load(); }

  api::Result<ContextHandle> EstablishContext() override;
  api::Result<std::vector<std::string>> ListReaders(ContextHandle context) override;
  api::Result<Card> Connect(ContextHandle context, const std::string& reader) override;
  api::Result<Bytes> Transmit(const Card& card, ByteView command) override;
  void Disconnect(const Card& card) override;
  api::Status GetStatusChange(ContextHandle context, std::vector<ReaderState>& readers,
                              std::chrono::milliseconds timeout) override;
  void Cancel(ContextHandle context) override;
  void Release(ContextHandle context) override;

 private:
  const std::shared_ptr<Service> inner_;
  std::atomic<bool> stopped_{false};
  std::mutex contextsMutex_;
  std::set<ContextHandle> contexts_;  // guarded by contextsMutex_: established and not yet released
};

}  // namespace extension::card_reader::pcsc
