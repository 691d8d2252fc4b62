#include <memory>

#include "extension/scanner/handler.h"
#include "extension/starter/starter.h"

int main(int argc, char** argv) {
  const extension::service_host::ServiceConfig config{"Barcode scanner extencion", "Barcode scanner extencion",
                                                      "Barcode scanner extencion"};
  return extension::starter::RunService(config, std::make_shared<extension::scanner::BarcodeScannerHandler>(),
                                        {argv, argv + argc});
}
