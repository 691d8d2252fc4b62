#include "extension/configure/units.h"

namespace extension::configure {

// The installer sets a Windows service's start type and starts it; the command line refuses --enable there.
api::Status EnableService(Service, std::int32_t, const std::filesystem::path&) {
  return api::Fail("--enable is for systemd; on Windows the installer starts the service");
}

}  // namespace extension::configure
