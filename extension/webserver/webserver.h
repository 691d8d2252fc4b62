#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "extension/api/handler.h"
#include "extension/webserver/stream.h"

namespace extension::webserver {

// Stores the device handler the polling endpoints ask. Set once, before the server listens.
void SetHandler(std::shared_ptr<api::Handler> item);

// Request handler of /readers: the reader list as a JSON array, 404 when empty, 500 with the device's error.
// The request itself makes no difference (method, query, headers, body).
Response Readers(const Request& request);

// Request handler of /data: the current record as a JSON object, 404 when empty, 500 with the device's error.
Response Patient(const Request& request);

// The standard answer for a path nothing is routed to.
Response NotFound(const Request& request);

// The polling routes: exact paths, the query string ignored, a trailing slash not.
Response Route(const Request& request);

// The value of the "Date" header every answer carries: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate();

// Sets "Access-Control-Allow-Origin: *" and the JSON content type, replacing earlier values.
void setDefaultHeaders(Response& response);

// The one error answer: keeps the headers set so far, switches to plain text with nosniff, body text + "\n".
void errorAnswer(Response& response, boost::beast::http::status status, std::string_view text);

}  // namespace extension::webserver
