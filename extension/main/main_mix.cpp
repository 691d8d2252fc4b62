#include <memory>

#include "extension/mix/handler.h"
#include "extension/starter/starter.h"

int main(int argc, char** argv) {
  return extension::starter::RunConsole(std::make_shared<extension::mix::MixScannerHandler>(), {argv, argv + argc});
}
