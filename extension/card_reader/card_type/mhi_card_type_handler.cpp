#include "extension/card_reader/card_type/mhi_card_type_handler.h"

#include "extension/card_reader/card_type/decoder.h"
#include "extension/card_reader/utils/commands.h"
#include "extension/text/utf8.h"

namespace extension::card_reader::card_type {
namespace {

constexpr std::uint8_t LEAD_208 = 0xD0;
constexpr std::uint8_t LEAD_209 = 0xD1;
// The card writes Ё as this single byte.
constexpr std::uint8_t YO_BYTE = 0x65;
constexpr char32_t YO = U'\u0401';

constexpr std::uint8_t SW1_SUCCESS = 0x90;
// Some cards end a complete final answer with 5A instead of 90 as SW1; it is taken as success too.
constexpr std::uint8_t SW1_ALSO_ACCEPTED = 0x5A;
// The file begins with a head of three bytes, 62 81 LL; the final read fetches head and value together.
constexpr std::size_t HEAD_SIZE = 3;

// SW1 sits second to last; an answer too short to hold a status word has none.
bool hasSw1(const tlv::Bytes& answer, std::uint8_t sw1) {
  return answer.size() >= 2 && answer[answer.size() - 2] == sw1;
}

}  // namespace

std::string convertByteToString(std::span<const std::uint8_t> bytes) {
  std::string text;
  std::uint8_t lead = 0;
  for (const std::uint8_t b : bytes) {
    if (b == LEAD_208 || b == LEAD_209) {
      lead = b;
    } else if (b == YO_BYTE) {
      text::AppendRune(text, YO);
    } else {
      text::AppendRune(text, b + (lead == LEAD_208 ? UTF8_UNICODE_DIFFERENCE_FOR_208 : UTF8_UNICODE_DIFFERENCE_FOR_209));
    }
  }
  return text;
}

api::Result<tlv::Bytes> MHICardTypeHandler::GetData(pcsc::CardConnection& card) const {
  tlv::Bytes last;
  for (const auto& command : utils::MHI_CARD_COMMANDS) {
    auto answer = card.Transmit(command);
    if (!answer) return answer;
    if (!hasSw1(*answer, SW1_SUCCESS)) return api::Fail(CARD_READ_DATA_ERROR);
    last = std::move(*answer);
  }
  // The head's length byte is the third byte of the answer; without it the file is not of this layout.
  if (last.size() < HEAD_SIZE) return api::Fail(CARD_READ_DATA_ERROR);
  const auto expectedLength = static_cast<std::uint8_t>(last[HEAD_SIZE - 1] + HEAD_SIZE);  // wraps modulo 256
  auto answer = card.Transmit(utils::FinalCommand(utils::MHI_FINAL_COMMAND_HEAD, expectedLength));
  if (!answer) return answer;
  if (!hasSw1(*answer, SW1_SUCCESS) && !hasSw1(*answer, SW1_ALSO_ACCEPTED)) return api::Fail(CARD_READ_DATA_ERROR);
  return answer;
}

api::Result<model::Policy> MHICardTypeHandler::Decode(const tlv::Map& tlvMap) const {
  const auto fields = tlv::Parse(tlv::Find(tlvMap, "62"));
  if (!fields) return std::unexpected(fields.error());
  model::Policy policy;
  for (const auto& [tag, value] : *fields) {
    if (tag == "5f21") policy.Surname = convertByteToString(value);
    if (tag == "5f22") policy.Name = convertByteToString(value);
    if (tag == "5f23") policy.Patronymic = convertByteToString(value);
    if (tag == "5f24") policy.BirthDate = parseDate(value);
    if (tag == "5f25" && !value.empty()) policy.Gender = value[0];  // an empty value leaves the sex unknown
    if (tag == "5f26") policy.Number = parsePolicyNumber(value);
    if (tag == "5f2a") policy.IssueDate = parseDate(value);
  }
  return policy;
}

}  // namespace extension::card_reader::card_type
