#include <memory>

#include "extension/scanner/handler.h"
#include "extension/starter/starter.h"

int main(int argc, char** argv) {
  extension::starter::Start(std::make_shared<extension::scanner::BarcodeScannerHandler>(), {argv, argv + argc});
}
