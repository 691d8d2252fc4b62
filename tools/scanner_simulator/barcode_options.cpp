/*
 * Turns command-line words into the fields of a barcode. A table pairs option names with setters;
 * the parser looks up each word there, hands the word after it to the setter and collects words it
 * does not know for the caller. Setters check what has a fixed form (kind, gender, dates) and
 * store the texts and the number as given. The first failure ends the parse and travels back as
 * the status.
 */
#include "barcode_options.h"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <map>

namespace scanner_simulator {
namespace {

using barcode_encoder::Fields;
using barcode_encoder::ParseDate;
using extension::api::Fail;
using extension::api::Status;
namespace utils = extension::scanner::utils;

Status SetKind(Fields& fields, const std::string& value) {
  if (value == "OMS10")
    fields.kind = utils::PolicyType::OMS10;
  else if (value == "OMS20")
    fields.kind = utils::PolicyType::OMS20;
  else if (value == "ENP")
    fields.kind = utils::PolicyType::ENP;
  else
    return Fail(fmt::format("--kind is OMS10, OMS20 or ENP, not \"{}\"", value));
  return {};
}

// "male" is stored as 1 and "female" as 2; anything else must be a whole decimal number that fits
// a byte.
Status SetGender(Fields& fields, const std::string& value) {
  if (value == "male") {
    fields.gender = 1;
    return {};
  }
  if (value == "female") {
    fields.gender = 2;
    return {};
  }
  unsigned byte = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), byte);
  // Comparing `end` with the end of the text refuses trailing characters: "12x" parses as 12 but
  // stops at the x. "300" parses whole and fails the range check, which works because `byte` is
  // wider than the field.
  if (value.empty() || error != std::errc{} || end != value.data() + value.size() || byte > 255) {
    return Fail(fmt::format("--gender is male, female or a byte value 0 to 255, not \"{}\"", value));
  }
  fields.gender = static_cast<std::uint8_t>(byte);
  return {};
}

Status SetBirthDate(Fields& fields, const std::string& value) {
  auto date = ParseDate(value);
  if (!date) return std::unexpected(date.error());
  fields.birthDate = *date;
  return {};
}

Status SetExpiry(Fields& fields, const std::string& value) {
  // "none" has to clear the field, since `fields` may arrive with a date set by earlier options.
  if (value == "none") {
    fields.expiryDate.reset();
    return {};
  }
  auto date = ParseDate(value);
  if (!date) return std::unexpected(date.error());
  fields.expiryDate = *date;
  return {};
}

using Setter = std::function<Status(Fields&, const std::string&)>;

const std::map<std::string, Setter, std::less<>>& Setters() {
  static const std::map<std::string, Setter, std::less<>> table = {
      {"--kind", SetKind},
      {"--surname",
       [](Fields& f, const std::string& v) {
         f.surname = v;
         return Status{};
       }},
      {"--name",
       [](Fields& f, const std::string& v) {
         f.name = v;
         return Status{};
       }},
      {"--patronymic",
       [](Fields& f, const std::string& v) {
         f.patronymic = v;
         return Status{};
       }},
      {"--gender", SetGender},
      {"--birth-date", SetBirthDate},
      {"--expiry", SetExpiry},
      {"--number",
       [](Fields& f, const std::string& v) {
         f.number = v;
         return Status{};
       }},
  };
  return table;
}

}  // namespace

Fields DefaultFields() {
  using namespace std::chrono;
  return {.kind = utils::PolicyType::OMS20,
          .surname = "ИВАНОВ",
          .name = "ИВАН",
          .patronymic = "ИВАНОВИЧ",
          .gender = 1,
          .birthDate = year{1980} / May / 16,
          .expiryDate = std::nullopt,
          .number = "1234567890123456"};
}

// Options before a failing one have already changed `fields`, so on an error the caller should
// drop it. `rest` is appended to, not cleared.
Status ApplyFieldOptions(const std::vector<std::string>& arguments, Fields& fields, std::vector<std::string>& rest) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto setter = Setters().find(arguments[i]);
    if (setter == Setters().end()) {
      rest.push_back(arguments[i]);
      continue;
    }
    if (i + 1 == arguments.size()) return Fail(fmt::format("{} needs a value", arguments[i]));
    if (auto status = setter->second(fields, arguments[i + 1]); !status) return status;
    // Steps over the value, so a value is never looked up as an option: "--name --surname" sets
    // the name to "--surname".
    ++i;
  }
  return {};
}

// The defaults in brackets are typed by hand and must follow DefaultFields().
std::string_view FieldOptionsUsage() {
  return "Field options (defaults in brackets):\n"
         "  --kind OMS10|OMS20|ENP      barcode kind [OMS20]\n"
         "  --surname TEXT              [ИВАНОВ]\n"
         "  --name TEXT                 [ИВАН]\n"
         "  --patronymic TEXT           [ИВАНОВИЧ]\n"
         "  --gender male|female|BYTE   [male]\n"
         "  --birth-date dd.mm.yyyy     [16.05.1980]\n"
         "  --expiry dd.mm.yyyy|none    policy expiry date, none for a policy without expiry [none]\n"
         "  --number DIGITS             policy number; for ENP exactly 16 characters [1234567890123456]\n"
         "Names take the Cyrillic capitals, digits, space-free signs . - ‘ and *; lower case is raised.\n";
}

}  // namespace scanner_simulator
