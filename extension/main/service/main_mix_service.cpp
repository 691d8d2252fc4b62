#include <memory>

#include "extension/mix/handler.h"
#include "extension/starter/starter.h"

int main(int argc, char** argv) {
  const extension::service_host::ServiceConfig config{
      "Card reader and scanner extension", "Card reader and scanner extension", "Card reader and scanner extension"};
  return extension::starter::RunService(config, std::make_shared<extension::mix::MixScannerHandler>(),
                                        {argv, argv + argc});
}
