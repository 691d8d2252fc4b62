#include "extension/card_reader/handler.h"

#include "extension/card_reader/pcsc/service.h"

namespace extension::card_reader {

CardReaderHandler::CardReaderHandler(logger::Logger& log) : CardReaderHandler(log, pcsc::MakeSystemService()) {}

CardReaderHandler::CardReaderHandler(logger::Logger& log, std::shared_ptr<pcsc::Service> service)
    : service_(std::make_shared<pcsc::StoppableService>(std::move(service))), receiver_(log, service_) {}

void CardReaderHandler::Cancel() {
  service_->Stop();
  if (watch_) watch_->Stop();
}

void CardReaderHandler::Destroy() {
  if (watch_) watch_->Stop();
  receiver_.Destroy();
}

api::Result<model::Policy> CardReaderHandler::GetData() { return receiver_.GetData(); }

api::Result<std::vector<model::Reader>> CardReaderHandler::GetReaders() { return receiver_.GetReaders(); }

std::vector<model::DeviceStatus> CardReaderHandler::GetStatus() { return {receiver_.Status()}; }

// Started here rather than in Init: the watch needs nothing from the configuration.
void CardReaderHandler::SetChangeListener(std::function<void()> listener) {
  if (!listener || watch_) return;
  watch_ = std::make_unique<CardWatch>(
      service_, [this](const std::vector<std::string>& names) { receiver_.NoteReaders(names); }, std::move(listener));
  watch_->Start();
}

void CardReaderHandler::Init(const model::config::DeviceConfig& config) {
  receiver_.ChooseReaders(ReaderChoice(config.cardReader));
}

}  // namespace extension::card_reader
