#include "extension/card_reader/receiver.h"

#include <algorithm>

namespace extension::card_reader {

CardReaderReceiver::CardReaderReceiver(std::shared_ptr<pcsc::Service> service, card_type::CardTypeHandlers handlers)
    : service_(std::move(service)), handlers_(std::move(handlers)) {}

api::Status CardReaderReceiver::createContext() {
  auto context = pcsc::Context::Establish(*service_);
  if (!context) return std::unexpected(context.error());
  context_ = std::move(*context);
  return {};
}

api::Status CardReaderReceiver::updateContext() {
  if (context_) {
    context_->Cancel();
    // Released as well as cancelled: a long run of failed checks would otherwise pile up contexts until the
    // daemon refuses this client.
    context_.reset();
  }
  return createContext();
}

api::Result<std::vector<std::string>> CardReaderReceiver::listReaders() {
  if (!context_) {
    if (auto created = createContext(); !created) return std::unexpected(created.error());
  }
  auto names = service_->ListReaders(context_->Handle());
  if (names) return names;
  if (auto updated = updateContext(); !updated) return std::unexpected(updated.error());
  return service_->ListReaders(context_->Handle());
}

api::Result<std::unique_ptr<pcsc::CardConnection>> CardReaderReceiver::connectCard(const std::string& reader) {
  // A connect needs a context; there is none when the last re-creation failed.
  if (!context_) {
    if (auto created = createContext(); !created) return std::unexpected(created.error());
  }
  auto card = pcsc::CardConnection::Connect(*service_, *context_, reader);
  if (card) return card;
  if (auto updated = updateContext(); !updated) return std::unexpected(updated.error());
  return pcsc::CardConnection::Connect(*service_, *context_, reader);
}

bool CardReaderReceiver::checkCardExist(const std::string& reader) {
  return connectCard(reader).has_value();  // the connection disconnects as it goes out of scope
}

std::vector<std::string> CardReaderReceiver::tryOrder() const {
  // The type that read the last card goes first, so that the same kind of card again costs no SELECT
  // that its card must refuse.
  std::vector<std::string> names;
  if (handlers_.contains(lastAccepted_)) names.push_back(lastAccepted_);
  for (const auto& entry : handlers_) {
    if (entry.first != lastAccepted_) names.push_back(entry.first);
  }
  return names;
}

api::Result<card_type::CardRecord> CardReaderReceiver::getData(const std::string& reader) {
  auto card = connectCard(reader);
  if (!card) return std::unexpected(card.error());
  api::Error failure{card_type::CARD_READ_DATA_ERROR};
  for (const auto& name : tryOrder()) {
    auto answer = handlers_.at(name)->GetData(**card);
    if (answer) {
      lastAccepted_ = name;
      return card_type::CardRecord{name, std::move(*answer)};
    }
    failure = answer.error();
  }
  return std::unexpected(failure);
}

api::Result<std::vector<model::Reader>> CardReaderReceiver::GetReaders() {
  std::lock_guard lock(mutex_);
  const auto names = listReaders();
  if (!names) return std::unexpected(names.error());
  std::vector<model::Reader> readers;
  for (const auto& name : *names) readers.push_back(model::Reader{name, checkCardExist(name)});
  return readers;
}

api::Result<card_type::CardRecord> CardReaderReceiver::GetData() {
  std::lock_guard lock(mutex_);
  if (!context_) {
    if (auto created = createContext(); !created) return std::unexpected(created.error());
  }
  const auto names = listReaders();
  if (!names) return std::unexpected(names.error());
  if (!names->empty()) {
    auto record = getData(names->front());
    if (record) return record;
  }
  // Why the card could not be read stays here: the page learns only that it could not.
  return api::Fail(card_type::CARD_READ_DATA_ERROR);
}

bool CardReaderReceiver::CheckCardExist(const std::string& reader) {
  std::lock_guard lock(mutex_);
  return checkCardExist(reader);
}

void CardReaderReceiver::Destroy() {
  std::lock_guard lock(mutex_);
  context_.reset();
}

}  // namespace extension::card_reader
