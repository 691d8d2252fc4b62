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
  AppendMember(out, "name", reader.Name);
  out += reader.Card ? ",\"card\":true}" : ",\"card\":false}";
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
  AppendMember(out, "state", card.State);
  out += ",\"readers\":" + EncodeJson(card.Readers);
  AppendMember(out, "error", card.Error);
  out += '}';
}

void AppendDevice(std::string& out, const model::ScannerStatus& scanner) {
  out += "{\"kind\":\"scanner\"";
  AppendMember(out, "port", scanner.Port);
  AppendMember(out, "state", scanner.State);
  AppendMember(out, "error", scanner.Error);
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
  AppendMember(out, "device", p.Device);
  AppendMember(out, "card", p.Card);
  AppendMember(out, "name", p.Name);
  AppendMember(out, "surname", p.Surname);
  AppendMember(out, "patronymic", p.Patronymic);
  AppendMember(out, "birthDate", p.BirthDate);
  out += fmt::format(",\"gender\":{}", static_cast<unsigned>(p.Gender));
  AppendMember(out, "policyType", p.Type);
  AppendMember(out, "policyNumber", p.Number);
  AppendMember(out, "policyIssueDate", p.IssueDate);
  AppendMember(out, "insuranceAccountNumber", p.InsuranceNumber);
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
  return "{\"type\":" + EncodeJson(message.Type) + ",\"data\":" + EncodeJson(message.Data) + "}";
}

std::string EncodeJson(const model::CardReaders& message) {
  return "{\"type\":" + EncodeJson(message.Type) + ",\"data\":" + EncodeJson(message.Data) + "}";
}

std::string EncodeJson(const model::AgentStatus& status) {
  std::string out = "{";
  AppendMember(out, "application", status.Application);
  AppendMember(out, "version", status.Version);
  AppendMember(out, "program", status.Program);
  AppendMember(out, "mode", status.Mode);
  out += fmt::format(",\"tls\":{},\"uptime_s\":{},\"devices\":[", status.Tls, status.UptimeSeconds);
  for (const auto& device : status.Devices) {
    if (out.back() != '[') out += ',';
    std::visit([&out](const auto& side) { AppendDevice(out, side); }, device);
  }
  return out + "]}";
}

}  // namespace extension::webserver
