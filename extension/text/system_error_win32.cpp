#include <windows.h>

#include "extension/text/system_error.h"
#include "extension/text/utf16.h"

namespace extension::text {
namespace {

// The system's text for a code without the line break (and any spaces) it ends in; empty when it has none.
std::wstring SystemText(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::wstring text = length && buffer ? std::wstring(buffer, length) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  return text;
}

}  // namespace

std::string SystemMessage(unsigned long code) {
  std::wstring text = SystemText(code);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L'.' || text.back() == L' '))
    text.pop_back();
  return Narrow(text);
}

std::string SystemSentence(unsigned long code) {
  const std::wstring text = SystemText(code);
  return text.empty() ? std::string(UNKNOWN_SYSTEM_ERROR) : Narrow(text);
}

}  // namespace extension::text
