// The Windows smart-card service (winscard.dll) bound to the portable WinSCard layer.
#include <windows.h>
#include <winscard.h>

#include <climits>

#include "extension/card_reader/pcsc/winscard_service.h"

namespace extension::card_reader::pcsc {
namespace {

// The layer hands reader names over as char16_t, the API takes WCHAR: the same 16-bit units on Windows.
static_assert(sizeof(WCHAR) == sizeof(char16_t));
// Handles and result codes cross between the API and the portable types by plain assignment, so
// equal widths keep a 64-bit handle or a 32-bit code from being cut short.
static_assert(sizeof(SCARDCONTEXT) == sizeof(WinScardCalls::Handle));
static_assert(sizeof(SCARDHANDLE) == sizeof(WinScardCalls::Handle));
static_assert(sizeof(LONG) == sizeof(WinScardCalls::Code));

// Each lambda captures nothing and makes exactly one API call. The designated initialisers have to
// stay in the order in which WinScardCalls declares its members, or this no longer compiles.
WinScardCalls SystemCalls() {
  return WinScardCalls{
      .establishContext =
          [](std::uint32_t scope, WinScardCalls::Handle* context) {
            SCARDCONTEXT handle = 0;
            const LONG code = SCardEstablishContext(scope, nullptr, nullptr, &handle);
            *context = handle;
            return code;
          },
      .listReaders =
          [](WinScardCalls::Handle context, char16_t* names, std::uint32_t* length) {
            // DWORD is unsigned long, a different type from std::uint32_t despite the equal width,
            // so the API gets a local and the count is copied in and out. It is copied back on
            // failure too.
            DWORD size = *length;
            const LONG code = SCardListReadersW(context, nullptr, reinterpret_cast<LPWSTR>(names), &size);
            *length = size;
            return code;
          },
      .connect =
          [](WinScardCalls::Handle context, const char16_t* reader, std::uint32_t shareMode, std::uint32_t protocols,
             WinScardCalls::Handle* card, std::uint32_t* activeProtocol) {
            SCARDHANDLE handle = 0;
            DWORD protocol = 0;
            const LONG code =
                SCardConnectW(context, reinterpret_cast<LPCWSTR>(reader), shareMode, protocols, &handle, &protocol);
            *card = handle;
            *activeProtocol = protocol;
            return code;
          },
      .transmit =
          [](WinScardCalls::Handle card, std::uint32_t protocol, const std::uint8_t* command, std::uint32_t length,
             std::uint8_t* answer, std::uint32_t* answerLength) {
            // The header must match the protocol the card was connected with. Every value other
            // than T0 selects the T1 header.
            const SCARD_IO_REQUEST* header = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
            DWORD size = *answerLength;
            const LONG code = SCardTransmit(card, header, command, length, nullptr, answer, &size);
            *answerLength = size;
            return code;
          },
      .disconnect = [](WinScardCalls::Handle card,
                       std::uint32_t disposition) { return SCardDisconnect(card, disposition); },
      .cancel = [](WinScardCalls::Handle context) { return SCardCancel(context); },
      .release = [](WinScardCalls::Handle context) { return SCardReleaseContext(context); },
  };
}

}  // namespace

std::string ResultMessage(std::uint32_t code) {
  // The smart-card codes' texts live in the system's message table, without a trailing line break.
  WCHAR* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores a pointer to memory it allocates,
  // hence the address of `buffer` cast to a string pointer. IGNORE_INSERTS leaves sequences such
  // as %1 alone, as no arguments are passed for them. The result counts characters without the NUL
  // and is 0 on failure.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  // The text is copied out before the system's buffer is freed below.
  std::u16string text = length && buffer ? std::u16string(reinterpret_cast<const char16_t*>(buffer), length) : u"";
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' ')) text.pop_back();
  // Covers both a code with no message and one whose text was nothing but trimmed characters.
  return text.empty() ? "Unknown error." : Utf8FromUtf16(text);
}

std::shared_ptr<Service> MakeSystemService() { return std::make_shared<WinScardService>(SystemCalls()); }

}  // namespace extension::card_reader::pcsc
