#pragma once

// Heavy: Beast types. Include only from the web front's own translation units.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "extension/api/handler.h"
#include "extension/webserver/handlers.h"
#include "extension/webserver/page_access.h"
#include "extension/webserver/status.h"
#include "extension/webserver/stream.h"

namespace extension::webserver {

// The polling endpoints /readers and /data over one device handler, and /status when given. Each request asks
// the device afresh. The handler is the program's, borrowed: it outlives the endpoints and every device call
// they started.
class PollingEndpoints final : public RequestHandler {
 public:
  PollingEndpoints(api::Handler& handler, PageAccess access, std::shared_ptr<const StatusEndpoint> status = nullptr);

  // The polling routes: exact paths, the query string ignored, a trailing slash not. Any method. When only
  // listed pages may read, a refused Host or Origin gets 403 before the device is asked, an allowed origin
  // gets its own name in "Access-Control-Allow-Origin", and a CORS preflight is answered here.
  Response Answer(const Request& request) override;
  // On the device pool where the device's calls may block; /status on its own thread.
  AnswerThread AnswerOn(const Request& request) const override;

  // /readers: the reader list as a JSON array, 404 when empty, 500 with the device's error.
  Response Readers(const Request& request);
  // /data: the current record as a JSON object, 404 when empty, 500 with the device's error.
  Response Data(const Request& request);

 private:
  Response Route(const Request& request);

  api::Handler& handler_;
  PageAccess access_;
  std::shared_ptr<const StatusEndpoint> status_;
};

// The answer to a request under `access`: `route`'s answer for the pages and programs that may read (with
// the page's own origin as its CORS origin), a CORS preflight answered for an allowed page, 403 for a
// refused Host or Origin, 400 for a target the Host rule cannot read. With any page admitted, `route`'s
// answer as it is.
Response AnswerListedPages(const PageAccess& access, const Request& request,
                           const std::function<Response(const Request&)>& route);

// The request target as it came: "/data?x", or "http://localhost:5000/data" in absolute form.
std::string_view Target(const Request& request);

// The path of the request target without its query; a target in absolute form ("http://host/data", as
// proxies send it) gives its path as well.
std::string_view PathOf(const Request& request);

// The standard answer for a path nothing is routed to.
Response NotFound(const Request& request);

// Sets "Access-Control-Allow-Origin: *" and the JSON content type, replacing earlier values.
void SetDefaultHeaders(Response& response);

// The one error answer: keeps the headers set so far, switches to plain text with nosniff, body text + "\n".
void ErrorAnswer(Response& response, boost::beast::http::status status, std::string_view text);

}  // namespace extension::webserver
