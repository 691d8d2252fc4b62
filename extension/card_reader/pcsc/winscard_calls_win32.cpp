// The Windows smart-card service (winscard.dll) bound to the PC/SC service's table of calls.
#include <windows.h>
#include <winscard.h>

#include <vector>

#include "extension/card_reader/pcsc/call_service.h"
#include "extension/text/system_error.h"

namespace extension::card_reader::pcsc {
namespace {

using WinScardCalls = Calls<char16_t>;
using Handle = WinScardCalls::Handle;

// The service hands reader names over as char16_t, the API takes WCHAR: the same 16-bit units on Windows.
static_assert(sizeof(WCHAR) == sizeof(char16_t));
// Only sizes are compared: handles and codes then pass between the two sets of types without
// losing bits.
static_assert(sizeof(SCARDCONTEXT) == sizeof(Handle));
static_assert(sizeof(SCARDHANDLE) == sizeof(Handle));
static_assert(sizeof(LONG) == sizeof(WinScardCalls::Code));

// Entries that return handles or numbers through pointers give the API locals of its own types and
// copy them out afterwards, because DWORD is unsigned long on Windows and a pointer to it does not
// convert to std::uint32_t*.
WinScardCalls SystemCalls() {
  return WinScardCalls{
      .asksListSizeFirst = true,
      .establishContext =
          [](std::uint32_t scope, Handle* context) {
            SCARDCONTEXT handle = 0;
            const LONG code = SCardEstablishContext(scope, nullptr, nullptr, &handle);
            *context = handle;
            return code;
          },
      .listReaders =
          [](Handle context, char16_t* names, std::uint32_t* length) {
            // Goes in as the room in names, counted in characters, and comes out as the length of
            // the list; a null names asks for the length alone.
            DWORD size = *length;
            const LONG code = SCardListReadersW(context, nullptr, reinterpret_cast<LPWSTR>(names), &size);
            *length = size;
            return code;
          },
      .connect =
          [](Handle context, const char16_t* reader, std::uint32_t shareMode, std::uint32_t protocols, Handle* card,
             std::uint32_t* activeProtocol) {
            SCARDHANDLE handle = 0;
            DWORD protocol = 0;
            const LONG code =
                SCardConnectW(context, reinterpret_cast<LPCWSTR>(reader), shareMode, protocols, &handle, &protocol);
            *card = handle;
            *activeProtocol = protocol;
            return code;
          },
      .transmit =
          [](Handle card, std::uint32_t protocol, const std::uint8_t* command, std::uint32_t length,
             std::uint8_t* answer, std::uint32_t* answerLength) {
            // Any protocol other than T0 is sent with the T1 header, so the caller must pass the
            // one the connect reported.
            const SCARD_IO_REQUEST* header = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
            // Room in answer on the way in, bytes received on the way out.
            DWORD size = *answerLength;
            const LONG code = SCardTransmit(card, header, command, length, nullptr, answer, &size);
            *answerLength = size;
            return code;
          },
      .disconnect = [](Handle card, std::uint32_t disposition) { return SCardDisconnect(card, disposition); },
      .getStatusChange =
          [](Handle context, std::uint32_t timeoutMs, WinScardCalls::ReaderState* states, std::uint32_t count) {
            // Value-initialised, so the fields not set below are zero. szReader borrows the
            // caller's strings, which must outlive the call.
            std::vector<SCARD_READERSTATEW> native(count);
            for (std::uint32_t i = 0; i < count; ++i) {
              native[i].szReader = reinterpret_cast<LPCWSTR>(states[i].reader);
              native[i].dwCurrentState = states[i].currentState;
            }
            const LONG code = SCardGetStatusChangeW(context, timeoutMs, native.data(), count);
            // Copied whatever the code, so the caller's event states are overwritten after a
            // failed call too; an entry the API left untouched reads 0.
            for (std::uint32_t i = 0; i < count; ++i) states[i].eventState = native[i].dwEventState;
            return code;
          },
      .cancel = [](Handle context) { return SCardCancel(context); },
      .release = [](Handle context) { return SCardReleaseContext(context); },
  };
}

}  // namespace

std::string ResultMessage(std::uint32_t code) { return text::SystemSentence(code); }

std::shared_ptr<Service> MakeSystemService() { return std::make_shared<CallService<char16_t>>(SystemCalls()); }

}  // namespace extension::card_reader::pcsc
