#include <cstdlib>
#include <memory>

#include "extension/scanner/handler.h"
#include "extension/windows_service/starter.h"

int main(int argc, char** argv) {
  const extension::windows_service::ServiceConfig config{"Barcode scanner extencion", "Barcode scanner extencion",
                                                          "Barcode scanner extencion"};
  extension::windows_service::Start(config, std::make_shared<extension::scanner::BarcodeScannerHandler>(),
                                    {argv, argv + argc});
  // The web server's tasks are still running: end without running static destructors under their feet.
  std::_Exit(0);
}
