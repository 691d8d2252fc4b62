#pragma once

#include <memory>

#include "extension/api/handler.h"
#include "extension/card_reader/pcsc/service.h"
#include "extension/card_reader/receiver.h"

namespace extension::card_reader {

// The smart-card device handler: the PC/SC readers, and the record on the card in the chosen reader.
class CardReaderHandler final : public api::Handler {
 public:
  // Over the platform's PC/SC service, logging to `log`.
  explicit CardReaderHandler(logger::Logger& log);
  // Over the given PC/SC service (tests hand in a scripted one).
  CardReaderHandler(logger::Logger& log, std::shared_ptr<pcsc::Service> service);

  // Releases the PC/SC context, if one was established.
  void Destroy() override;
  // The record on the card in the first reader: its card type's fields, device "CARD_READER", type "OMS20".
  api::Result<model::Policy> GetData() override;
  // The PC/SC readers with their card-present flags.
  api::Result<std::vector<model::Reader>> GetReaders() override;
  // The readers PC/SC lists now and the outcome of the last read; connects to no card.
  std::vector<model::DeviceStatus> GetStatus() override;
  // Takes the reader choice ("card_reader"); the context is established by the first GetReaders or GetData.
  void Init(const model::config::DeviceConfig& config) override;

 private:
  CardReaderReceiver receiver_;
};

}  // namespace extension::card_reader
