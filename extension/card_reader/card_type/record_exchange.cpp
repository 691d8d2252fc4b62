#include "extension/card_reader/card_type/record_exchange.h"

#include "extension/card_reader/card_type/card_type_handler.h"

namespace extension::card_reader::card_type {
namespace {

// SW1 of "response bytes still available" and of "wrong expected length, SW2 gives the right one".
constexpr std::uint8_t SW1_BYTES_AVAILABLE = 0x61;
constexpr std::uint8_t SW1_WRONG_LENGTH = 0x6C;

bool isLengthStatus(const tlv::Bytes& answer) {
  return answer.size() == 2 && (answer[0] == SW1_BYTES_AVAILABLE || answer[0] == SW1_WRONG_LENGTH);
}

}  // namespace

api::Result<tlv::Bytes> readRecordCard(pcsc::CardConnection& card, const std::vector<utils::Command>& commands,
                                       const std::array<std::uint8_t, 4>& finalHead) {
  std::uint8_t expectedLength = 0;
  for (const auto& command : commands) {
    const auto answer = card.Transmit(command);
    if (!answer) return answer;
    if (!isLengthStatus(*answer)) return api::Fail(CARD_READ_DATA_ERROR);
    expectedLength = (*answer)[1];
  }
  auto answer = card.Transmit(utils::FinalCommand(finalHead, expectedLength));
  if (!answer) return answer;
  if (answer->empty()) return api::Fail(CARD_READ_DATA_ERROR);
  return answer;
}

api::Result<tlv::Map> recordCardFields(const tlv::Map& tlvMap) { return tlv::Parse(tlv::Find(tlvMap, "70")); }

}  // namespace extension::card_reader::card_type
