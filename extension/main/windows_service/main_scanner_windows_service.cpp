#include <cstdlib>
#include <memory>

#include "extension/api/no_device_handler.h"
#include "extension/windows_service/starter.h"

int main(int argc, char** argv) {
  const extension::windows_service::ServiceConfig config{"Barcode scanner extencion", "Barcode scanner extencion",
                                                          "Barcode scanner extencion"};
  // The barcode scanner handler has not landed yet: the stand-in reports no reader and no record.
  extension::windows_service::Start(config, std::make_shared<extension::api::NoDeviceHandler>(), {argv, argv + argc});
  // The web server's tasks are still running: end without running static destructors under their feet.
  std::_Exit(0);
}
