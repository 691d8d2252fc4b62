#pragma once

#include <cstdint>
#include <string>

namespace extension::model {

// The patient and policy record every device answers with. Field order is the order of the JSON members.
struct Policy {
  std::string Device;           // "device": "CARD_READER" or "BARCODE_SCANNER"
  std::string Card;             // "card": card type name, or "card" on the barcode path
  std::string Name;             // "name"
  std::string Surname;          // "surname"
  std::string Patronymic;       // "patronymic"
  std::string BirthDate;        // "birthDate": dd.mm.yyyy, empty when unknown
  std::uint8_t Gender = 0;      // "gender": 0 unknown, 1 male, 2 female (cards pass their byte through)
  std::string Type;             // "policyType"
  std::string Number;           // "policyNumber"
  std::string IssueDate;        // "policyIssueDate"
  std::string InsuranceNumber;  // "insuranceAccountNumber"

  bool operator==(const Policy&) const = default;
};

// True when the record has nothing to report: a name missing, no type other than "ENP", and no number.
bool IsEmpty(const Policy& policy);

}  // namespace extension::model
