#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace extension::card_reader {

// Which reader a card read reads, as the "card_reader" setting of the device section says. A workstation often
// has readers besides the one for policy cards (a signature token, a laptop's built-in or virtual reader), and
// PC/SC may list them first.
class ReaderChoice {
 public:
  enum class Rule {
    FIRST,     // empty setting: the first reader listed
    ACCEPTED,  // "*": the first reader, in the service's order, whose card a card type accepts
    NAMED,     // any other text: the first reader whose name contains it, letter case aside
  };

  // The text that asks for the first reader whose card a card type accepts.
  static constexpr const char* ANY_ACCEPTED = "*";

  explicit ReaderChoice(std::string setting = "");

  Rule GetRule() const { return rule_; }
  const std::string& Setting() const { return setting_; }

  // Under NAMED, the first of `names` that contains the setting's text, ignoring the case of ASCII letters;
  // none when no name does. Under FIRST, the first name. Not used under ACCEPTED.
  std::optional<std::string> Pick(const std::vector<std::string>& names) const;

  // Under ACCEPTED: whether the card in `reader` is one that every card type refused and that has not left the
  // reader since. `state` is the reader's event state from a status-change call.
  bool KnownRefused(const std::string& reader, std::uint32_t state) const;
  // Remembers that every card type refused the card in `reader`, seen in `state`: it gets no command again
  // until the reader's state says the card went (a signature token must not be sent three command sequences
  // at every poll).
  void NoteRefused(const std::string& reader, std::uint32_t state);
  // Forgets the refused cards of readers that are no longer listed.
  void KeepOnly(const std::vector<std::string>& names);

 private:
  std::string setting_;
  Rule rule_;
  std::string folded_;                            // the setting with ASCII letters in lower case, for NAMED
  std::map<std::string, std::uint32_t> refused_;  // reader name to the card's stamp (see CardStamp)
};

// What identifies the card that a reader's event state describes: whether a card is present, and the count of
// insertions and removals that both pcsc-lite and the Windows smart-card service keep in the upper 16 bits.
// The card taken out and put back in (or another card put in) changes the count; connecting to it, or another
// program using it, does not.
std::uint32_t CardStamp(std::uint32_t state);

// True when the event state says a card is in the reader.
bool CardPresent(std::uint32_t state);

}  // namespace extension::card_reader
