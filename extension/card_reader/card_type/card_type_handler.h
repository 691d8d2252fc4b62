#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "extension/api/error.h"
#include "extension/card_reader/pcsc/owners.h"
#include "extension/model/policy.h"

namespace extension::card_reader::card_type {

// The failure of every card read that went wrong on the card's side; it reaches the page as it is.
inline constexpr const char* CARD_READ_DATA_ERROR = "Card read data error";

// What one card type makes of a connected card: nothing when the card is not of this type or could not be
// read, so that the next type may try it; otherwise the card's policy, or the failure to decode the answer
// the card gave, which ends the search.
using CardRead = std::optional<api::Result<model::Policy>>;

// One kind of card the system can read.
class CardTypeHandler {
 public:
  virtual ~CardTypeHandler() = default;
  // The card type's name, which becomes the "card" of every policy read from such a card.
  virtual std::string_view Name() const = 0;
  // Runs this card type's command sequence on the card and decodes the final answer in the same pass.
  virtual CardRead Read(pcsc::CardConnection& card) const = 0;
};

// Card types in the order a card is offered to them.
using CardTypes = std::vector<std::shared_ptr<const CardTypeHandler>>;

// The three card types in the order a card is offered to them: "MHICard", "RKSberCard", "KZNOCard".
CardTypes MakeCardTypes();

}  // namespace extension::card_reader::card_type
