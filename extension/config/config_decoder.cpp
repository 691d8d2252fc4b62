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

namespace extension::config {
namespace {

using model::config::Config;
using Json = nlohmann::json;

// Where a field's value goes.
using Slot = std::variant<std::int32_t*, bool*, std::string*>;

struct Section {
  std::string_view key;
  std::string_view typeName;
};

constexpr std::array<Section, 3> SECTIONS{{{"server", "ServerConfig"}, {"device", "DeviceConfig"}, {"log", "LogConfig"}}};

struct Field {
  std::size_t section;  // index into SECTIONS
  std::string_view key;
  Slot (*slot)(Config&);
};

// Every setting of the file.
constexpr std::array<Field, 13> FIELDS{{
    {0, "server_port", [](Config& c) -> Slot { return &c.Server.Port; }},
    {0, "use_ssl", [](Config& c) -> Slot { return &c.Server.UseSSL; }},
    {0, "cert_file_path", [](Config& c) -> Slot { return &c.Server.CertFilePath; }},
    {0, "key_file_path", [](Config& c) -> Slot { return &c.Server.KeyFilePath; }},
    {0, "use_ws", [](Config& c) -> Slot { return &c.Server.UseWs; }},
    {0, "allowed_hosts", [](Config& c) -> Slot { return &c.Server.AllowedHosts; }},
    {0, "listen_address", [](Config& c) -> Slot { return &c.Server.ListenAddress; }},
    {1, "serial_port", [](Config& c) -> Slot { return &c.Device.SerialPort; }},
    {2, "write_to_file", [](Config& c) -> Slot { return &c.Log.WriteToFile; }},
    {2, "log_file_path", [](Config& c) -> Slot { return &c.Log.LogFilePath; }},
    {2, "max_size", [](Config& c) -> Slot { return &c.Log.MaxSize; }},
    {2, "max_backups", [](Config& c) -> Slot { return &c.Log.MaxBackups; }},
    {2, "max_age", [](Config& c) -> Slot { return &c.Log.MaxAge; }},
}};

std::string_view typeName(std::int32_t*) { return "int32"; }
std::string_view typeName(bool*) { return "bool"; }
std::string_view typeName(std::string*) { return "string"; }

// A message quotes at most this much of an offending number: a file may hold a million digits.
constexpr std::size_t QUOTED_NUMBER_LIMIT = 100;

std::string shortened(const std::string& token) {
  if (token.size() <= QUOTED_NUMBER_LIMIT) return token;
  return fmt::format("{}... ({} characters)", token.substr(0, QUOTED_NUMBER_LIMIT), token.size());
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

// The index of the entry a key names among those `accepts`: the exact key first, otherwise one that differs
// only in the case of ASCII letters.
template <class Table, class Accepts>
std::optional<std::size_t> find(const Table& table, std::string_view key, Accepts accepts) {
  for (const auto exact : {true, false}) {
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (!accepts(table[i])) continue;
      if (exact ? table[i].key == key : equalsIgnoringAsciiCase(table[i].key, key)) return i;
    }
  }
  return std::nullopt;
}

// What the next value fills.
struct Target {
  enum class Kind { Ignored, Whole, Section, Field } kind = Kind::Ignored;
  std::size_t index = 0;  // into SECTIONS or FIELDS
};

// Parser events into a Config. A value of the wrong type is remembered as the first error and skipped, and
// decoding goes on, so a later syntax error still wins; null leaves a field as it is.
class ConfigDecoder final : public nlohmann::json_sax<Json> {
 public:
  explicit ConfigDecoder(Config& config) : config_(config) {}

  // The first error met, if any.
  const std::optional<std::string>& Error() const { return error_; }

  bool null() override {
    take();
    return true;
  }
  bool boolean(bool value) override { return store(value, "bool"); }
  bool string(string_t& value) override { return store(std::move(value), "string"); }
  bool number_integer(number_integer_t value) override { return number(std::to_string(value), value); }
  bool number_unsigned(number_unsigned_t value) override {
    return number(std::to_string(value),
                  value <= INT32_MAX ? std::optional(static_cast<std::int64_t>(value)) : std::nullopt);
  }
  bool number_float(number_float_t, const string_t& text) override { return number(text, std::nullopt); }
  bool binary(binary_t&) override { return true; }

