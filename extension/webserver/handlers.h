#pragma once

// Heavy: Beast types. Include only from the web front's own translation units.
#include <memory>

#include "extension/webserver/connection_table.h"
#include "extension/webserver/stream.h"

namespace extension::webserver {

// The thread on which the server answers a request.
enum class AnswerThread {
  LOOP,    // the connection's own: the answer waits for nothing
  DEVICE,  // the device pool: the answer may wait for a device, a card read say
  STATUS,  // one of its own: the answer may block briefly, but must never queue behind the device calls
};

// What the server does with a request that it answers itself.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // The answer to `request`, called on the thread that AnswerOn names.
  virtual Response Answer(const Request& request) = 0;
  virtual AnswerThread AnswerOn(const Request& request) const = 0;
};

// A connection whose request switches protocols, as the server hands it over: the stream, the request, the
// bytes read past the request, and the connection's slot, which counts it until the new owner drops it.
template <class Stream>
struct TakenConnection {
  Stream stream;
  Request request;
  boost::beast::flat_buffer buffer;
  std::unique_ptr<ConnectionTable::Slot> slot;
};

// Takes over connections whose request asks to switch protocols (the WebSocket handshake).
class UpgradeHandler {
 public:
  virtual ~UpgradeHandler() = default;
  // True when `request` is to be taken over instead of answered. Called on an I/O thread: must not block.
  virtual bool Accepts(const Request& request) = 0;
  // Owns the connection from now on. Called on the connection's loop, the stream's executor.
  virtual void TakeOver(TakenConnection<PlainStream> connection) = 0;
  virtual void TakeOver(TakenConnection<TlsStream> connection) = 0;
};

}  // namespace extension::webserver
