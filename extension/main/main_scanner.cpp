#include <memory>

#include "extension/api/no_device_handler.h"
#include "extension/starter/starter.h"

int main(int argc, char** argv) {
  // The device handler of this program has not landed yet: the stand-in reports no reader and no record.
  extension::starter::Start(std::make_shared<extension::api::NoDeviceHandler>(), {argv, argv + argc});
}
