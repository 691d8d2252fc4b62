#include "extension/webserver/room_log.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

namespace extension::webserver {
namespace {

constexpr auto QUIET_PERIOD = std::chrono::minutes(1);

}  // namespace

RoomLog::RoomLog(logger::Logger& log, api::Clock& clock, std::size_t ceiling)
    : log_(log), clock_(clock), ceiling_(ceiling) {}

void RoomLog::Note(ConnectionTable::RoomCounts counts) {
  unsaid_.closed += counts.closed;
  unsaid_.refused += counts.refused;
  if (unsaid_ == ConnectionTable::RoomCounts{}) return;
  const auto now = clock_.Now();
  if (lastLine_ && now - *lastLine_ < QUIET_PERIOD) return;
  log_.Print(fmt::format("Connections: {} closed to make room and {} refused in the last minute (ceiling {})",
                         unsaid_.closed, unsaid_.refused, ceiling_));
  unsaid_ = {};
  lastLine_ = now;
}

}  // namespace extension::webserver
