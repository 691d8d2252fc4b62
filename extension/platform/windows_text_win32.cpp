/*
 * Converts text between UTF-8 and the UTF-16 of the wide Windows calls, and fetches the system's
 * error messages. Both message functions start from SystemText and end in Narrow, differing in the
 * full stop and in what they give for an unknown code. Each conversion calls the API twice, to
 * measure and then to fill.
 */
#include "extension/platform/windows_text.h"

#include <windows.h>

#include <climits>

namespace extension::platform {
namespace {

int ApiLength(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

// The system's text for a code without the line break (and any spaces) it ends in; empty when it has none.
std::wstring SystemText(unsigned long code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the call stores a pointer to its own allocation in buffer, hence the cast
  // and the LocalFree below. No arguments are passed, so inserts such as %1 must stay as they are.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::wstring text = length && buffer ? std::wstring(buffer, length) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  return text;
}

}  // namespace

std::wstring Widen(std::string_view text) {
  // The API treats a length of zero as an error.
  if (text.empty()) return {};
  const int length = ApiLength(text.size());
  // The length is explicit, so no terminator is counted: the two bytes of "é" give a size of 1.
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), size);
  return wide;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = ApiLength(text.size());
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string narrow(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, narrow.data(), size, nullptr, nullptr);
  return narrow;
}

std::string SystemMessage(unsigned long code) {
  std::wstring text = SystemText(code);
  // "Access is denied." becomes "Access is denied".
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L'.' || text.back() == L' '))
    text.pop_back();
  return Narrow(text);
}

std::string SystemSentence(unsigned long code) {
  const std::wstring text = SystemText(code);
  return text.empty() ? std::string(UNKNOWN_SYSTEM_ERROR) : Narrow(text);
}

}  // namespace extension::platform
