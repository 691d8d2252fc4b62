#pragma once

// Heavy: Asio. Include only from the web front's own translation units.
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "extension/api/clock.h"
#include "extension/webserver/clock_timer.h"
#include "extension/websocket/timings.h"

namespace extension::websocket {

// What the watches do to the page they keep to its deadlines. Called on the page's loop.
class WatchedPage {
 public:
  virtual ~WatchedPage() = default;
  // Writes a keep-alive ping; `written` is called once the write has ended, however it ended.
  virtual void Ping(std::function<void()> written) = 0;
  // The connection is still open for messages: false in the middle of a closing handshake.
  virtual bool IsOpen() = 0;
  // Closes the connection at once; the page then stops the watches.
  virtual void Drop() = 0;
};

// A page's deadlines, on the channel's clock: the handshake must be done within its bound; then the page is
// kept to the silence bound as the WebSocket stream itself would do it (half the bound after each read starts
// the page is looked at; one heard from since is pinged, one not heard from since its ping is dropped); and
// each send must end within the send bound. Everything here is confined to the page's loop.
class PageWatches {
 public:
  PageWatches(const boost::asio::any_io_executor& loop, const Timings& timings, WatchedPage& page);

  // Starts the handshake deadline. `owner` (the page) is kept alive by the watches' pending waits.
  void Start(const std::weak_ptr<void>& owner);
  // The handshake is done: from the next read on, the silence bound holds.
  void Opened() { opened_ = true; }
  // A read is starting: the page has a whole half of the silence bound again, its ping forgotten.
  void ReadStarts();
  // A control frame came (a pong, a ping, a close): the page is still there.
  void Heard() { pinged_ = false; }
  // A send starts; past the send bound the page is dropped, which ends the write with an error.
  void SendStarts();
  // The send in progress has ended, in time or not (SendExpired).
  void SendEnds();
  // The last send outlasted the send bound.
  bool SendExpired() const { return sendExpired_; }
  // The page was dropped for missing the handshake or silence deadline.
  bool TimedOut() const { return timedOut_; }
  // The page is closed: the handshake and silence watch ends.
  void Stop();

 private:
  boost::asio::awaitable<void> Watch(std::shared_ptr<void> owner);
  void MoveWatch(api::Clock::TimePoint at);
  boost::asio::awaitable<void> WatchSend(std::shared_ptr<void> owner, api::Clock::TimePoint deadline,
                                         std::uint64_t send);
  void Ping();
  void TimeOut();

  const Timings& timings_;
  WatchedPage& page_;
  std::weak_ptr<void> owner_;
  webserver::ClockTimer watchTimer_;  // the watch of the handshake and silence deadlines
  webserver::ClockTimer sendTimer_;   // the deadline of the write in progress
  api::Clock::TimePoint watchAt_{};   // when the watch looks next
  bool opened_ = false;               // the handshake is done
  bool pinged_ = false;               // pinged, and nothing heard since
  bool pinging_ = false;              // the ping is still being written
  bool timedOut_ = false;             // dropped by the watch
  std::uint64_t sends_ = 0;           // counts each send's start and end
  bool sendExpired_ = false;
  bool stopped_ = false;
};

}  // namespace extension::websocket
