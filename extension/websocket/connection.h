#pragma once

#include <string>
#include <string_view>

#include "extension/api/error.h"

namespace extension::websocket {

// One open WebSocket connection of a page, as the push channel uses it. One reader and one writer at a time.
class Connection {
 public:
  virtual ~Connection() = default;

  // Waits for the next data message, text or binary, and gives its payload.
  virtual api::Result<std::string> Read() = 0;
  // Sends one text message; fails when the connection is gone or the send outlives its time limit.
  virtual api::Status Send(std::string_view message) = 0;
  // Closes the network connection at once, without a close frame.
  virtual void Close() = 0;
};

}  // namespace extension::websocket
