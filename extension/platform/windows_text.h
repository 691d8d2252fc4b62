#pragma once

// Text as Windows' wide-character calls take and give it. Windows only.
#include <string>
#include <string_view>

namespace extension::platform {

// UTF-8 to UTF-16 and back; text that does not convert gives an empty string. A text longer than the API's
// int count is cut: these texts are names and messages, never data.
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);

// The system's text for a Win32 error code, without the line break and full stop it ends in; empty when
// the system has none.
std::string SystemMessage(unsigned long code);

// The system's text for a Win32 or smart-card result code as the sentence it is, full stop kept (the way
// pcsc-lite words its messages on the other platforms); UNKNOWN_SYSTEM_ERROR when the system has none.
std::string SystemSentence(unsigned long code);
inline constexpr std::string_view UNKNOWN_SYSTEM_ERROR = "Unknown error.";

}  // namespace extension::platform
