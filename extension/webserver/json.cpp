#include "extension/webserver/json.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "extension/text/utf8.h"

namespace extension::webserver {
namespace {

// Pages paste these values into HTML and script: besides the JSON controls, escape what could end a tag,
// start an entity, or end a line inside a script string.
bool NeedsUnicodeEscape(char32_t codePoint) {
  return codePoint < 0x20 || codePoint == '<' || codePoint == '>' || codePoint == '&' || codePoint == 0x2028 ||
         codePoint == 0x2029;
}

// Printable ASCII that needs no escape: copied in runs, since it is nearly every byte of a record.
bool IsPlainAscii(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&'; }

void AppendEscaped(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const auto plain =
        static_cast<std::size_t>(std::find_if_not(text.begin(), text.end(), IsPlainAscii) - text.begin());
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;
    const auto [codePoint, length] = text::DecodeCodePoint(text);
    if (length == 0) {
      out += "\\ufffd";  // one replacement per byte that is not part of valid UTF-8
      text.remove_prefix(1);
      continue;
    }
    switch (codePoint) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (NeedsUnicodeEscape(codePoint)) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(codePoint));
        } else {
          out.append(text.substr(0, length));
        }
    }
    text.remove_prefix(length);
  }
  out += '"';
}

// Appends one string member to an object being written, after a comma unless it is the first.
void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  if (out.back() != '{') out += ',';
  AppendEscaped(out, key);
  out += ':';
  AppendEscaped(out, value);
}

void AppendReader(std::string& out, const model::Reader& reader) {
  out += '{';
  AppendMember(out, "name", reader.name);
  out += reader.card ? ",\"card\":true}" : ",\"card\":false}";
}

std::string EncodeJson(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const auto& text : texts) {
    if (out.size() > 1) out += ',';
    AppendEscaped(out, text);
  }
  return out + ']';
}

void AppendDevice(std::string& out, const model::CardReaderStatus& card) {
  out += "{\"kind\":\"card_reader\"";
  AppendMember(out, "state", card.state);
  out += ",\"readers\":" + EncodeJson(card.readers);
  AppendMember(out, "error", card.error);
  AppendMember(out, "reader", card.reader);
  out += '}';
}

void AppendDevice(std::string& out, const model::ScannerStatus& scanner) {
  out += "{\"kind\":\"scanner\"";
  AppendMember(out, "port", scanner.port);
  AppendMember(out, "state", scanner.state);
  AppendMember(out, "error", scanner.error);
  out += '}';
}

}  // namespace

std::string EncodeJson(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

std::string EncodeJson(const model::Policy& p) {
  std::string out = "{";
  out.reserve(512);  // a record is usually shorter: no growing on the way
  AppendMember(out, "device", p.device);
  AppendMember(out, "card", p.card);
  AppendMember(out, "name", p.name);
  AppendMember(out, "surname", p.surname);
  AppendMember(out, "patronymic", p.patronymic);
  AppendMember(out, "birthDate", p.birthDate);
  out += fmt::format(",\"gender\":{}", static_cast<unsigned>(p.gender));
  AppendMember(out, "policyType", p.type);
  AppendMember(out, "policyNumber", p.number);
  AppendMember(out, "policyIssueDate", p.issueDate);
  AppendMember(out, "insuranceAccountNumber", p.insuranceNumber);
  return out + "}";
}

std::string EncodeJson(const model::Reader& reader) {
  std::string out;
  AppendReader(out, reader);
  return out;
}

std::string EncodeJson(const std::vector<model::Reader>& readers) {
  std::string out = "[";
  out.reserve(64 * readers.size() + 2);  // a reader's entry is usually shorter: no growing on the way
  for (const auto& reader : readers) {
    if (out.size() > 1) out += ',';
    AppendReader(out, reader);
  }
  out += ']';
  return out;
}

std::string EncodeJson(const model::CardData& message) {
  return "{\"type\":" + EncodeJson(message.type) + ",\"data\":" + EncodeJson(message.data) + "}";
}

std::string EncodeJson(const model::CardReaders& message) {
  return "{\"type\":" + EncodeJson(message.type) + ",\"data\":" + EncodeJson(message.data) + "}";
}

std::string EncodeJson(const model::AgentStatus& status) {
  std::string out = "{";
  AppendMember(out, "application", status.application);
  AppendMember(out, "version", status.version);
  AppendMember(out, "program", status.program);
  AppendMember(out, "mode", status.mode);
  out += fmt::format(",\"tls\":{},\"uptime_s\":{},\"devices\":[", status.tls, status.uptimeSeconds);
  for (const auto& device : status.devices) {
    if (out.back() != '[') out += ',';
    std::visit([&out](const auto& side) { AppendDevice(out, side); }, device);
  }
  return out + "]}";
}

}  // namespace extension::webserver
