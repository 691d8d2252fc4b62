#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "extension/api/clock.h"
#include "extension/logger/logger.h"
#include "extension/webserver/connection_table.h"

namespace extension::webserver {

// Says when clients hold more connections than the server has room for (a flood, or a program leaking
// sockets): how many connections were closed to make room and how many newcomers were refused, in one line
// at most once a minute. IT sees why pages were slow or turned away; the log never names a client.
class RoomLog {
 public:
  RoomLog(logger::Logger& log, api::Clock& clock, std::size_t ceiling);

  // Adds what the table did since the last call; writes the line when anything is to be said and the last
  // line is a minute old. Called from one task only (the deadline check).
  void Note(ConnectionTable::RoomCounts counts);

 private:
  logger::Logger& log_;
  api::Clock& clock_;
  const std::size_t ceiling_;
  ConnectionTable::RoomCounts unsaid_;
  std::optional<api::Clock::TimePoint> lastLine_;
};

}  // namespace extension::webserver
