#include "extension/card_reader/card_type/record_exchange.h"

namespace extension::card_reader::card_type {
namespace {

constexpr std::string_view RECORD_OUTER_TAG = "70";

// A status word alone that tells the length of the record: either bytes are waiting or the length asked
// for was wrong; SW2 gives the length in both cases.
bool TellsRecordLength(const pcsc::Response& answer) {
  return answer.Data().empty() && (answer.IsMoreDataAvailable() || answer.IsWrongLength());
}

std::optional<pcsc::Response> ExchangeRecord(pcsc::CardConnection& card, const std::vector<utils::Command>& commands,
                                             const std::array<std::uint8_t, 4>& finalHead) {
  std::uint8_t expectedLength = 0;
  for (const auto& command : commands) {
    const auto answer = card.Transmit(command);
    if (!answer || !TellsRecordLength(*answer)) return std::nullopt;
    expectedLength = answer->Sw2();
  }
  auto answer = card.Transmit(utils::FinalCommand(finalHead, expectedLength));
  // Whatever the final answer holds is the card's: even an error status word goes on to decoding.
  if (!answer || answer->IsEmpty()) return std::nullopt;
  return std::move(*answer);
}

}  // namespace

CardRead ReadRecordCard(pcsc::CardConnection& card, const std::vector<utils::Command>& commands,
                        const std::array<std::uint8_t, 4>& finalHead, std::string_view cardType,
                        FieldPicker pickFields) {
  const auto answer = ExchangeRecord(card, commands, finalHead);
  if (!answer) return std::nullopt;
  return DecodeAnswer(*answer, RECORD_OUTER_TAG, cardType, pickFields);
}

}  // namespace extension::card_reader::card_type
