#include <memory>

#include "extension/scanner/handler.h"
#include "extension/starter/starter.h"

int main(int argc, char** argv) {
  return extension::starter::RunConsole(std::make_shared<extension::scanner::BarcodeScannerHandler>(),
                                        {argv, argv + argc});
}
