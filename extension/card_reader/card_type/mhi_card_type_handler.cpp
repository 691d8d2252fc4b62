#include "extension/card_reader/card_type/mhi_card_type_handler.h"

#include "extension/card_reader/card_type/decoder.h"
#include "extension/card_reader/utils/commands.h"
#include "extension/text/utf8.h"

namespace extension::card_reader::card_type {
namespace {

constexpr std::uint8_t LEAD_D0 = 0xD0;
constexpr std::uint8_t LEAD_D1 = 0xD1;
// The card writes Ё as this single byte.
constexpr std::uint8_t YO_BYTE = 0x65;
constexpr char32_t YO = U'\u0401';

// Some cards end a complete final answer with 5A instead of 90 as SW1; it is taken as success too.
constexpr std::uint8_t SW1_ALSO_ACCEPTED = 0x5A;
// The file begins with a head of three bytes, 62 81 LL; the final read fetches head and value together.
constexpr std::size_t HEAD_SIZE = 3;
constexpr std::string_view MHI_OUTER_TAG = "62";

std::optional<pcsc::Response> ExchangeMhi(pcsc::CardConnection& card) {
  pcsc::Response head(pcsc::Bytes{});
  for (const auto& command : utils::MHI_CARD_COMMANDS) {
    auto answer = card.Transmit(command);
    if (!answer || !answer->IsSuccess()) return std::nullopt;
    head = std::move(*answer);
  }
  // The head's length byte is the third byte of the answer; without it the file is not of this layout.
  const auto& headBytes = head.Whole();
  if (headBytes.size() < HEAD_SIZE) return std::nullopt;
  const auto expectedLength = static_cast<std::uint8_t>(headBytes[HEAD_SIZE - 1] + HEAD_SIZE);  // wraps modulo 256
  auto answer = card.Transmit(utils::FinalCommand(utils::MHI_FINAL_COMMAND_HEAD, expectedLength));
  if (!answer || !(answer->IsSuccess() || answer->Sw1Is(SW1_ALSO_ACCEPTED))) return std::nullopt;
  return std::move(*answer);
}

model::Policy PickMhiFields(const tlv::Map& fields) {
  model::Policy policy;
  for (const auto& [tag, value] : fields) {
    if (tag == "5f21") policy.surname = DecodeMhiText(value);
    if (tag == "5f22") policy.name = DecodeMhiText(value);
    if (tag == "5f23") policy.patronymic = DecodeMhiText(value);
    if (tag == "5f24") policy.birthDate = ParseDate(value);
    if (tag == "5f25" && !value.empty()) policy.gender = value[0];  // an empty value leaves the sex unknown
    if (tag == "5f26") policy.number = ParsePolicyNumber(value);
    if (tag == "5f2a") policy.issueDate = ParseDate(value);
  }
  return policy;
}

}  // namespace

std::string DecodeMhiText(std::span<const std::uint8_t> bytes) {
  std::string text;
  std::uint8_t lead = 0;
  for (const std::uint8_t b : bytes) {
    if (b == LEAD_D0 || b == LEAD_D1) {
      lead = b;
    } else if (b == YO_BYTE) {
      text::AppendCodePoint(text, YO);
    } else {
      text::AppendCodePoint(text, b + (lead == LEAD_D0 ? MHI_OFFSET_AFTER_LEAD_D0 : MHI_OFFSET_AFTER_LEAD_D1));
    }
  }
  return text;
}

CardRead MhiCardTypeHandler::Read(pcsc::CardConnection& card) const {
  const auto answer = ExchangeMhi(card);
  if (!answer) return std::nullopt;
  return DecodeAnswer(*answer, MHI_OUTER_TAG, Name(), PickMhiFields);
}

}  // namespace extension::card_reader::card_type