  // An object opens the whole configuration or a section; any other is skipped.
  bool start_object(std::size_t) override {
    const Target target = take();
    if (target.kind == Target::Kind::Field) typeError(target, "object");
    open_.push_back(target.kind == Target::Kind::Field ? Target{} : target);
    return true;
  }

  bool key(string_t& name) override {
    pending_ = {};
    const Target& object = open_.back();
    if (object.kind == Target::Kind::Whole) {
      const auto section = find(SECTIONS, name, [](const Section&) { return true; });
      if (section) pending_ = {Target::Kind::Section, *section};
    } else if (object.kind == Target::Kind::Section) {
      const auto field = find(FIELDS, name, [&](const Field& f) { return f.section == object.index; });
      if (field) pending_ = {Target::Kind::Field, *field};
    }
    return true;
  }

  bool end_object() override {
    open_.pop_back();
    return true;
  }

  // No setting is an array: the whole array is skipped.
  bool start_array(std::size_t) override {
    if (const Target target = take(); target.kind != Target::Kind::Ignored) typeError(target, "array");
    open_.push_back({});
    return true;
  }

  bool end_array() override {
    open_.pop_back();
    return true;
  }

  // The syntax was checked before; the library refuses only a number beyond the range of a double.
  bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& failure) override {
    if (failure.id != 406) {
      if (!error_) error_ = failure.what();
    } else if (pending_.kind != Target::Kind::Ignored) {
      number(token, std::nullopt);
    } else if (!error_) {
      error_ = fmt::format("json: number {} out of range", shortened(token));
    }
    return false;
  }

 private:
  Config& config_;
  // The open objects and arrays, innermost last, each with what it fills; Ignored when its content is skipped.
  std::vector<Target> open_;
  // What the last key named (the whole configuration before the first value); Ignored for unknown keys.
  Target pending_{Target::Kind::Whole};
  std::optional<std::string> error_;

  Target take() { return std::exchange(pending_, Target{}); }

  Slot slot(const Target& target) const { return FIELDS[target.index].slot(config_); }

  // The field a target names when it holds a T, otherwise null.
  template <class T>
  T* fieldOf(const Target& target) const {
    if (target.kind != Target::Kind::Field) return nullptr;
    const Slot field = slot(target);
    T* const* typed = std::get_if<T*>(&field);
    return typed == nullptr ? nullptr : *typed;
  }

  template <class T>
  bool store(T value, std::string_view kind) {
    const Target target = take();
    if (target.kind == Target::Kind::Ignored) return true;
    if (T* const field = fieldOf<T>(target)) {
      *field = std::move(value);
    } else {
      typeError(target, kind);
    }
    return true;
  }

  // An int32 field takes only an integer in range; the standard decoder names the number in that error.
  bool number(const std::string& text, std::optional<std::int64_t> value) {
    const Target target = take();
    if (target.kind == Target::Kind::Ignored) return true;
    std::int32_t* const field = fieldOf<std::int32_t>(target);
    if (field == nullptr) {
      typeError(target, "number");
    } else if (value && *value >= INT32_MIN && *value <= INT32_MAX) {
      *field = static_cast<std::int32_t>(*value);
    } else {
      typeError(target, "number " + shortened(text));
    }
    return true;
  }

  void typeError(const Target& target, std::string_view value) {
    if (error_) return;
    if (target.kind == Target::Kind::Whole) {
      error_ = fmt::format("json: cannot unmarshal {} into config value of type Config", value);
      return;
    }
    std::string path;
    std::string_view type;
    if (target.kind == Target::Kind::Section) {
      path = SECTIONS[target.index].key;
      type = SECTIONS[target.index].typeName;
    } else {
      const Field& field = FIELDS[target.index];
      path = fmt::format("{}.{}", SECTIONS[field.section].key, field.key);
      type = std::visit([](auto* field) { return typeName(field); }, slot(target));
    }
    error_ = fmt::format("json: cannot unmarshal {} into config field {} of type {}", value, path, type);
  }
};

}  // namespace

// The value is walked as a stream of parser events rather than a document tree, so that duplicate keys count
// in document order, later ones winning.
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
