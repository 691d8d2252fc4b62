/*
 * Runs the card reader handler through the service host, with one text for all three configuration
 * fields, and returns its result as exit code.
 */
#include <memory>

#include "extension/card_reader/handler.h"
#include "extension/service_host/starter.h"

int main(int argc, char** argv) {
  const extension::service_host::ServiceConfig config{"Card reader extencion", "Card reader extencion",
                                                      "Card reader extencion"};
  return extension::service_host::Run(config, std::make_shared<extension::card_reader::CardReaderHandler>(),
                                      {argv, argv + argc});
}
