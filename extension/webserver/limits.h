#pragma once

#include <chrono>
#include <cstddef>

#include "extension/api/clock.h"

namespace extension::webserver {

// How long each stage of a connection may take. A client that overruns one is disconnected, so that no
// connection can hold a slot of the server forever.
struct Deadlines {
  std::chrono::milliseconds tlsHandshake{std::chrono::seconds(30)};   // from accept to an established TLS session
  std::chrono::milliseconds keepAliveIdle{std::chrono::seconds(60)};  // waiting for the first byte of a request
  std::chrono::milliseconds request{std::chrono::seconds(30)};        // from a request's first byte to its end
  std::chrono::milliseconds answer{std::chrono::seconds(30)};         // for the client to take the answer
};

// How the connection table makes room when clients hold more connections than it has places for.
struct RoomRules {
  // A request (or TLS handshake) under way for longer than this may be closed to let a newcomer in: a
  // real client's request arrives in milliseconds, one trickling in byte by byte takes minutes.
  api::Clock::Duration slowRequest = std::chrono::seconds(2);
  // While the table is more than three quarters full, the most a connection may wait for its request or
  // take over the request's arrival, whatever its usual deadline.
  api::Clock::Duration crowdedWait = std::chrono::seconds(5);
};

// What the server holds at most, and how it shares out its threads.
struct Limits {
  Deadlines deadlines;
  // What the deadlines are read on: the program's clock, which it owns and which outlives the server; always
  // given. The deadline check's timer waits on it (ClockTimer), so that a test moves time on by hand.
  api::Clock* clock = nullptr;
  RoomRules room;
  std::size_t maxConnections = 4096;      // lowered to the open-file limit less RESERVED_FILES at start
  std::size_t maxHeaderBytes = 8 * 1024;  // a request head beyond this gets 431
  std::size_t maxBodyBytes = 64 * 1024;   // a request body beyond this gets 413 (no route reads a body)
};

// Descriptors kept free of connections for what else the process opens: log files, the card service's
// socket, the serial port, the event loop's own.
inline constexpr std::size_t RESERVED_FILES = 64;

}  // namespace extension::webserver
