#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "extension/model/agent_status.h"
#include "extension/model/card_data.h"
#include "extension/model/card_readers.h"
#include "extension/model/policy.h"
#include "extension/model/reader.h"

namespace extension::webserver {

// Compact JSON of what the web front sends, keys in field order. Strings escape <, >, & as \u003c, \u003e,
// \u0026, U+2028/U+2029 as \u2028/\u2029, and every byte that is not valid UTF-8 as \ufffd, because pages
// embed these values in HTML and script.
std::string EncodeJson(std::string_view text);
std::string EncodeJson(const model::Policy& policy);
std::string EncodeJson(const model::Reader& reader);
std::string EncodeJson(const std::vector<model::Reader>& readers);
std::string EncodeJson(const model::CardData& message);
std::string EncodeJson(const model::CardReaders& message);
std::string EncodeJson(const model::AgentStatus& status);

}  // namespace extension::webserver
