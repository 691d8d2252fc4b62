#include "extension/card_reader/receiver.h"

#include <thread>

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
      return std::unexpected(ReadFailure{
          .pageError = read->error(), .reason = std::string(type->Name()) + " could not decode it", .accepted = true});
    }
    lastAccepted_ = type->Name();
    return std::move(**read);
  }
  // Every type refused the card. When a command failed in PC/SC rather than being refused by the card, that
  // is why: the card taken out in the middle of the read is no unknown card.
  if (const auto& failure = (*card)->LastFailure()) {
    return std::unexpected(ReadFailure{.pageError = unreadable, .reason = failure->text, .noCard = IsNoCard(*failure)});
  }
  return std::unexpected(
      ReadFailure{.pageError = unreadable, .reason = "no card type recognised the card", .refused = true});
}

std::expected<model::Policy, CardReaderReceiver::ReadFailure> CardReaderReceiver::ReadChosenCard(
    const api::Result<std::vector<std::string>>& names) {
  if (!names) return std::unexpected(ReadFailure{.pageError = names.error(), .reason = "", .fromService = true});
  if (names->empty()) {
    return std::unexpected(ReadFailure{.pageError = {card_type::CARD_READ_DATA_ERROR}, .reason = "no card reader"});
  }
  if (choice_.GetRule() == ReaderChoice::Rule::ACCEPTED) return ReadAcceptedCard(*names);
  const auto reader = choice_.Pick(*names);
  if (!reader) {
    // The page is told what it is told of a missing reader; the log and /status say which name was asked for.
    return std::unexpected(ReadFailure{.pageError = {card_type::CARD_READ_DATA_ERROR},
                                       .reason = "no card reader's name contains " + text::Quote(choice_.Setting())});
  }
  readerOfRead_ = *reader;
  return ReadCard(*reader);
}

// The event state of each of `names`, from one status-change call that returns at once; none when the
// service cannot say.
std::optional<std::vector<std::uint32_t>> CardReaderReceiver::ReaderStates(const std::vector<std::string>& names) {
  std::vector<pcsc::ReaderState> states;
  for (const auto& name : names) states.push_back({.reader = name, .currentState = pcsc::STATE_UNAWARE});
  if (!service_->GetStatusChange(context_->Handle(), states, std::chrono::milliseconds(0))) return std::nullopt;
  std::vector<std::uint32_t> events;
  for (const auto& state : states) events.push_back(state.eventState);
  return events;
}

std::expected<model::Policy, CardReaderReceiver::ReadFailure> CardReaderReceiver::ReadAcceptedCard(
    const std::vector<std::string>& names) {
  choice_.KeepOnly(names);
  // Where the service cannot tell the readers' states, every reader's card is tried, as if none were known:
  // a policy card left unread would be worse than a token asked again.
  const auto states = ReaderStates(names);
  ReadFailure outcome{.pageError = {card_type::CARD_READ_DATA_ERROR}, .reason = "no card to read", .noCard = true};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (states && (!CardPresent((*states)[i]) || choice_.KnownRefused(name, (*states)[i]))) continue;
    auto read = ReadCard(name);
    if (read || read.error().accepted) {
      // A card that a card type took is the one to read, whether its record decodes or not.
      readerOfRead_ = name;
      return read;
    }
    if (read.error().refused && states) choice_.NoteRefused(name, (*states)[i]);
    // A refused card outweighs an empty reader in what the log and /status are told.
    if (!read.error().noCard) outcome = read.error();
  }
  return std::unexpected(outcome);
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
  readerOfRead_.clear();
  const auto read = ReadChosenCard(ListReaders());
  NoteReaderInUse(readerOfRead_);
  NoteReadOutcome(read);
  if (!read)
    return std::unexpected(api::Error{read.error().pageError.text, read.error().pageError.code, read.error().noCard});
  return *read;
}

void CardReaderReceiver::ChooseReaders(ReaderChoice choice) {
  std::lock_guard lock(mutex_);
  choice_ = std::move(choice);
}

bool CardReaderReceiver::CheckCardExist(const std::string& reader) {
  std::lock_guard lock(mutex_);
  return CardConnects(reader);
}

model::CardReaderStatus CardReaderReceiver::Status() {
  model::CardReaderStatus status;
  const auto readerInUse = [this] {
    std::lock_guard lock(seenMutex_);
    return readerInUse_;
  };
  const auto context = pcsc::Context::Establish(*service_);
  if (!context) return {.state = "error", .readers = {}, .error = context.error().text, .reader = readerInUse()};
  auto names = service_->ListReaders((*context)->Handle());
  // pcsc-lite says "no readers" as a failure; to people it is a state like any other.
  if (!names && pcsc::ResultCode(names.error()) == pcsc::NO_READERS_AVAILABLE) names.emplace();
  if (!names) return {.state = "error", .readers = {}, .error = names.error().text, .reader = readerInUse()};
  NoteReaders(*names);
  std::lock_guard lock(seenMutex_);
  status.readers = std::move(*names);
  status.reader = readerInUse_;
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

// Keeps the reader the last read used for Status and, where a setting chose it, logs it when it differs from
// the one logged last. Unchosen, it is the first of the reader list, which is logged already.
void CardReaderReceiver::NoteReaderInUse(const std::string& reader) {
  std::lock_guard lock(seenMutex_);
  readerInUse_ = reader;
  if (reader.empty() || reader == loggedReaderInUse_ || choice_.GetRule() == ReaderChoice::Rule::FIRST) return;
  loggedReaderInUse_ = reader;
  log_.Print("Card reader in use: " + text::Quote(reader));
}

void CardReaderReceiver::Destroy() {
  // Tried again and again rather than waited for with a timed lock, which ThreadSanitizer cannot follow.
  const auto deadline = std::chrono::steady_clock::now() + DESTROY_WAIT;
  std::unique_lock lock(mutex_, std::try_to_lock);
  while (!lock && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lock.try_lock();
  }
  if (lock) context_.reset();
}

}  // namespace extension::card_reader
