// Any message from a page into the input message decoder, twice over one record as a connection keeps it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "extension/model/input_message.h"
#include "extension/websocket/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  extension::model::InputMessage record;
  (void)extension::websocket::DecodeInputMessage(text, record);
  (void)extension::websocket::DecodeInputMessage(text.substr(size / 2), record);
  return 0;
}
