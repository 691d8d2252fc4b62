#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "extension/card_reader/pcsc/service.h"

namespace extension::card_reader::pcsc {

// A card's answer to one command, as the card gave it: the data, then the status word SW1 SW2. An answer too
// short to hold a status word has none, and every status check on it is false.
class Response {
 public:
  // SW1 of the status words the card types look at.
  static constexpr std::uint8_t SW1_SUCCESS = 0x90;
  static constexpr std::uint8_t SW1_MORE_DATA_AVAILABLE = 0x61;  // SW2 tells how many bytes are waiting
  static constexpr std::uint8_t SW1_WRONG_LENGTH = 0x6C;         // SW2 tells the length to ask for

  explicit Response(Bytes bytes) : bytes_(std::move(bytes)) {}

  // The whole answer, data and status word.
  const Bytes& Whole() const { return bytes_; }
  // The answer less its status word (all of it when it has none).
  ByteView Data() const { return ByteView(bytes_).first(bytes_.size() - (HasStatus() ? 2 : 0)); }

  bool HasStatus() const { return bytes_.size() >= 2; }
  bool IsEmpty() const { return bytes_.empty(); }
  // True when the answer ends in a status word whose SW1 is `sw1`.
  bool Sw1Is(std::uint8_t sw1) const { return HasStatus() && bytes_[bytes_.size() - 2] == sw1; }
  // SW2, or 0 when the answer has no status word.
  std::uint8_t Sw2() const { return HasStatus() ? bytes_.back() : 0; }

  // SW1 90. SW2 is not looked at: cards put other values than 00 there on answers that are complete.
  bool IsSuccess() const { return Sw1Is(SW1_SUCCESS); }
  bool IsMoreDataAvailable() const { return Sw1Is(SW1_MORE_DATA_AVAILABLE); }
  bool IsWrongLength() const { return Sw1Is(SW1_WRONG_LENGTH); }

  bool operator==(const Response&) const = default;

 private:
  Bytes bytes_;
};

}  // namespace extension::card_reader::pcsc
