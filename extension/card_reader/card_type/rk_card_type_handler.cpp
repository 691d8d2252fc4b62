/*
 * Reads an RK card through the same record exchange as the KZNO card, with its own commands and
 * its own meaning for the tags.
 */
#include "extension/card_reader/card_type/rk_card_type_handler.h"

#include "extension/card_reader/card_type/decoder.h"
#include "extension/card_reader/card_type/record_exchange.h"

namespace extension::card_reader::card_type {
namespace {

model::Policy PickRkFields(const tlv::Map& fields) {
  model::Policy policy;
  for (const auto& [tag, value] : fields) {
    // Day first, unlike the KZNO date under this same tag, so the two parsers can't be swapped.
    if (tag == "5f2b") policy.birthDate = ParseDate(value);
    if (tag == "df10") policy.name = DecodeWindows1251Letters(value);
    if (tag == "df11") policy.surname = DecodeWindows1251Letters(value);
    if (tag == "df12") policy.patronymic = DecodeWindows1251Letters(value);
    if (tag == "df50") policy.insuranceNumber = ParsePolicyNumber(value);
    if (tag == "df52") policy.number = ParsePolicyNumber(value);
  }
  return policy;
}

}  // namespace

CardRead RkCardTypeHandler::Read(pcsc::CardConnection& card) const {
  // An answer that fails to decode comes back as a failure, not as an empty result, which ends the
  // search.
  return ReadRecordCard(card, utils::RK_CARD_COMMANDS, utils::RK_FINAL_COMMAND_HEAD, Name(), PickRkFields);
}

}  // namespace extension::card_reader::card_type
