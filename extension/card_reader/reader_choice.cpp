/*
 * Turns the setting into a rule once, then picks a reader by name or remembers refused cards. The
 * memory maps a reader's name to a stamp of its state: NoteRefused stores it, KnownRefused
 * compares it with the present one, and KeepOnly drops readers no longer listed.
 */
#include "extension/card_reader/reader_choice.h"

#include <algorithm>

#include "extension/card_reader/pcsc/service.h"
#include "extension/text/ascii.h"

namespace extension::card_reader {
namespace {

// Only the exact text counts as the wildcard: "**" is a name to look for.
ReaderChoice::Rule RuleOf(const std::string& setting) {
  if (setting.empty()) return ReaderChoice::Rule::FIRST;
  if (setting == ReaderChoice::ANY_ACCEPTED) return ReaderChoice::Rule::ACCEPTED;
  return ReaderChoice::Rule::NAMED;
}

constexpr std::uint32_t EVENT_COUNT_MASK = 0xFFFF0000;

}  // namespace

// 0x00030022 and 0x00030020 both give 0x00030020, while a count moved on to 0x0005 gives another
// stamp.
std::uint32_t CardStamp(std::uint32_t state) { return state & (EVENT_COUNT_MASK | pcsc::STATE_PRESENT); }

bool CardPresent(std::uint32_t state) { return (state & pcsc::STATE_PRESENT) != 0; }

// Relies on setting_ being declared first: the others read the member, not the moved-from
// parameter.
ReaderChoice::ReaderChoice(std::string setting)
    : setting_(std::move(setting)), rule_(RuleOf(setting_)), folded_(text::ToLowerAscii(setting_)) {}

std::optional<std::string> ReaderChoice::Pick(const std::vector<std::string>& names) const {
  if (names.empty()) return std::nullopt;
  if (rule_ != Rule::NAMED) return names.front();
  const auto match = std::ranges::find_if(
      names, [this](const std::string& name) { return text::ToLowerAscii(name).find(folded_) != std::string::npos; });
  if (match == names.end()) return std::nullopt;
  return *match;
}

bool ReaderChoice::KnownRefused(const std::string& reader, std::uint32_t state) const {
  const auto known = refused_.find(reader);
  return known != refused_.end() && known->second == CardStamp(state);
}

void ReaderChoice::NoteRefused(const std::string& reader, std::uint32_t state) { refused_[reader] = CardStamp(state); }

void ReaderChoice::KeepOnly(const std::vector<std::string>& names) {
  std::erase_if(refused_, [&names](const auto& entry) { return std::ranges::find(names, entry.first) == names.end(); });
}

}  // namespace extension::card_reader
