#pragma once

#include <map>
#include <memory>
#include <string>

#include "extension/api/error.h"
#include "extension/card_reader/pcsc/owners.h"
#include "extension/card_reader/tlv/tlv.h"
#include "extension/model/policy.h"

namespace extension::card_reader::card_type {

// The failure of every card read that went wrong on the card's side; it reaches the page as it is.
inline constexpr const char* CARD_READ_DATA_ERROR = "Card read data error";

// One kind of card the system can read.
class CardTypeHandler {
 public:
  virtual ~CardTypeHandler() = default;
  // The personal fields out of the parsed final answer of a card of this type.
  virtual api::Result<model::Policy> Decode(const tlv::Map& tlvMap) const = 0;
  // Runs this card type's command sequence on a connected card: the final answer, status bytes included.
  // A failure means that the card is not of this type or cannot be read.
  virtual api::Result<tlv::Bytes> GetData(pcsc::CardConnection& card) const = 0;
};

// Card type name (the "card" of every record read from such a card) to its handler.
using CardTypeHandlers = std::map<std::string, std::shared_ptr<const CardTypeHandler>, std::less<>>;

// The registry of the three card types: "MHICard", "RKSberCard" and "KZNOCard". Built on first use, read-only.
const CardTypeHandlers& CardTypeHandlerMap();

}  // namespace extension::card_reader::card_type
