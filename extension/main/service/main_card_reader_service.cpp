#include <memory>

#include "extension/card_reader/handler.h"
#include "extension/logger/logger.h"
#include "extension/service_host/starter.h"

int main(int argc, char** argv) {
  extension::logger::Logger log;  // first made, last gone: everything the program runs logs to it
  const extension::service_host::ServiceConfig config{"Card reader extencion", "Card reader extencion",
                                                      "Card reader extencion"};
  return extension::service_host::Run(log, config, std::make_shared<extension::card_reader::CardReaderHandler>(log),
                                      {argv, argv + argc});
}
