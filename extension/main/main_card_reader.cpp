#include <memory>

#include "extension/card_reader/handler.h"
#include "extension/logger/logger.h"
#include "extension/starter/starter.h"

int main(int argc, char** argv) {
  extension::logger::Logger log;  // first made, last gone: everything the program runs logs to it
  return extension::starter::Run(log, std::make_shared<extension::card_reader::CardReaderHandler>(log),
                                 {argv, argv + argc});
}
