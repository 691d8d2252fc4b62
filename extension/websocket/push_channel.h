#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "extension/api/clock.h"
#include "extension/api/handler.h"
#include "extension/model/policy.h"
#include "extension/websocket/connection.h"

namespace extension::websocket {

// The period of both loops: the wait for readers and the broadcast.
inline constexpr std::chrono::seconds TIMEOUT{3};

// The push channel after the handshake: the page's announcement, the wait for readers, registration, and
// the broadcast passes that send each registered page the record whenever it differs from the last one it
// was sent. The program has one; tests make their own with a fake clock, handler and connections.
class PushChannel {
 public:
  explicit PushChannel(api::Clock& clock);
  PushChannel(const PushChannel&) = delete;
  PushChannel& operator=(const PushChannel&) = delete;

  // Stores the device handler; set before any connection arrives and only read afterwards.
  void SetHandler(std::shared_ptr<api::Handler> item);

  // Reads messages until the "readers" announcement, then waits for readers and registers the connection.
  // Any read or decoding error is logged and closes the connection. Runs in the connection's own task.
  void approveSendingCardData(std::unique_ptr<Connection> connection);

  // Looks at the readers on every tick (the first one period after the call) until there is at least one,
  // then sends the "readers" message; false (logged, connection closed) when that send fails.
  bool waitUntilSendReaders(Connection& connection);

  // Registers the connection with the empty record; from now on only the broadcast passes use it.
  void addConnection(std::unique_ptr<Connection> connection);

  // One broadcast pass, under `mutex` from start to end.
  void sendMessageIfNecessary();

  // Runs a pass on every tick, for the life of the process.
  [[noreturn]] void StartSendingDataIfNecessary();

  // The number of registered connections.
  std::size_t ConnectionCount();

 private:
  using ConnectionMap = std::unordered_map<std::unique_ptr<Connection>, model::Policy>;

  api::Clock& clock_;
  std::shared_ptr<api::Handler> handler_;
  std::mutex mutex;  // guards connectionMap; held for a whole pass, GetData and all sends included
  ConnectionMap connectionMap;  // each registered connection and the last record sent to it
};

}  // namespace extension::websocket
