#include <cstdlib>
#include <memory>

#include "extension/card_reader/handler.h"
#include "extension/windows_service/starter.h"

int main(int argc, char** argv) {
  const extension::windows_service::ServiceConfig config{"Card reader extencion", "Card reader extencion",
                                                          "Card reader extencion"};
  extension::windows_service::Start(config, std::make_shared<extension::card_reader::CardReaderHandler>(),
                                    {argv, argv + argc});
  // The web server's tasks are still running: end without running static destructors under their feet.
  std::_Exit(0);
}
