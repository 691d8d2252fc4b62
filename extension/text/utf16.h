#pragma once

#include <string>
#include <string_view>

namespace extension::text {

// UTF-8, the agent's text, to UTF-16, the text of Windows' wide-character calls and of the wide PC/SC
// calls, and back. Anything that is not valid in the one becomes U+FFFD in the other rather than being
// dropped or passed on broken.
std::u16string Utf16FromUtf8(std::string_view text);
std::string Utf8FromUtf16(std::u16string_view text);

#ifdef _WIN32
// The same for the Win32 calls' wchar_t, which is a UTF-16 unit on Windows.
static_assert(sizeof(wchar_t) == sizeof(char16_t));
inline std::wstring Widen(std::string_view text) {
  const std::u16string wide = Utf16FromUtf8(text);
  return std::wstring(wide.begin(), wide.end());
}
inline std::string Narrow(std::wstring_view text) {
  return Utf8FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}
#endif

}  // namespace extension::text
