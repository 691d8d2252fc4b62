/*
 * Builds the agent's status answer as JSON: Answer puts the request through the page rules, and
 * Report then encodes what Collect reads afresh from the handler and the clock.
 */
#include "extension/webserver/status.h"

#include "extension/webserver/json.h"
#include "extension/webserver/webserver.h"

namespace extension::webserver {
namespace http = boost::beast::http;

// `started_` reads the member `clock_`, so `clock_` must stay declared before it in the class.
StatusEndpoint::StatusEndpoint(api::Handler& handler, AgentFacts facts, PageAccess access, api::Clock& clock)
    : handler_(handler), facts_(std::move(facts)), access_(std::move(access)), clock_(clock), started_(clock_.Now()) {}

model::AgentStatus StatusEndpoint::Collect() const {
  // Whole seconds, rounded down: 59.9 s reports 59.
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - started_);
  return {.application = facts_.application,
          .version = facts_.version,
          .program = facts_.program,
          .mode = facts_.push ? "push" : "polling",
          .tls = facts_.tls,
          .uptimeSeconds = uptime.count(),
          .devices = handler_.GetStatus()};
}

Response StatusEndpoint::Report(const Request& request) const {
  Response response{http::status::ok, request.version()};
  // Beast picks the Connection header by the response's version, so the version is set first.
  response.keep_alive(request.keep_alive());
  SetDefaultHeaders(response);
  // A state that changes by the second: never from a cache.
  response.set(http::field::cache_control, "no-store");
  // No length is set here: Serialize counts the body when writing it out.
  response.body() = EncodeJson(Collect());
  return response;
}

Response StatusEndpoint::Answer(const Request& request) const {
  return AnswerListedPages(access_, request, [this](const Request& admitted) { return Report(admitted); });
}

}  // namespace extension::webserver
