#pragma once

#include <expected>
#include <string>
#include <utility>

namespace extension::api {

// A failure as a value. The text may reach the browser page unchanged, so it is written for people.
struct Error {
  std::string text;
  // The errno (on Windows also GetLastError's code) of the system call that failed, for callers that word
  // its reason themselves; 0 for every other failure.
  int systemCode = 0;
  // The card reader is empty: nothing to read, which is no fault of the device. A page that is told events
  // apart shows a removed card rather than an error; the text stays the one every page has always been given.
  bool noCard = false;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Success of an operation that gives nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

}  // namespace extension::api
