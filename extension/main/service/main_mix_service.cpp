#include <memory>

#include "extension/logger/logger.h"
#include "extension/mix/handler.h"
#include "extension/service_host/starter.h"

int main(int argc, char** argv) {
  extension::logger::Logger log;  // first made, last gone: everything the program runs logs to it
  const extension::service_host::ServiceConfig config{
      "Card reader and scanner extension", "Card reader and scanner extension", "Card reader and scanner extension"};
  return extension::service_host::Run(log, config, std::make_shared<extension::mix::MixScannerHandler>(log),
                                      {argv, argv + argc});
}
