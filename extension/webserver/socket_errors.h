#pragma once

// What a connection's failed socket call means, shared by the HTTP sessions, the accept loops and the push
// pages. Light: only Boost's error code.
#include <boost/system/error_code.hpp>

namespace extension::webserver {

// The ways a connection's socket calls end every day, no fault of the agent's nor of the client's worth a
// word: the client went away (closed, reset, left TLS without its close_notify), or the agent closed the
// socket itself (a stop, a deadline, room made for another connection). The sessions drop them in their
// Fail.
bool IsExpectedEnd(const boost::system::error_code& ec);

}  // namespace extension::webserver
