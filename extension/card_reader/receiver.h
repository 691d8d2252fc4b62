#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extension/api/error.h"
#include "extension/card_reader/card_type/card_type_handler.h"
#include "extension/card_reader/pcsc/owners.h"
#include "extension/card_reader/pcsc/service.h"
#include "extension/card_reader/reader_choice.h"
#include "extension/logger/logger.h"
#include "extension/model/agent_status.h"
#include "extension/model/policy.h"
#include "extension/model/reader.h"

namespace extension::card_reader {

// Card access: lists the readers with their card-present flags and reads the card in the reader that the
// "card_reader" setting chooses (the first one unless set).
// Owns the PC/SC context: established on first use, cancelled, released and established anew after every
// failed list or connect, released by Destroy. Each public operation runs whole under one lock, since a
// re-created context or two command sequences on one card must never meet another call halfway.
class CardReaderReceiver {
 public:
  // `cardTypes` in the order a card is offered to them (after the type that read the last card); reader
  // changes and read failures go to `log`.
  CardReaderReceiver(logger::Logger& log, std::shared_ptr<pcsc::Service> service,
                     card_type::CardTypes cardTypes = card_type::MakeCardTypes());
  CardReaderReceiver(const CardReaderReceiver&) = delete;
  CardReaderReceiver& operator=(const CardReaderReceiver&) = delete;

  // The readers in the service's order, each with Card true when its card can be connected to now.
  api::Result<std::vector<model::Reader>> GetReaders();
  // Which reader GetData reads from now on (the device section's "card_reader").
  void ChooseReaders(ReaderChoice choice);
  // The policy on the card in the chosen reader, read by the first card type that accepts the card.
  api::Result<model::Policy> GetData();
  // True when a card in `reader` can be connected to now.
  bool CheckCardExist(const std::string& reader);
  // The readers listed now and how the last card read went. Lists on a context of its own and connects to no
  // card, so it never waits for a read in progress.
  model::CardReaderStatus Status();
  // Releases the context, if there is one. A read that the library still holds past DESTROY_WAIT keeps it;
  // the process's end lets go of it then.
  void Destroy();
  // Logs the reader list when it differs from the one logged last, the first one included.
  void NoteReaders(const std::vector<std::string>& names);

  static constexpr auto DESTROY_WAIT = std::chrono::milliseconds(200);

 private:
  api::Status CreateContext();
  api::Status UpdateContext();
  api::Result<std::vector<std::string>> ListReaders();
  api::Result<std::unique_ptr<pcsc::CardConnection>> ConnectCard(const std::string& reader);
  bool CardConnects(const std::string& reader);
  // Why a read failed: the page's text, and the reason behind it, which only the log and /status see.
  struct ReadFailure {
    api::Error pageError;
    std::string reason;
    bool noCard = false;       // the reader is empty: not a fault of the device
    bool fromService = false;  // the service failed before any reader was asked
    bool refused = false;      // the card answered, and every card type refused it
    bool accepted = false;     // a card type took the card, and its answer did not decode
  };
  std::expected<model::Policy, ReadFailure> ReadCard(const std::string& reader);
  std::expected<model::Policy, ReadFailure> ReadChosenCard(const api::Result<std::vector<std::string>>& names);
  std::expected<model::Policy, ReadFailure> ReadAcceptedCard(const std::vector<std::string>& names);
  std::optional<std::vector<std::uint32_t>> ReaderStates(const std::vector<std::string>& names);
  std::vector<const card_type::CardTypeHandler*> TryOrder() const;
  void NoteReadOutcome(const std::expected<model::Policy, ReadFailure>& outcome);
  void NoteReaderInUse(const std::string& reader);

  logger::Logger& log_;
  std::mutex mutex_;
  const std::shared_ptr<pcsc::Service> service_;
  const card_type::CardTypes cardTypes_;
  std::unique_ptr<pcsc::Context> context_;  // guarded by mutex_; declared after service_, which it uses
  std::string lastAccepted_;                // guarded by mutex_: the name of the card type that read the last card
  ReaderChoice choice_;                     // guarded by mutex_, with the refused cards it remembers
  std::string readerOfRead_;                // guarded by mutex_: the reader the read under way uses, if any

  // What the log and /status have seen, apart from mutex_ so that Status never waits for a card read.
  std::mutex seenMutex_;
  std::optional<std::vector<std::string>> listedReaders_;  // the last reader list logged
  std::string loggedReadFailure_;                          // the last read failure logged
  std::string readFault_;            // why the last read failed, unless it found no card; empty after a good one
  bool readFaultOfService_ = false;  // readFault_ is the service's, not the reader's or the card's
  std::string readerInUse_;          // the reader the last read used; empty when it used none
  std::string loggedReaderInUse_;    // the last reader in use logged
};

}  // namespace extension::card_reader
