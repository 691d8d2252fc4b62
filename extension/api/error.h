#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace extension::api {

// The code set a failure's code belongs to.
enum class ErrorCategory {
  AGENT,   // the agent's own failure (bad input, a wrong answer, ...): told apart by its text only, value 0
  PCSC,    // a PC/SC call's result code, the 32-bit pattern (0x8010000C, ...)
  SYSTEM,  // a system call's errno; on Windows also GetLastError's code where the call sets that
};

// The code of the call that failed, kept as a value where the call failed so that no caller ever reads one
// back from a text.
struct ErrorCode {
  ErrorCategory category = ErrorCategory::AGENT;
  std::uint32_t value = 0;
  bool operator==(const ErrorCode&) const = default;
};

// A failure as a value. The text may reach the browser page unchanged, so it is written for people.
struct Error {
  std::string text;
  ErrorCode code{};
  // The card reader is empty: nothing to read, which is no fault of the device. A page that is told events
  // apart shows a removed card rather than an error; the text stays the one every page has always been given.
  bool noCard = false;

  // The system call's code, for callers that word its reason themselves; 0 for every other failure.
  [[nodiscard]] int SystemCode() const {
    return code.category == ErrorCategory::SYSTEM ? static_cast<int>(code.value) : 0;
  }
  bool operator==(const Error&) const = default;
};

// A failure of a system call: `code` is its errno (or GetLastError's code).
inline Error SystemCallError(std::string text, int code) {
  return Error{.text = std::move(text), .code = {ErrorCategory::SYSTEM, static_cast<std::uint32_t>(code)}};
}

template <class T>
using Result = std::expected<T, Error>;

// Success of an operation that gives nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

}  // namespace extension::api
