#include <memory>

#include "extension/card_reader/handler.h"
#include "extension/starter/starter.h"

int main(int argc, char** argv) {
  const extension::service_host::ServiceConfig config{"Card reader extencion", "Card reader extencion",
                                                      "Card reader extencion"};
  return extension::starter::RunService(config, std::make_shared<extension::card_reader::CardReaderHandler>(),
                                        {argv, argv + argc});
}
