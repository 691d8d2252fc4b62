/*
 * Runs the barcode scanner handler through the Windows service starter, with one text for all
 * three configuration fields, and returns its exit code.
 */
#include <memory>

#include "extension/scanner/handler.h"
#include "extension/windows_service/starter.h"

int main(int argc, char** argv) {
  const extension::windows_service::ServiceConfig config{"Barcode scanner extencion", "Barcode scanner extencion",
                                                          "Barcode scanner extencion"};
  return extension::windows_service::Run(config, std::make_shared<extension::scanner::BarcodeScannerHandler>(),
                                         {argv, argv + argc});
}
