#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string>

#include "extension/model/card_data.h"
#include "extension/model/card_readers.h"
#include "extension/model/policy.h"
#include "extension/model/reader.h"

// Readable forms of the records, so that failed comparisons and traces show fields, not raw bytes.
namespace extension::model {

// Eleven "Label - value" lines, each ending in a line feed; the gender byte as a number.
inline std::string PolicyLines(const Policy& p) {
  return fmt::format(
      "Device - {}\nCard - {}\nName - {}\nSurname - {}\nPatronymic - {}\nBirthDate - {}\nGender - {}\n"
      "Type - {}\nNumber - {}\nIssueDate - {}\nInsuranceNumber - {}\n",
      p.device, p.card, p.name, p.surname, p.patronymic, p.birthDate, static_cast<unsigned>(p.gender), p.type, p.number,
      p.issueDate, p.insuranceNumber);
}

// The lines start below the "Which is:" of a failed comparison, so the fields line up.
inline void PrintTo(const Policy& policy, std::ostream* out) { *out << "\n" << PolicyLines(policy); }

// "Name - <name>, Card - <true|false>".
inline void PrintTo(const Reader& reader, std::ostream* out) {
  *out << fmt::format("Name - {}, Card - {}", reader.name, reader.card);
}

// "Type - <type>, data - " and the policy's lines.
inline void PrintTo(const CardData& message, std::ostream* out) {
  *out << "Type - " << message.type << ", data - " << PolicyLines(message.data);
}

// "Type - <type>, data - " and the readers on one line: "[{Name:a Card:true} {Name:b Card:false}]".
inline void PrintTo(const CardReaders& message, std::ostream* out) {
  *out << "Type - " << message.type << ", data - [";
  for (std::size_t i = 0; i < message.data.size(); ++i) {
    *out << (i > 0 ? " " : "") << fmt::format("{{Name:{} Card:{}}}", message.data[i].name, message.data[i].card);
  }
  *out << "]";
}

}  // namespace extension::model
