#pragma once

#include <functional>
#include <memory>

#include "extension/api/handler.h"
#include "extension/card_reader/card_watch.h"
#include "extension/card_reader/pcsc/service.h"
#include "extension/card_reader/pcsc/stoppable_service.h"
#include "extension/card_reader/receiver.h"

namespace extension::card_reader {

// The smart-card device handler: the PC/SC readers, and the record on the card in the chosen reader.
class CardReaderHandler final : public api::Handler {
 public:
  // Over the platform's PC/SC service, logging to `log`.
  explicit CardReaderHandler(logger::Logger& log);
  // Over the given PC/SC service (tests hand in a scripted one).
  CardReaderHandler(logger::Logger& log, std::shared_ptr<pcsc::Service> service);

  // Stops the card watch and cuts short a card read in progress: it fails at its next PC/SC call, and so does
  // every later call.
  void Cancel() override;
  // Stops the card watch and releases the PC/SC context, if one was established (unless a read the library
  // still holds keeps it: the process's end lets go of it then).
  void Destroy() override;
  // The record on the card in the first reader: its card type's fields, device "CARD_READER", type "OMS20".
  api::Result<model::Policy> GetData() override;
  // The PC/SC readers with their card-present flags.
  api::Result<std::vector<model::Reader>> GetReaders() override;
  // The readers PC/SC lists now and the outcome of the last read; connects to no card.
  std::vector<model::DeviceStatus> GetStatus() override;
  // Takes the reader choice ("card_reader"); the context is established by the first GetReaders or GetData.
  void Init(const model::config::DeviceConfig& config) override;
  // Starts the card watch, which calls `listener` when a card is put in or taken out or a reader comes or
  // goes, on a PC/SC context of its own.
  void SetChangeListener(std::function<void()> listener) override;

 private:
  const std::shared_ptr<pcsc::StoppableService> service_;
  CardReaderReceiver receiver_;
  std::unique_ptr<CardWatch> watch_;  // once a listener is set
};

}  // namespace extension::card_reader
