/*
 * Reads a KZNO card by handing its commands and a field picker to the shared record exchange,
 * which runs the picker on the elements inside the outer one.
 */
#include "extension/card_reader/card_type/kzno_card_type_handler.h"

#include <fmt/format.h>

#include "extension/card_reader/card_type/decoder.h"
#include "extension/card_reader/card_type/record_exchange.h"

namespace extension::card_reader::card_type {
namespace {

model::Policy PickKznoFields(const tlv::Map& fields) {
  model::Policy policy;
  // Tags not named here are skipped, and a missing element leaves its field at the default.
  for (const auto& [tag, value] : fields) {
    if (tag == "5f2b") policy.birthDate = ParseKznoBirthDate(value);
    if (tag == "df10") policy.surname = DecodeWindows1251Letters(value);
    if (tag == "df11") policy.name = DecodeWindows1251Letters(value);
    if (tag == "df12") policy.patronymic = DecodeWindows1251Letters(value);
    if (tag == "df50") policy.insuranceNumber = ParsePolicyNumber(value);
  }
  return policy;
}

}  // namespace

std::string ParseKznoBirthDate(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return "";
  // The first two bytes join into one number before printing: 19 85 becomes 0x1985, printed as
  // "1985".
  return fmt::format("{:02X}.{:02X}.{:04X}", bytes[3], bytes[2], (bytes[0] << 8) | bytes[1]);
}

CardRead KznoCardTypeHandler::Read(pcsc::CardConnection& card) const {
  return ReadRecordCard(card, utils::KZNO_CARD_COMMANDS, utils::KZNO_FINAL_COMMAND_HEAD, Name(), PickKznoFields);
}

}  // namespace extension::card_reader::card_type
