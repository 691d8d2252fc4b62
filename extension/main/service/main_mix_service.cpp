#include <memory>

#include "extension/mix/handler.h"
#include "extension/service_host/starter.h"

int main(int argc, char** argv) {
  const extension::service_host::ServiceConfig config{
      "Card reader and scanner extension", "Card reader and scanner extension", "Card reader and scanner extension"};
  return extension::service_host::Run(config, std::make_shared<extension::mix::MixScannerHandler>(),
                                      {argv, argv + argc});
}
