#pragma once

#include <cstdint>
#include <string>

namespace extension::model {

// The patient and policy record every device answers with. Field order is the order of the JSON members.
struct Policy {
  std::string device;           // "device": "CARD_READER" or "BARCODE_SCANNER"
  std::string card;             // "card": card type name, or "card" on the barcode path
  std::string name;             // "name"
  std::string surname;          // "surname"
  std::string patronymic;       // "patronymic"
  std::string birthDate;        // "birthDate": dd.mm.yyyy, empty when unknown
  std::uint8_t gender = 0;      // "gender": 0 unknown, 1 male, 2 female (cards pass their byte through)
  std::string type;             // "policyType"
  std::string number;           // "policyNumber"
  std::string issueDate;        // "policyIssueDate"
  std::string insuranceNumber;  // "insuranceAccountNumber"

  bool operator==(const Policy&) const = default;
};

// True when the record has nothing to report: a name missing, no type other than "ENP", and no number.
bool IsEmpty(const Policy& policy);

}  // namespace extension::model
