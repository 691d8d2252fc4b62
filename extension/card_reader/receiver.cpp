#include "extension/card_reader/receiver.h"

namespace extension::card_reader {

CardReaderReceiver::CardReaderReceiver(std::shared_ptr<pcsc::Service> service, card_type::CardTypes cardTypes)
    : service_(std::move(service)), cardTypes_(std::move(cardTypes)) {}

api::Status CardReaderReceiver::CreateContext() {
  auto context = pcsc::Context::Establish(*service_);
  if (!context) return std::unexpected(context.error());
  context_ = std::move(*context);
  return {};
}

api::Status CardReaderReceiver::UpdateContext() {
  if (context_) {
    context_->Cancel();
    // Released as well as cancelled: a long run of failed checks would otherwise pile up contexts until the
    // daemon refuses this client.
    context_.reset();
  }
  return CreateContext();
}

api::Result<std::vector<std::string>> CardReaderReceiver::ListReaders() {
  if (!context_) {
    if (auto created = CreateContext(); !created) return std::unexpected(created.error());
  }
  auto names = service_->ListReaders(context_->Handle());
  if (names) return names;
  if (auto updated = UpdateContext(); !updated) return std::unexpected(updated.error());
  return service_->ListReaders(context_->Handle());
}

api::Result<std::unique_ptr<pcsc::CardConnection>> CardReaderReceiver::ConnectCard(const std::string& reader) {
  // A connect needs a context; there is none when the last re-creation failed.
  if (!context_) {
    if (auto created = CreateContext(); !created) return std::unexpected(created.error());
  }
  auto card = pcsc::CardConnection::Connect(*service_, *context_, reader);
  if (card) return card;
  if (auto updated = UpdateContext(); !updated) return std::unexpected(updated.error());
  return pcsc::CardConnection::Connect(*service_, *context_, reader);
}

bool CardReaderReceiver::CardConnects(const std::string& reader) {
  return ConnectCard(reader).has_value();  // the connection disconnects as it goes out of scope
}

std::vector<const card_type::CardTypeHandler*> CardReaderReceiver::TryOrder() const {
  // The type that read the last card goes first, so that the same kind of card again costs no SELECT
  // that its card must refuse.
  std::vector<const card_type::CardTypeHandler*> order;
  for (const auto& type : cardTypes_) {
    if (type->Name() == lastAccepted_) order.push_back(type.get());
  }
  for (const auto& type : cardTypes_) {
    if (type->Name() != lastAccepted_) order.push_back(type.get());
  }
  return order;
}

api::Result<model::Policy> CardReaderReceiver::ReadCard(const std::string& reader) {
  auto card = ConnectCard(reader);
  // Why a card could not be read stays here: the page learns only that it could not.
  if (!card) return api::Fail(card_type::CARD_READ_DATA_ERROR);
  for (const auto* type : TryOrder()) {
    auto read = type->Read(**card);
    if (!read) continue;
    lastAccepted_ = type->Name();
    return std::move(*read);
  }
  return api::Fail(card_type::CARD_READ_DATA_ERROR);
}

api::Result<std::vector<model::Reader>> CardReaderReceiver::GetReaders() {
  std::lock_guard lock(mutex_);
  const auto names = ListReaders();
  if (!names) return std::unexpected(names.error());
  std::vector<model::Reader> readers;
  for (const auto& name : *names) readers.push_back(model::Reader{name, CardConnects(name)});
  return readers;
}

api::Result<model::Policy> CardReaderReceiver::GetData() {
  std::lock_guard lock(mutex_);
  if (!context_) {
    if (auto created = CreateContext(); !created) return std::unexpected(created.error());
  }
  const auto names = ListReaders();
  if (!names) return std::unexpected(names.error());
  if (names->empty()) return api::Fail(card_type::CARD_READ_DATA_ERROR);
  return ReadCard(names->front());
}

bool CardReaderReceiver::CheckCardExist(const std::string& reader) {
  std::lock_guard lock(mutex_);
  return CardConnects(reader);
}

void CardReaderReceiver::Destroy() {
  std::lock_guard lock(mutex_);
  context_.reset();
}

}  // namespace extension::card_reader
