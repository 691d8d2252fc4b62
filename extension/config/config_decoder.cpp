#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "extension/config/config_reader.h"
#include "extension/config/json_value.h"
#include "extension/text/ascii.h"

namespace extension::config {
namespace {

using model::config::Config;
using Json = nlohmann::json;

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

constexpr std::array<Setting, 13> SETTINGS{{
    {"server", "server_port", [](Config& c) -> Slot { return &c.Server.Port; }},
    {"server", "use_ssl", [](Config& c) -> Slot { return &c.Server.UseSSL; }},
    {"server", "cert_file_path", [](Config& c) -> Slot { return &c.Server.CertFilePath; }},
    {"server", "key_file_path", [](Config& c) -> Slot { return &c.Server.KeyFilePath; }},
    {"server", "use_ws", [](Config& c) -> Slot { return &c.Server.UseWs; }},
    {"server", "allowed_hosts", [](Config& c) -> Slot { return &c.Server.AllowedHosts; }},
    {"server", "listen_address", [](Config& c) -> Slot { return &c.Server.ListenAddress; }},
    {"device", "serial_port", [](Config& c) -> Slot { return &c.Device.SerialPort; }},
    {"log", "write_to_file", [](Config& c) -> Slot { return &c.Log.WriteToFile; }},
    {"log", "log_file_path", [](Config& c) -> Slot { return &c.Log.LogFilePath; }},
    {"log", "max_size", [](Config& c) -> Slot { return &c.Log.MaxSize; }},
    {"log", "max_backups", [](Config& c) -> Slot { return &c.Log.MaxBackups; }},
    {"log", "max_age", [](Config& c) -> Slot { return &c.Log.MaxAge; }},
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

// Parser events into a Config. Where a value lands follows from the keys of the open objects: none for the whole
// configuration, one for a section, two for a setting. A value of the wrong type is remembered as the first
// error and skipped, and decoding goes on, so a later syntax error still wins; null leaves a field as it is.
class ConfigDecoder final : public nlohmann::json_sax<Json> {
 public:
  explicit ConfigDecoder(Config& config) : config_(config) {}

  // The first error met, if any.
  const std::optional<std::string>& Error() const { return error_; }

  bool null() override { return true; }
  bool boolean(bool value) override { return Store(value, "bool"); }
  bool string(string_t& value) override { return Store(std::move(value), "string"); }
  bool number_integer(number_integer_t value) override { return Number(std::to_string(value), value); }
  bool number_unsigned(number_unsigned_t value) override {
    return Number(std::to_string(value),
                  value <= INT32_MAX ? std::optional(static_cast<std::int64_t>(value)) : std::nullopt);
  }
  bool number_float(number_float_t, const string_t& text) override { return Number(text, std::nullopt); }
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override {
    if (IsSetting()) TypeError("object");
    keys_.emplace_back();
    return true;
  }

  bool key(string_t& name) override {
    std::optional<std::string_view> known;
    if (keys_.size() == 1) {
      known = TableKey(SECTIONS, name, [](const Section&) { return true; });
    } else if (keys_.size() == 2 && keys_[0]) {
      known = TableKey(SETTINGS, name, [&](const Setting& s) { return s.section == *keys_[0]; });
    }
    keys_.back() = known;
    return true;
  }

  bool end_object() override {
    keys_.pop_back();
    return true;
  }

  // No setting is an array: the whole array is skipped.
  bool start_array(std::size_t) override {
    if (IsRead()) TypeError("array");
    keys_.emplace_back();
    return true;
  }

  bool end_array() override {
    keys_.pop_back();
    return true;
  }

  // The syntax was checked before; the library refuses only a number beyond the range of a double.
  bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& failure) override {
    if (failure.id != 406) {
      if (!error_) error_ = failure.what();
    } else if (IsRead()) {
      Number(token, std::nullopt);
    } else if (!error_) {
      error_ = fmt::format("json: number {} out of range", Shortened(token));
    }
    return false;
  }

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
  bool Store(T value, std::string_view kind) {
    if (T* const field = SettingField<T>()) {
      *field = std::move(value);
    } else if (IsRead()) {
      TypeError(kind);
    }
    return true;
  }

  // An int32 setting takes only an integer in range; the error for any other number quotes it, so that the user
  // sees which value is wrong.
  bool Number(const std::string& text, std::optional<std::int64_t> value) {
    if (!IsRead()) return true;
    std::int32_t* const field = SettingField<std::int32_t>();
    if (field == nullptr) {
      TypeError("number");
    } else if (value && *value >= INT32_MIN && *value <= INT32_MAX) {
      *field = static_cast<std::int32_t>(*value);
    } else {
      TypeError("number " + Shortened(text));
    }
    return true;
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

// The value is walked as a stream of parser events rather than a document tree, so that duplicate keys count
// in document order, later ones winning, and a number keeps the text the messages quote.
api::Result<Config> DecodeConfig(std::istream& input) {
  const auto text = ReadJsonValue(input);
  if (!text) return std::unexpected(text.error());
  Config config;
  ConfigDecoder decoder(config);
  try {
    // The text ends with the first value; whatever followed it in the file was never read.
    Json::sax_parse(*text, &decoder, Json::input_format_t::json, false);
  } catch (const Json::exception& failure) {
    return api::Fail(failure.what());
  }
  if (decoder.Error()) return api::Fail(*decoder.Error());
  return config;
}

}  // namespace extension::config
