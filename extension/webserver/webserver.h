#pragma once

// Heavy: Beast types. Include only from the web front's own translation units.
#include <memory>
#include <string>
#include <string_view>

#include "extension/api/handler.h"
#include "extension/webserver/handlers.h"
#include "extension/webserver/page_access.h"
#include "extension/webserver/stream.h"

namespace extension::webserver {

// The polling endpoints /readers and /data over one device handler. Each request asks the device afresh.
class PollingEndpoints final : public RequestHandler {
 public:
  explicit PollingEndpoints(std::shared_ptr<api::Handler> handler, PageAccess access = {});

  // The polling routes: exact paths, the query string ignored, a trailing slash not. Any method. When only
  // listed pages may read, a refused Host or Origin gets 403 before the device is asked, an allowed origin
  // gets its own name in "Access-Control-Allow-Origin", and a CORS preflight is answered here.
  Response Answer(const Request& request) override;
  // As the device's calls may.
  bool MayBlock() const override;

  // /readers: the reader list as a JSON array, 404 when empty, 500 with the device's error.
  Response Readers(const Request& request);
  // /data: the current record as a JSON object, 404 when empty, 500 with the device's error.
  Response Data(const Request& request);

 private:
  Response Route(const Request& request);
  Response AnswerListedPages(const Request& request);

  std::shared_ptr<api::Handler> handler_;
  PageAccess access_;
};

// The standard answer for a path nothing is routed to.
Response NotFound(const Request& request);

// Sets "Access-Control-Allow-Origin: *" and the JSON content type, replacing earlier values.
void SetDefaultHeaders(Response& response);

// The one error answer: keeps the headers set so far, switches to plain text with nosniff, body text + "\n".
void ErrorAnswer(Response& response, boost::beast::http::status status, std::string_view text);

}  // namespace extension::webserver
