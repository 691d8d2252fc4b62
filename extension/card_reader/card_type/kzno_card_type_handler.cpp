#include "extension/card_reader/card_type/kzno_card_type_handler.h"

#include <fmt/format.h>

#include "extension/card_reader/card_type/decoder.h"
#include "extension/card_reader/card_type/record_exchange.h"

namespace extension::card_reader::card_type {

std::string parseKznoBirthDate(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return "";
  return fmt::format("{:02X}.{:02X}.{:04X}", bytes[3], bytes[2], (bytes[0] << 8) | bytes[1]);
}

api::Result<tlv::Bytes> KZNOCardTypeHandler::GetData(pcsc::CardConnection& card) const {
  return readRecordCard(card, utils::KZNO_CARD_COMMANDS, utils::KZNO_FINAL_COMMAND_HEAD);
}

api::Result<model::Policy> KZNOCardTypeHandler::Decode(const tlv::Map& tlvMap) const {
  const auto fields = recordCardFields(tlvMap);
  if (!fields) return std::unexpected(fields.error());
  model::Policy policy;
  for (const auto& [tag, value] : *fields) {
    if (tag == "5f2b") policy.BirthDate = parseKznoBirthDate(value);
    if (tag == "df10") policy.Surname = convertAsciiBytesToString(value);
    if (tag == "df11") policy.Name = convertAsciiBytesToString(value);
    if (tag == "df12") policy.Patronymic = convertAsciiBytesToString(value);
    if (tag == "df50") policy.InsuranceNumber = parsePolicyNumber(value);
  }
  return policy;
}

}  // namespace extension::card_reader::card_type
