#include "extension/card_reader/handler.h"

#include "extension/card_reader/pcsc/service.h"

namespace extension::card_reader {

CardReaderHandler::CardReaderHandler(logger::Logger& log) : CardReaderHandler(log, pcsc::MakeSystemService()) {}

CardReaderHandler::CardReaderHandler(logger::Logger& log, std::shared_ptr<pcsc::Service> service)
    : receiver_(log, std::move(service)) {}

void CardReaderHandler::Destroy() { receiver_.Destroy(); }

api::Result<model::Policy> CardReaderHandler::GetData() { return receiver_.GetData(); }

api::Result<std::vector<model::Reader>> CardReaderHandler::GetReaders() { return receiver_.GetReaders(); }

std::vector<model::DeviceStatus> CardReaderHandler::GetStatus() { return {receiver_.Status()}; }

void CardReaderHandler::Init(const model::config::DeviceConfig& config) {
  receiver_.ChooseReaders(ReaderChoice(config.cardReader));
}

}  // namespace extension::card_reader
