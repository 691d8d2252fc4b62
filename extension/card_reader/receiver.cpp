#include "extension/card_reader/receiver.h"

#include "extension/logger/logger.h"
#include "extension/text/quote.h"

namespace extension::card_reader {
namespace {

// A failure that says the reader holds no card (any more): not a fault of the device.
bool IsNoCard(const api::Error& failure) {
  const auto code = pcsc::ResultCode(failure);
  return code == pcsc::NO_SMARTCARD || code == pcsc::REMOVED_CARD;
}

}  // namespace

CardReaderReceiver::CardReaderReceiver(logger::Logger& log, std::shared_ptr<pcsc::Service> service,
                                       card_type::CardTypes cardTypes)
    : log_(log), service_(std::move(service)), cardTypes_(std::move(cardTypes)) {}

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
  if (!names) {
    if (auto updated = UpdateContext(); !updated) return std::unexpected(updated.error());
    names = service_->ListReaders(context_->Handle());
  }
  if (names) {
    NoteReaders(*names);
  } else if (pcsc::ResultCode(names.error()) == pcsc::NO_READERS_AVAILABLE) {
    NoteReaders({});  // pcsc-lite's way of saying the list is empty
  }
  return names;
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

std::expected<model::Policy, CardReaderReceiver::ReadFailure> CardReaderReceiver::ReadCard(const std::string& reader) {
  // Why a card could not be read stays here: the page learns only that it could not.
  const api::Error unreadable{card_type::CARD_READ_DATA_ERROR};
  auto card = ConnectCard(reader);
  if (!card) {
    const bool noCard = IsNoCard(card.error());
    return std::unexpected(ReadFailure{.pageError = unreadable, .reason = card.error().text, .noCard = noCard});
  }
  for (const auto* type : TryOrder()) {
    auto read = type->Read(**card);
    if (!read) continue;
    if (!*read) {
      return std::unexpected(
          ReadFailure{.pageError = read->error(), .reason = std::string(type->Name()) + " could not decode it"});
    }
    lastAccepted_ = type->Name();
    return std::move(**read);
  }
  // Every type refused the card. When a command failed in PC/SC rather than being refused by the card, that
  // is why: the card taken out in the middle of the read is no unknown card.
  if (const auto& failure = (*card)->LastFailure()) {
    return std::unexpected(ReadFailure{.pageError = unreadable, .reason = failure->text, .noCard = IsNoCard(*failure)});
  }
  return std::unexpected(ReadFailure{.pageError = unreadable, .reason = "no card type recognised the card"});
}

std::expected<model::Policy, CardReaderReceiver::ReadFailure> CardReaderReceiver::ReadFirstCard(
    const api::Result<std::vector<std::string>>& names) {
  if (!names) return std::unexpected(ReadFailure{.pageError = names.error(), .reason = "", .fromService = true});
  if (names->empty()) {
    return std::unexpected(ReadFailure{.pageError = {card_type::CARD_READ_DATA_ERROR}, .reason = "no card reader"});
  }
  return ReadCard(names->front());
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
  const auto read = ReadFirstCard(ListReaders());
  NoteReadOutcome(read);
  if (!read)
    return std::unexpected(
        api::Error{read.error().pageError.text, read.error().pageError.systemCode, read.error().noCard});
  return *read;
}

bool CardReaderReceiver::CheckCardExist(const std::string& reader) {
  std::lock_guard lock(mutex_);
  return CardConnects(reader);
}

model::CardReaderStatus CardReaderReceiver::Status() {
  model::CardReaderStatus status;
  const auto context = pcsc::Context::Establish(*service_);
  if (!context) return {.state = "error", .readers = {}, .error = context.error().text};
  auto names = service_->ListReaders((*context)->Handle());
  // pcsc-lite says "no readers" as a failure; to people it is a state like any other.
  if (!names && pcsc::ResultCode(names.error()) == pcsc::NO_READERS_AVAILABLE) names.emplace();
  if (!names) return {.state = "error", .readers = {}, .error = names.error().text};
  NoteReaders(*names);
  std::lock_guard lock(seenMutex_);
  status.readers = std::move(*names);
  if (status.readers.empty()) {
    status.state = "no_reader";
  } else if (!readFault_.empty() && !readFaultOfService_) {
    // A fault of the service itself (the daemon gone) is over once it lists the readers again; a read's
    // fault stands until the next read.
    status.state = "error";
    status.error = readFault_;
  } else {
    status.state = "ready";
  }
  return status;
}

namespace {

// "Card read data error (no card type recognised the card)": the page's text and, when there is one, the
// reason behind it. Never a field of the record.
std::string FailureText(const api::Error& error, const std::string& reason) {
  return reason.empty() ? error.text : error.text + " (" + reason + ")";
}

std::string ReaderListText(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + text::Quote(name);
  return text;
}

}  // namespace

// Logs the reader list when it differs from the one logged last, the first one included.
void CardReaderReceiver::NoteReaders(const std::vector<std::string>& names) {
  std::lock_guard lock(seenMutex_);
  if (listedReaders_ == names) return;
  listedReaders_ = names;
  log_.Print("Card readers: " + ReaderListText(names));
}

// Logs a failed read when its text differs from the failure logged last (a reader polled every second
// fails the same way every time), and keeps the fault for Status.
void CardReaderReceiver::NoteReadOutcome(const std::expected<model::Policy, ReadFailure>& outcome) {
  std::lock_guard lock(seenMutex_);
  if (outcome) {
    readFault_.clear();
    return;
  }
  const std::string text = FailureText(outcome.error().pageError, outcome.error().reason);
  readFault_ = outcome.error().noCard ? "" : text;
  readFaultOfService_ = outcome.error().fromService;
  if (text == loggedReadFailure_) return;
  loggedReadFailure_ = text;
  log_.Print("Card read error: " + text::Quote(text));
}

void CardReaderReceiver::Destroy() {
  std::lock_guard lock(mutex_);
  context_.reset();
}

}  // namespace extension::card_reader
