#pragma once

#include <cstddef>
#include <istream>
#include <string>

#include "extension/api/error.h"

namespace extension::config {

// Deepest nesting of objects and arrays accepted; a deeper file fails as a syntax error ("exceeded max depth"),
// so a hostile file cannot grow the stack of open containers without end.
inline constexpr std::size_t MAX_JSON_DEPTH = 10000;

// What ReadJsonValue finds, in document order, as it reads. A syntax error met later still fails the read, so
// what a handler made of the events counts only when the read succeeds.
class JsonEvents {
 public:
  virtual void BeginObject() = 0;
  // A member's name, decoded as String's value is.
  virtual void Key(std::string name) = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  // Escapes decoded; ill-formed UTF-8 bytes and unpaired surrogate escapes each become U+FFFD, so that such a
  // file still reads.
  virtual void String(std::string value) = 0;
  // The number as written (checked JSON syntax): how it is read, and how an error quotes it, is the handler's.
  virtual void Number(const std::string& text) = 0;
  virtual void Bool(bool value) = 0;
  virtual void Null() = 0;

 protected:
  ~JsonEvents() = default;
};

// Reads the first JSON value of `input` and nothing after it, except the one byte that tells where a value
// other than an object or array ends, giving its parts to `events` as they are read.
// Syntax errors are worded as config_reader.h lists them.
api::Status ReadJsonValue(std::istream& input, JsonEvents& events);

}  // namespace extension::config
