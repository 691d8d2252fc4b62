#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extension/api/error.h"

namespace extension::card_reader::pcsc {

// Bytes of a command or an answer APDU.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Opaque PC/SC handles: wide enough for the platform's SCARDCONTEXT and SCARDHANDLE.
using ContextHandle = std::int64_t;
using CardHandle = std::int64_t;

// Transmission protocol a card connection runs on; it selects the send header of Transmit.
enum class Protocol { T0, T1 };

// A connected card as the service hands it out.
struct Card {
  CardHandle handle = 0;
  Protocol activeProtocol = Protocol::T1;
};

// One reader in a status-change wait: the state the caller knows (SCARD_STATE_* bits; on both libraries the
// upper 16 bits count the card's comings and goings) and, after the wait, the state PC/SC reports now.
struct ReaderState {
  std::string reader;
  std::uint32_t currentState = 0;
  std::uint32_t eventState = 0;
};

// The eight PC/SC operations the card side needs, one production implementation over the platform library
// and scripted fakes in tests. Every failure carries the result code (see ResultError).
class Service {
 public:
  virtual ~Service() = default;

  // SCardEstablishContext with system scope.
  virtual api::Result<ContextHandle> EstablishContext() = 0;
  // SCardListReaders over all groups: the reader names in the service's order.
  virtual api::Result<std::vector<std::string>> ListReaders(ContextHandle context) = 0;
  // SCardConnect, shared mode, T=0 or T=1.
  virtual api::Result<Card> Connect(ContextHandle context, const std::string& reader) = 0;
  // SCardTransmit of one command: the card's answer unchanged, data followed by SW1 SW2.
  virtual api::Result<Bytes> Transmit(const Card& card, ByteView command) = 0;
  // SCardDisconnect leaving the card as it is; the outcome is of no interest to any caller.
  virtual void Disconnect(const Card& card) = 0;
  // SCardGetStatusChange: waits at most `timeout` until the state of one of `readers` differs from its
  // currentState, and sets every eventState. Fails with SCARD_E_TIMEOUT when nothing changed in time and with
  // SCARD_E_CANCELLED when Cancel ended the wait. Never connects to a card.
  virtual api::Status GetStatusChange(ContextHandle context, std::vector<ReaderState>& readers,
                                      std::chrono::milliseconds timeout) = 0;
  // SCardCancel: ends a status-change wait on `context`; the outcome is of no interest to any caller.
  virtual void Cancel(ContextHandle context) = 0;
  // SCardReleaseContext; the outcome is of no interest to any caller.
  virtual void Release(ContextHandle context) = 0;
};

// The failure of a PC/SC call: "<call> failed: 0x8010001D (Service not available.)", the code in hexadecimal
// and the library's message for it, the code kept in the PC/SC category. The one place where result codes
// become errors.
api::Error ResultError(std::string_view call, std::int64_t code);

// Result codes the card side tells apart.
inline constexpr std::uint32_t NO_SMARTCARD = 0x8010000C;
inline constexpr std::uint32_t REMOVED_CARD = 0x80100069;  // also what Windows says of a reader empty since
inline constexpr std::uint32_t NO_READERS_AVAILABLE = 0x8010002E;
inline constexpr std::uint32_t CANCELLED = 0x80100002;
inline constexpr std::uint32_t TIMEOUT = 0x8010000A;

// Reader states of a status-change wait.
inline constexpr std::uint32_t STATE_UNAWARE = 0x0000;
inline constexpr std::uint32_t STATE_CHANGED = 0x0002;
inline constexpr std::uint32_t STATE_UNKNOWN = 0x0004;
inline constexpr std::uint32_t STATE_UNAVAILABLE = 0x0008;
inline constexpr std::uint32_t STATE_EMPTY = 0x0010;
inline constexpr std::uint32_t STATE_PRESENT = 0x0020;
// The pseudo-reader whose state changes when a reader comes or goes.
inline constexpr std::string_view PNP_NOTIFICATION = "\\\\?PnP?\\Notification";

// The result code of a failure made by ResultError (its PC/SC category code); none for any other failure.
std::optional<std::uint32_t> ResultCode(const api::Error& error);

// The platform library's message for a result code (only the low 32 bits are the code).
std::string ResultMessage(std::uint32_t code);

// The production service of this platform: pcsc-lite, or the Windows smart-card service.
std::shared_ptr<Service> MakeSystemService();

}  // namespace extension::card_reader::pcsc
