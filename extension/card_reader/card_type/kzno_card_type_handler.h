#pragma once

#include <span>
#include <string>

#include "extension/card_reader/card_type/card_type_handler.h"

namespace extension::card_reader::card_type {

// The KZNO card: surname, name, patronymic (Windows-1251), BCD birth date century first, insurance number.
class KznoCardTypeHandler final : public CardTypeHandler {
 public:
  std::string_view Name() const override { return "KZNOCard"; }
  CardRead Read(pcsc::CardConnection& card) const override;
};

// The KZNO birth date, BCD century, year, month, day: 19 85 03 05 -> "05.03.1985".
// Fewer than four bytes give the empty text: the date is unknown.
std::string ParseKznoBirthDate(std::span<const std::uint8_t> bytes);

}  // namespace extension::card_reader::card_type
