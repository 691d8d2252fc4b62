/*
 * Tests a record for content by names, type and number only: one holding just a birth date counts
 * as empty.
 */
#include "extension/model/policy.h"

namespace extension::model {

bool IsEmpty(const Policy& policy) {
  const bool nameMissing = policy.surname.empty() || policy.name.empty();
  const bool noRealType = policy.type.empty() || policy.type == "ENP";
  return nameMissing && noRealType && policy.number.empty();
}

}  // namespace extension::model
