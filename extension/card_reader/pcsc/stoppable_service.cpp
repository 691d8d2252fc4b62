/*
 * Puts a stop flag in front of another PC/SC service. Calls that start work test the flag on entry
 * and are then forwarded unchanged, so one already inside the inner service goes on unless a
 * cancel ends it. EstablishContext and Release keep the set of live contexts that Stop goes
 * through.
 */
#include "extension/card_reader/pcsc/stoppable_service.h"

#include <vector>

namespace extension::card_reader::pcsc {
namespace {

std::unexpected<api::Error> RefusedAfterStop(std::string_view call) {
  return std::unexpected(ResultError(call, CANCELLED));
}

}  // namespace

void StoppableService::Stop() {
  // The flag is set before the set is copied, so a context inserted too late for the copy finds
  // the flag set in EstablishContext and is cancelled there.
  if (stopped_.exchange(true)) return;
  std::vector<ContextHandle> established;
  {
    std::lock_guard lock(contextsMutex_);
    established.assign(contexts_.begin(), contexts_.end());
  }
  for (const ContextHandle context : established) inner_->Cancel(context);
}

api::Result<ContextHandle> StoppableService::EstablishContext() {
  if (stopped_) return RefusedAfterStop("SCardEstablishContext");
  auto context = inner_->EstablishContext();
  if (context) {
    std::lock_guard lock(contextsMutex_);
    contexts_.insert(*context);
  }
  // A stop that came during the call has missed this context: it is cancelled here instead.
  if (context && stopped_) inner_->Cancel(*context);
  // Returned even when just cancelled, since the caller still has to release it.
  return context;
}

api::Result<std::vector<std::string>> StoppableService::ListReaders(ContextHandle context) {
  if (stopped_) return RefusedAfterStop("SCardListReaders");
  return inner_->ListReaders(context);
}

api::Result<Card> StoppableService::Connect(ContextHandle context, const std::string& reader) {
  if (stopped_) return RefusedAfterStop("SCardConnect");
  return inner_->Connect(context, reader);
}

api::Result<Bytes> StoppableService::Transmit(const Card& card, ByteView command) {
  if (stopped_) return RefusedAfterStop("SCardTransmit");
  return inner_->Transmit(card, command);
}

void StoppableService::Disconnect(const Card& card) { inner_->Disconnect(card); }

api::Status StoppableService::GetStatusChange(ContextHandle context, std::vector<ReaderState>& readers,
                                              std::chrono::milliseconds timeout) {
  if (stopped_) return RefusedAfterStop("SCardGetStatusChange");
  return inner_->GetStatusChange(context, readers, timeout);
}

void StoppableService::Cancel(ContextHandle context) { inner_->Cancel(context); }

void StoppableService::Release(ContextHandle context) {
  {
    // Erased first: after the release a new context could get the same handle value and lose its
    // entry here.
    std::lock_guard lock(contextsMutex_);
    contexts_.erase(context);
  }
  inner_->Release(context);
}

}  // namespace extension::card_reader::pcsc
