#include "extension/websocket/message.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "extension/text/ascii.h"
#include "extension/webserver/json.h"

namespace extension::websocket {
namespace {

using Json = nlohmann::json;

bool IsTypeKey(std::string_view key) { return text::EqualsIgnoringAsciiCase(key, "type"); }
bool IsEventsKey(std::string_view key) { return text::EqualsIgnoringAsciiCase(key, "events"); }

// Levels beyond any this agent knows are kept as the highest it knows, so that no number overflows.
int EventsLevel(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, 0, model::EVENTS_CHANGES));
}

// Walks the JSON events in document order, so that of several keys matching "type" the last one wins, as
// it does for pages' own JSON decoders. A wrong type is noted and decoding goes on, so that a syntax error
// anywhere in the value is still the error reported.
class InputMessageReader final : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> type;  // the type to store, when a string was given
  std::optional<int> events;        // the events level to store, when a whole number was given
  std::string typeError;
  std::string syntaxError;

  bool null() override { return Value("null"); }
  bool boolean(bool) override { return Value("a boolean"); }
  bool number_integer(number_integer_t value) override { return Number(value), Value("a number"); }
  bool number_unsigned(number_unsigned_t value) override {
    return Number(static_cast<std::int64_t>(std::min<number_unsigned_t>(value, model::EVENTS_CHANGES))),
           Value("a number");
  }
  bool number_float(number_float_t, const string_t&) override { return Value("a number"); }
  bool binary(binary_t&) override { return Value("binary data"); }
  bool string(string_t& text) override { return Value("a string", &text); }
  bool start_object(std::size_t) override { return Value("an object"), ++depth_, true; }
  bool start_array(std::size_t) override { return Value("an array"), ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& key) override {
    if (depth_ == 1) {
      typeValueNext_ = IsTypeKey(key);
      eventsValueNext_ = IsEventsKey(key);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    syntaxError = WithoutId(error.what());
    return false;
  }

 private:
  int depth_ = 0;                 // 0: the message itself, 1: the members of the message's object
  bool typeValueNext_ = false;    // the next value at depth 1 belongs to a "type" key
  bool eventsValueNext_ = false;  // the next value at depth 1 belongs to an "events" key

  // A whole number as the value of "events" sets the level; Value, which comes next, clears the flag.
  void Number(std::int64_t value) {
    if (depth_ == 1 && eventsValueNext_) events = EventsLevel(value);
  }

  // Judges a value by where it stands: the message must be an object and a type a string; null is allowed
  // in both places and changes nothing.
  bool Value(std::string_view kind, const std::string* text = nullptr) {
    if (depth_ == 1) eventsValueNext_ = false;
    if (depth_ == 0) {
      if (kind != "null" && kind != "an object")
        NoteTypeError("input message must be a JSON object, not " + std::string(kind));
    } else if (depth_ == 1 && std::exchange(typeValueNext_, false)) {
      if (text != nullptr) {
        type = *text;
      } else if (kind != "null") {
        NoteTypeError("\"type\" must be a string, not " + std::string(kind));
      }
    }
    return true;
  }

  void NoteTypeError(std::string text) {
    if (typeError.empty()) typeError = std::move(text);
  }

  // The decoder's messages start with an internal id such as "[json.exception.parse_error.101] ".
  static std::string WithoutId(std::string_view text) {
    if (text.starts_with('[')) {
      const auto end = text.find("] ");
      if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
  }
};

bool IsBlank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

std::string EncodeMessage(const model::CardReaders& message) { return webserver::EncodeJson(message) + "\n"; }

std::string EncodeMessage(const model::CardData& message) { return webserver::EncodeJson(message) + "\n"; }

std::string EncodeRemovedMessage() { return "{\"type\":\"removed\"}\n"; }

std::string EncodeErrorMessage(std::string_view deviceError) {
  return "{\"type\":\"error\",\"data\":" + webserver::EncodeJson(deviceError) + "}\n";
}

api::Status DecodeInputMessage(std::string_view text, model::InputMessage& record) {
  if (IsBlank(text)) return api::Fail("unexpected end of input");
  InputMessageReader reader;
  bool parsed = false;
  try {
    // Not strict: only the first JSON value of the message is read, whatever follows it.
    parsed = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, false);
  } catch (const std::exception& error) {
    return api::Fail(error.what());
  }
  if (!parsed) return api::Fail(reader.syntaxError.empty() ? "malformed JSON" : reader.syntaxError);
  if (!reader.typeError.empty()) return api::Fail(reader.typeError);
  if (reader.type) record.type = *reader.type;
  if (reader.events) record.events = *reader.events;
  return {};
}

}  // namespace extension::websocket
