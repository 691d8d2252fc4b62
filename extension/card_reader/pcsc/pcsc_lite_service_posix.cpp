#include "extension/card_reader/pcsc/pcsc_lite_service.h"

#include <PCSC/winscard.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "extension/card_reader/pcsc/multi_string.h"

namespace extension::card_reader::pcsc {
namespace {

// Handles are cast to the opaque types and back, so a library type that is wider must stop the
// build rather than lose its high bits.
static_assert(sizeof(SCARDCONTEXT) <= sizeof(ContextHandle));
static_assert(sizeof(SCARDHANDLE) <= sizeof(CardHandle));

// Room for the longest extended answer: 64 KiB of data, the status bytes and protocol framing.
constexpr DWORD RECEIVE_BUFFER_SIZE = MAX_BUFFER_SIZE_EXTENDED;

// Room for the reader names of most workstations (each name with its terminator, and the list's own).
constexpr std::size_t USUAL_LIST_SIZE = 1024;

// Attempts at fetching a reader list that keeps outgrowing the buffer.
constexpr int LIST_ATTEMPTS = 3;

}  // namespace

std::string ResultMessage(std::uint32_t code) {
  // Older pcsc-lite builds hand out the message in one static buffer, so reading it is serialised here.
  static std::mutex stringifyMutex;
  // The returned string is built before the lock is let go, so the shared buffer is copied while
  // no other caller here can overwrite it.
  std::lock_guard lock(stringifyMutex);
  return pcsc_stringify_error(static_cast<LONG>(code));
}

std::shared_ptr<Service> MakeSystemService() { return std::make_shared<PcscLiteService>(); }

api::Result<ContextHandle> PcscLiteService::EstablishContext() {
  SCARDCONTEXT context = 0;
  const LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
  if (rv != SCARD_S_SUCCESS) return std::unexpected(ResultError("SCardEstablishContext", rv));
  return static_cast<ContextHandle>(context);
}

api::Result<std::vector<std::string>> PcscLiteService::ListReaders(ContextHandle context) {
  const auto handle = static_cast<SCARDCONTEXT>(context);
  // Each call is a round trip to the daemon, and every card read lists the readers: a buffer that holds
  // the usual few names answers in one call. A longer list is fetched again at the size the daemon gave,
  // which it may have outgrown by then; a few retries settle that.
  std::vector<char> buffer(USUAL_LIST_SIZE, '\0');
  LONG rv = SCARD_S_SUCCESS;
  for (int attempt = 0; attempt < LIST_ATTEMPTS; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size()) - 1;  // the last byte stays a terminator
    rv = SCardListReaders(handle, nullptr, buffer.data(), &size);
    if (rv == SCARD_E_INSUFFICIENT_BUFFER) {
      buffer.assign(static_cast<std::size_t>(size) + 1, '\0');
      continue;
    }
    if (rv != SCARD_S_SUCCESS) break;
    const std::string_view list(buffer.data(), std::min<std::size_t>(size, buffer.size()));
    std::vector<std::string> names;
    for (const auto name : SplitMultiString(list)) names.emplace_back(name);
    return names;
  }
  return std::unexpected(ResultError("SCardListReaders", rv));
}

api::Result<Card> PcscLiteService::Connect(ContextHandle context, const std::string& reader) {
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  const LONG rv = SCardConnect(static_cast<SCARDCONTEXT>(context), reader.c_str(), SCARD_SHARE_SHARED,
                               SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  if (rv != SCARD_S_SUCCESS) return std::unexpected(ResultError("SCardConnect", rv));
  // Only T=0 and T=1 were offered, so a successful connection that is not T=0 runs on T=1.
  return Card{static_cast<CardHandle>(card), protocol == SCARD_PROTOCOL_T0 ? Protocol::T0 : Protocol::T1};
}

api::Result<Bytes> PcscLiteService::Transmit(const Card& card, ByteView command) {
  const SCARD_IO_REQUEST* header = card.ActiveProtocol == Protocol::T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  // Received on the stack and copied at its real size: a zeroed heap buffer this large, taken and given
  // back on every command, cost a card read some ten microseconds a command.
  std::array<BYTE, RECEIVE_BUFFER_SIZE> received;
  DWORD length = RECEIVE_BUFFER_SIZE;
  const LONG rv = SCardTransmit(static_cast<SCARDHANDLE>(card.Handle), header, command.data(),
                                static_cast<DWORD>(command.size()), nullptr, received.data(), &length);
  if (rv != SCARD_S_SUCCESS) return std::unexpected(ResultError("SCardTransmit", rv));
  return Bytes(received.begin(), received.begin() + std::min<std::size_t>(length, received.size()));
}

void PcscLiteService::Disconnect(const Card& card) {
  SCardDisconnect(static_cast<SCARDHANDLE>(card.Handle), SCARD_LEAVE_CARD);
}

void PcscLiteService::Cancel(ContextHandle context) { SCardCancel(static_cast<SCARDCONTEXT>(context)); }

void PcscLiteService::Release(ContextHandle context) { SCardReleaseContext(static_cast<SCARDCONTEXT>(context)); }

api::Result<std::uint32_t> PcscLiteService::WaitForReaderCountChange(ContextHandle context, std::uint32_t knownCount,
                                                                     std::chrono::milliseconds timeout) {
  // The daemon keeps the number of readers in the high half of this pseudo-reader's state.
  SCARD_READERSTATE state{};
  state.szReader = "\\\\?PnP?\\Notification";
  state.dwCurrentState = static_cast<DWORD>(knownCount) << 16;
  const LONG rv =
      SCardGetStatusChange(static_cast<SCARDCONTEXT>(context), static_cast<DWORD>(timeout.count()), &state, 1);
  if (rv == SCARD_E_TIMEOUT) return knownCount;
  if (rv != SCARD_S_SUCCESS) return std::unexpected(ResultError("SCardGetStatusChange", rv));
  return static_cast<std::uint32_t>(state.dwEventState >> 16);
}

}  // namespace extension::card_reader::pcsc
