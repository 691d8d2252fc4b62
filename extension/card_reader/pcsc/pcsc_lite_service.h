#pragma once

#include "extension/card_reader/pcsc/service.h"

namespace extension::card_reader::pcsc {

// The PC/SC operations over the pcsc-lite client library (the same API as the Windows smart-card service).
class PcscLiteService final : public Service {
 public:
  api::Result<ContextHandle> EstablishContext() override;
  api::Result<std::vector<std::string>> ListReaders(ContextHandle context) override;
  api::Result<Card> Connect(ContextHandle context, const std::string& reader) override;
  api::Result<Bytes> Transmit(const Card& card, ByteView command) override;
  void Disconnect(const Card& card) override;
  void Cancel(ContextHandle context) override;
  void Release(ContextHandle context) override;
  bool TellsReaderChanges() const override { return true; }
  api::Result<std::uint32_t> WaitForReaderCountChange(ContextHandle context, std::uint32_t knownCount,
                                                      std::chrono::milliseconds timeout) override;
};

}  // namespace extension::card_reader::pcsc
