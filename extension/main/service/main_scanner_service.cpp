#include <memory>

#include "extension/logger/logger.h"
#include "extension/scanner/handler.h"
#include "extension/service_host/starter.h"

int main(int argc, char** argv) {
  extension::logger::Logger log;  // first made, last gone: everything the program runs logs to it
  const extension::service_host::ServiceConfig config{"Barcode scanner extencion", "Barcode scanner extencion",
                                                      "Barcode scanner extencion"};
  return extension::service_host::Run(log, config, std::make_shared<extension::scanner::BarcodeScannerHandler>(log),
                                      {argv, argv + argc});
}
