/*
 * Judges a record by four of its fields: a surname alone, typed "ENP" and without a number, still
 * counts as empty.
 */
#include "extension/model/policy.h"

namespace extension::model {

bool IsEmpty(const Policy& policy) {
  const bool nameMissing = policy.Surname.empty() || policy.Name.empty();
  const bool noRealType = policy.Type.empty() || policy.Type == "ENP";
  return nameMissing && noRealType && policy.Number.empty();
}

}  // namespace extension::model
