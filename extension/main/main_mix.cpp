#include <memory>

#include "extension/logger/logger.h"
#include "extension/mix/handler.h"
#include "extension/starter/starter.h"

int main(int argc, char** argv) {
  extension::logger::Logger log;  // first made, last gone: everything the program runs logs to it
  return extension::starter::Run(log, std::make_shared<extension::mix::MixScannerHandler>(log), {argv, argv + argc});
}
