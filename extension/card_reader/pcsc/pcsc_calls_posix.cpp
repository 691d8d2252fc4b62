// The pcsc-lite client library bound to the PC/SC service's table of calls.
#include <PCSC/winscard.h>

#include <mutex>
#include <vector>

#include "extension/card_reader/pcsc/call_service.h"

namespace extension::card_reader::pcsc {
namespace {

using PcscLiteCalls = Calls<char>;
using Handle = PcscLiteCalls::Handle;

static_assert(sizeof(SCARDCONTEXT) <= sizeof(Handle));
static_assert(sizeof(SCARDHANDLE) <= sizeof(Handle));
static_assert(SCARD_SCOPE_SYSTEM == scard::SCOPE_SYSTEM && SCARD_SHARE_SHARED == scard::SHARE_SHARED);
static_assert(SCARD_PROTOCOL_T0 == scard::PROTOCOL_T0 && SCARD_PROTOCOL_T1 == scard::PROTOCOL_T1);
static_assert(SCARD_LEAVE_CARD == scard::LEAVE_CARD && MAX_BUFFER_SIZE_EXTENDED == scard::RECEIVE_BUFFER_SIZE);
static_assert(static_cast<std::int32_t>(SCARD_E_INSUFFICIENT_BUFFER) == scard::E_INSUFFICIENT_BUFFER);

// pcsc-lite's codes are C longs holding the 32-bit pattern.
PcscLiteCalls::Code CodeOf(LONG rv) { return static_cast<PcscLiteCalls::Code>(rv); }

// pcsc-lite's client refreshes one table of reader states per process on every list and status-change call,
// whatever the context, with no lock of its own across contexts: a card read and /status list on two.
std::mutex& ReaderTableMutex() {
  static std::mutex mutex;
  return mutex;
}

PcscLiteCalls SystemCalls() {
  return PcscLiteCalls{
      .asksListSizeFirst = false,
      .establishContext =
          [](std::uint32_t scope, Handle* context) {
            SCARDCONTEXT handle = 0;
            const LONG rv = SCardEstablishContext(scope, nullptr, nullptr, &handle);
            *context = static_cast<Handle>(handle);
            return CodeOf(rv);
          },
      .listReaders =
          [](Handle context, char* names, std::uint32_t* length) {
            std::lock_guard lock(ReaderTableMutex());
            DWORD size = *length;
            const LONG rv = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, names, &size);
            *length = static_cast<std::uint32_t>(size);
            return CodeOf(rv);
          },
      .connect =
          [](Handle context, const char* reader, std::uint32_t shareMode, std::uint32_t protocols, Handle* card,
             std::uint32_t* activeProtocol) {
            SCARDHANDLE handle = 0;
            DWORD protocol = 0;
            const LONG rv =
                SCardConnect(static_cast<SCARDCONTEXT>(context), reader, shareMode, protocols, &handle, &protocol);
            *card = static_cast<Handle>(handle);
            *activeProtocol = static_cast<std::uint32_t>(protocol);
            return CodeOf(rv);
          },
      .transmit =
          [](Handle card, std::uint32_t protocol, const std::uint8_t* command, std::uint32_t length,
             std::uint8_t* answer, std::uint32_t* answerLength) {
            const SCARD_IO_REQUEST* header = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
            DWORD size = *answerLength;
            const LONG rv =
                SCardTransmit(static_cast<SCARDHANDLE>(card), header, command, length, nullptr, answer, &size);
            *answerLength = static_cast<std::uint32_t>(size);
            return CodeOf(rv);
          },
      .disconnect =
          [](Handle card, std::uint32_t disposition) {
            return CodeOf(SCardDisconnect(static_cast<SCARDHANDLE>(card), disposition));
          },
      .getStatusChange =
          [](Handle context, std::uint32_t timeoutMs, PcscLiteCalls::ReaderState* states, std::uint32_t count) {
            std::vector<SCARD_READERSTATE> native(count);
            for (std::uint32_t i = 0; i < count; ++i) {
              native[i].szReader = states[i].reader;
              native[i].dwCurrentState = states[i].currentState;
            }
            const LONG rv = SCardGetStatusChange(static_cast<SCARDCONTEXT>(context), timeoutMs, native.data(), count);
            for (std::uint32_t i = 0; i < count; ++i) {
              states[i].eventState = static_cast<std::uint32_t>(native[i].dwEventState);
            }
            return CodeOf(rv);
          },
      .cancel = [](Handle context) { return CodeOf(SCardCancel(static_cast<SCARDCONTEXT>(context))); },
      .release = [](Handle context) { return CodeOf(SCardReleaseContext(static_cast<SCARDCONTEXT>(context))); },
  };
}

}  // namespace

std::string ResultMessage(std::uint32_t code) {
  // Older pcsc-lite builds hand out the message in one static buffer, so reading it is serialised here.
  static std::mutex stringifyMutex;
  std::lock_guard lock(stringifyMutex);
  return pcsc_stringify_error(static_cast<LONG>(code));
}

// One for the process, as pcsc-lite's client has one table of reader states for the process: every list and
// status-change wait takes its turn at it through this service.
std::shared_ptr<Service> MakeSystemService() {
  static const auto service = std::make_shared<CallService<char>>(SystemCalls());
  return service;
}

}  // namespace extension::card_reader::pcsc
