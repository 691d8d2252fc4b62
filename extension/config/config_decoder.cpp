#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "extension/config/config_reader.h"
#include "extension/config/json_value.h"
#include "extension/text/ascii.h"

namespace extension::config {
namespace {

using model::config::Config;

// Where a setting's value goes.
using Slot = std::variant<std::int32_t*, bool*, std::string*>;

std::string_view TypeName(std::int32_t*) { return "int32"; }
std::string_view TypeName(bool*) { return "bool"; }
std::string_view TypeName(std::string*) { return "string"; }

struct Section {
  std::string_view key;
  std::string_view typeName;
};

constexpr std::array<Section, 3> SECTIONS{
    {{"server", "ServerConfig"}, {"device", "DeviceConfig"}, {"log", "LogConfig"}}};

struct Setting {
  std::string_view section;
  std::string_view key;
  Slot (*slot)(Config&);
};

constexpr std::array<Setting, 14> SETTINGS{{
    {"server", "server_port", [](Config& c) -> Slot { return &c.server.port; }},
    {"server", "use_ssl", [](Config& c) -> Slot { return &c.server.useSsl; }},
    {"server", "cert_file_path", [](Config& c) -> Slot { return &c.server.certFilePath; }},
    {"server", "key_file_path", [](Config& c) -> Slot { return &c.server.keyFilePath; }},
    {"server", "use_ws", [](Config& c) -> Slot { return &c.server.useWs; }},
    {"server", "allowed_hosts", [](Config& c) -> Slot { return &c.server.allowedHosts; }},
    {"server", "listen_address", [](Config& c) -> Slot { return &c.server.listenAddress; }},
    {"device", "serial_port", [](Config& c) -> Slot { return &c.device.serialPort; }},
    {"device", "card_reader", [](Config& c) -> Slot { return &c.device.cardReader; }},
    {"log", "write_to_file", [](Config& c) -> Slot { return &c.log.writeToFile; }},
    {"log", "log_file_path", [](Config& c) -> Slot { return &c.log.logFilePath; }},
    {"log", "max_size", [](Config& c) -> Slot { return &c.log.maxSize; }},
    {"log", "max_backups", [](Config& c) -> Slot { return &c.log.maxBackups; }},
    {"log", "max_age", [](Config& c) -> Slot { return &c.log.maxAge; }},
}};

// The table's own spelling of a key: the exact key first, otherwise one that differs only in the case of ASCII
// letters; nothing when it names no entry of `table` that `belongs` admits.
template <class Table, class Belongs>
std::optional<std::string_view> TableKey(const Table& table, std::string_view key, Belongs belongs) {
  for (const bool exact : {true, false}) {
    for (const auto& entry : table) {
      if (belongs(entry) && (exact ? entry.key == key : text::EqualsIgnoringAsciiCase(entry.key, key)))
        return entry.key;
    }
  }
  return std::nullopt;
}

const Section& SectionOf(std::string_view key) { return *std::ranges::find(SECTIONS, key, &Section::key); }

const Setting& SettingNamed(std::string_view section, std::string_view key) {
  return *std::ranges::find_if(SETTINGS, [&](const Setting& s) { return s.section == section && s.key == key; });
}

// A message quotes at most this much of an offending number: a file may hold a million digits.
constexpr std::size_t QUOTED_NUMBER_LIMIT = 100;

std::string Shortened(const std::string& token) {
  if (token.size() <= QUOTED_NUMBER_LIMIT) return token;
  return fmt::format("{}... ({} characters)", token.substr(0, QUOTED_NUMBER_LIMIT), token.size());
}

// The int32 an integer written without fraction or exponent stands for, if it fits; the text is checked JSON.
std::optional<std::int32_t> Int32Value(std::string_view text) {
  std::int32_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, failure] = std::from_chars(text.data(), end, value);
  if (failure != std::errc() || stop != end) return std::nullopt;
  return value;
}

// A number no double can hold (1e999) is refused wherever it stands; one too small for a double (1e-999) is
// merely zero. strtod tells the two apart, where from_chars reports both as out of range.
bool BeyondDouble(const std::string& text) { return std::isinf(std::strtod(text.c_str(), nullptr)); }

// Reader events into a Config. Where a value lands follows from the keys of the open objects: none for the whole
// configuration, one for a section, two for a setting. A value of the wrong type is remembered as the first
// error and skipped, and decoding goes on, so that a later syntax error still wins; null leaves a field as it is.
class ConfigDecoder final : public JsonEvents {
 public:
  explicit ConfigDecoder(Config& config) : config_(config) {}

