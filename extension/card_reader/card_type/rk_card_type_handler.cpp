#include "extension/card_reader/card_type/rk_card_type_handler.h"

#include "extension/card_reader/card_type/decoder.h"
#include "extension/card_reader/card_type/record_exchange.h"

namespace extension::card_reader::card_type {

api::Result<tlv::Bytes> RKCardTypeHandler::GetData(pcsc::CardConnection& card) const {
  return readRecordCard(card, utils::RK_CARD_COMMANDS, utils::RK_FINAL_COMMAND_HEAD);
}

api::Result<model::Policy> RKCardTypeHandler::Decode(const tlv::Map& tlvMap) const {
  const auto fields = recordCardFields(tlvMap);
  if (!fields) return std::unexpected(fields.error());
  model::Policy policy;
  for (const auto& [tag, value] : *fields) {
    if (tag == "5f2b") policy.BirthDate = parseDate(value);
    if (tag == "df10") policy.Name = convertAsciiBytesToString(value);
    if (tag == "df11") policy.Surname = convertAsciiBytesToString(value);
    if (tag == "df12") policy.Patronymic = convertAsciiBytesToString(value);
    if (tag == "df50") policy.InsuranceNumber = parsePolicyNumber(value);
    if (tag == "df52") policy.Number = parsePolicyNumber(value);
  }
  return policy;
}

}  // namespace extension::card_reader::card_type
