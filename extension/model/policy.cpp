#include "extension/model/policy.h"

#include <fmt/format.h>

namespace extension::model {

bool IsEmpty(const Policy& policy) {
  const bool nameMissing = policy.Surname.empty() || policy.Name.empty();
  const bool noRealType = policy.Type.empty() || policy.Type == "ENP";
  return nameMissing && noRealType && policy.Number.empty();
}

std::string String(const Policy& p) {
  return fmt::format(
      "Device - {}\nCard - {}\nName - {}\nSurname - {}\nPatronymic - {}\nBirthDate - {}\nGender - {}\n"
      "Type - {}\nNumber - {}\nIssueDate - {}\nInsuranceNumber - {}\n",
      p.Device, p.Card, p.Name, p.Surname, p.Patronymic, p.BirthDate, static_cast<unsigned>(p.Gender), p.Type, p.Number,
      p.IssueDate, p.InsuranceNumber);
}

}  // namespace extension::model