  // The first error met, if any.
  const std::optional<std::string>& Error() const { return error_; }

  void Null() override {}
  void Bool(bool value) override { Store(value, "bool"); }
  void String(std::string value) override { Store(std::move(value), "string"); }

  // An int32 setting takes only an integer in range; the error for any other number quotes it, so that the user
  // sees which value is wrong.
  void Number(const std::string& text) override {
    if (!IsRead()) {
      if (!error_ && BeyondDouble(text)) error_ = fmt::format("json: number {} out of range", Shortened(text));
      return;
    }
    std::int32_t* const field = SettingField<std::int32_t>();
    if (field == nullptr) {
      TypeError("number");
    } else if (const auto value = Int32Value(text)) {
      *field = *value;
    } else {
      TypeError("number " + Shortened(text));
    }
  }

  void BeginObject() override {
    if (IsSetting()) TypeError("object");
    keys_.emplace_back();
  }

  void Key(std::string name) override {
    std::optional<std::string_view> known;
    if (keys_.size() == 1) {
      known = TableKey(SECTIONS, name, [](const Section&) { return true; });
    } else if (keys_.size() == 2 && keys_[0]) {
      known = TableKey(SETTINGS, name, [&](const Setting& s) { return s.section == *keys_[0]; });
    }
    keys_.back() = known;
  }

  void EndObject() override { keys_.pop_back(); }

  // No setting is an array: the whole array is skipped.
  void BeginArray() override {
    if (IsRead()) TypeError("array");
    keys_.emplace_back();
  }

  void EndArray() override { keys_.pop_back(); }

 private:
  Config& config_;
  // The table's key of the current member of each open object, outermost first; nothing for a member the
  // configuration does not know and for an array, whose content is never read.
  std::vector<std::optional<std::string_view>> keys_;
  std::optional<std::string> error_;

  // Whether the next value is read at all: the whole configuration, or under known keys only.
  bool IsRead() const {
    return keys_.size() <= 2 && std::ranges::all_of(keys_, [](const auto& key) { return key.has_value(); });
  }
  bool IsSetting() const { return keys_.size() == 2 && IsRead(); }

  // The setting the next value goes to when it holds a T, otherwise null.
  template <class T>
  T* SettingField() const {
    if (!IsSetting()) return nullptr;
    const Slot slot = SettingNamed(*keys_[0], *keys_[1]).slot(config_);
    T* const* typed = std::get_if<T*>(&slot);
    return typed == nullptr ? nullptr : *typed;
  }

  template <class T>
  void Store(T value, std::string_view kind) {
    if (T* const field = SettingField<T>()) {
      *field = std::move(value);
    } else if (IsRead()) {
      TypeError(kind);
    }
  }

  // For a value that is read but has the wrong type.
  void TypeError(std::string_view value) {
    if (error_) return;
    if (keys_.empty()) {
      error_ = fmt::format("json: cannot unmarshal {} into config value of type Config", value);
    } else if (keys_.size() == 1) {
      error_ = fmt::format("json: cannot unmarshal {} into config field {} of type {}", value, *keys_[0],
                           SectionOf(*keys_[0]).typeName);
    } else {
      const Slot slot = SettingNamed(*keys_[0], *keys_[1]).slot(config_);
      error_ = fmt::format("json: cannot unmarshal {} into config field {}.{} of type {}", value, *keys_[0], *keys_[1],
                           std::visit([](auto* field) { return TypeName(field); }, slot));
    }
  }
};

}  // namespace

// The value is decoded as it is read, event by event, so that duplicate keys count in document order, later
// ones winning, and a number keeps the text the messages quote.
api::Result<Config> DecodeConfig(std::istream& input) {
  Config config;
  ConfigDecoder decoder(config);
  // A syntax error anywhere beats a type error met before it; whatever followed the first value in the file was
  // never read.
  if (const auto read = ReadJsonValue(input, decoder); !read) return std::unexpected(read.error());
  if (decoder.Error()) return api::Fail(*decoder.Error());
  return config;
}

}  // namespace extension::config
