#include <memory>

#include "extension/mix/handler.h"
#include "extension/starter/starter.h"

int main(int argc, char** argv) {
  extension::starter::Start(std::make_shared<extension::mix::MixScannerHandler>(), {argv, argv + argc});
}
