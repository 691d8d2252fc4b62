/*
 * Runs the card reader handler through the Windows service starter, with one text for all three
 * configuration fields, and returns its exit code.
 */
#include <memory>

#include "extension/card_reader/handler.h"
#include "extension/windows_service/starter.h"

int main(int argc, char** argv) {
  const extension::windows_service::ServiceConfig config{"Card reader extencion", "Card reader extencion",
                                                          "Card reader extencion"};
  return extension::windows_service::Run(config, std::make_shared<extension::card_reader::CardReaderHandler>(),
                                         {argv, argv + argc});
}
