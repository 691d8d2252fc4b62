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
using model::config::DeviceConfig;
using model::config::LogConfig;
using model::config::ServerConfig;
using Json = nlohmann::json;

// Where a decoded value goes.
using Slot = std::variant<std::int32_t*, bool*, std::string*, ServerConfig*, DeviceConfig*, LogConfig*, Config*>;

// A field of a record: its JSON key and where its value goes.
struct Member {
  std::string_view key;
  Slot slot;
};

std::array<Member, 3> members(Config& c) { return {{{"server", &c.Server}, {"device", &c.Device}, {"log", &c.Log}}}; }

std::array<Member, 7> members(ServerConfig& c) {
  return {{{"server_port", &c.Port},
           {"use_ssl", &c.UseSSL},
           {"cert_file_path", &c.CertFilePath},
           {"key_file_path", &c.KeyFilePath},
           {"use_ws", &c.UseWs},
           {"allowed_hosts", &c.AllowedHosts},
           {"listen_address", &c.ListenAddress}}};
}

std::array<Member, 1> members(DeviceConfig& c) { return {{{"serial_port", &c.SerialPort}}}; }

std::array<Member, 5> members(LogConfig& c) {
  return {{{"write_to_file", &c.WriteToFile},
           {"log_file_path", &c.LogFilePath},
           {"max_size", &c.MaxSize},
           {"max_backups", &c.MaxBackups},
           {"max_age", &c.MaxAge}}};
}

// A message quotes at most this much of an offending number: a file may hold a million digits.
constexpr std::size_t QUOTED_NUMBER_LIMIT = 100;

std::string shortened(const std::string& token) {
  if (token.size() <= QUOTED_NUMBER_LIMIT) return token;
  return fmt::format("{}... ({} characters)", token.substr(0, QUOTED_NUMBER_LIMIT), token.size());
}

// Record types have members; a Slot of any other type holds a plain value.
template <class T>
concept Record = requires(T& record) {
  members(record);
};

std::string_view typeName(std::int32_t*) { return "int32"; }
std::string_view typeName(bool*) { return "bool"; }
std::string_view typeName(std::string*) { return "string"; }
std::string_view typeName(ServerConfig*) { return "ServerConfig"; }
std::string_view typeName(DeviceConfig*) { return "DeviceConfig"; }
std::string_view typeName(LogConfig*) { return "LogConfig"; }
std::string_view typeName(Config*) { return "Config"; }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member a key names: the exact key first, otherwise one that differs only in the case of ASCII letters.
std::optional<Member> findMember(const Slot& record, std::string_view key) {
  return std::visit(
      [key]<class T>(T* target) -> std::optional<Member> {
        if constexpr (Record<T>) {
          const auto all = members(*target);
          for (const Member& member : all) {
            if (member.key == key) return member;
          }
          for (const Member& member : all) {
            if (equalsIgnoringAsciiCase(member.key, key)) return member;
          }
        }
        return std::nullopt;
      },
      record);
}

bool isRecord(const Slot& slot) {
  return std::visit([]<class T>(T*) { return Record<T>; }, slot);
}

// Parser events into a Config. A value of the wrong type is remembered as the first error and skipped, and
// decoding goes on, so a later syntax error still wins; null leaves a field as it is.
class ConfigDecoder final : public nlohmann::json_sax<Json> {
 public:
  explicit ConfigDecoder(Config& config) : pending_(Target{&config, ""}) {}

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

  bool start_object(std::size_t) override {
    const auto target = take();
    if (target && isRecord(target->slot)) {
      frames_.push_back(target);
      return true;
    }
    if (target) typeError(*target, "object");
    frames_.push_back(std::nullopt);
    return true;
  }

  bool key(string_t& name) override {
    const auto& record = frames_.back();
    const auto member = record ? findMember(record->slot, name) : std::nullopt;
    if (!member) {
      pending_.reset();
      return true;
    }
    const std::string key(member->key);
    pending_ = Target{member->slot, record->path.empty() ? key : record->path + "." + key};
    return true;
  }

  bool end_object() override {
    frames_.pop_back();
    return true;
  }

  // No field of the configuration is an array: the whole array is skipped.
  bool start_array(std::size_t) override {
    if (const auto target = take()) typeError(*target, "array");
    frames_.push_back(std::nullopt);
    return true;
  }

  bool end_array() override {
    frames_.pop_back();
    return true;
  }

  // The syntax was checked before; the library refuses only a number beyond the range of a double.
  bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& failure) override {
    if (failure.id != 406) {
      if (!error_) error_ = failure.what();
    } else if (pending_) {
      number(token, std::nullopt);
    } else if (!error_) {
      error_ = fmt::format("json: number {} out of range", shortened(token));
    }
    return false;
  }

 private:
  // The field the next value goes to, with its path of JSON keys for messages.
  struct Target {
    Slot slot;
    std::string path;
  };

  // The open objects and arrays, innermost last: the record an object fills, or nothing when its content is skipped.
  std::vector<std::optional<Target>> frames_;
  // The field named by the last key (or the whole configuration at the top); empty when the value is ignored.
  std::optional<Target> pending_;
  std::optional<std::string> error_;

  std::optional<Target> take() { return std::exchange(pending_, std::nullopt); }

  template <class T>
  bool store(T value, std::string_view kind) {
    const auto target = take();
    if (!target) return true;
    auto* const field = std::get_if<T*>(&target->slot);
    if (field == nullptr) {
      typeError(*target, kind);
      return true;
    }
    **field = std::move(value);
    return true;
  }

  // An int32 field takes only an integer in range; the standard decoder names the number in that error.
  bool number(const std::string& text, std::optional<std::int64_t> value) {
    const auto target = take();
    if (!target) return true;
    auto* const field = std::get_if<std::int32_t*>(&target->slot);
    if (field == nullptr) {
      typeError(*target, "number");
    } else if (value && *value >= INT32_MIN && *value <= INT32_MAX) {
      **field = static_cast<std::int32_t>(*value);
    } else {
      typeError(*target, "number " + shortened(text));
    }
    return true;
  }

  void typeError(const Target& target, std::string_view value) {
    if (error_) return;
    const std::string_view type = std::visit([](auto* field) { return typeName(field); }, target.slot);
    error_ = target.path.empty()
                 ? fmt::format("json: cannot unmarshal {} into config value of type {}", value, type)
                 : fmt::format("json: cannot unmarshal {} into config field {} of type {}", value, target.path, type);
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
