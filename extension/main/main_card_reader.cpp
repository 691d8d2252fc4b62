#include <memory>

#include "extension/card_reader/handler.h"
#include "extension/starter/starter.h"

int main(int argc, char** argv) {
  return extension::starter::RunConsole(std::make_shared<extension::card_reader::CardReaderHandler>(),
                                        {argv, argv + argc});
}
