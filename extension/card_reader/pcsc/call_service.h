#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "extension/card_reader/pcsc/service.h"
#include "extension/card_reader/pcsc/status_wait_lock.h"

namespace extension::card_reader::pcsc {

// The PC/SC calls of the platform library, in portable types: result codes are the API's 32-bit patterns,
// handles pointer-wide integers, reader names in the library's character type (char for pcsc-lite, UTF-16
// for the Windows smart-card service's wide-character entry points). Each platform binds them to its library
// in its own file; tests bind scripted fakes, so everything the service does besides the calls themselves
// runs, and is tested, on any platform and for either character type.
template <class Char>
struct Calls {
  using Code = std::int32_t;
  using Handle = std::uintptr_t;
  // SCARD_READERSTATE's fields that the service uses.
  struct ReaderState {
    const Char* reader = nullptr;
    std::uint32_t currentState = 0;
    std::uint32_t eventState = 0;
  };
  // True where the list is fetched as Windows documents it, a size query and then the fetch at that size;
  // false hands the library a buffer that usually fits, since each pcsc-lite call is a round trip to its
  // daemon.
  bool asksListSizeFirst = false;
  // SCardEstablishContext(scope, NULL, NULL, &context).
  std::function<Code(std::uint32_t scope, Handle* context)> establishContext;
  // SCardListReaders(context, NULL groups, names, &length): with `names` null, only the length is given.
  std::function<Code(Handle context, Char* names, std::uint32_t* length)> listReaders;
  // SCardConnect(context, reader, share mode, preferred protocols, &card, &active protocol).
  std::function<Code(Handle context, const Char* reader, std::uint32_t shareMode, std::uint32_t protocols, Handle* card,
                     std::uint32_t* activeProtocol)>
      connect;
  // SCardTransmit with the send header of `protocol` (SCARD_PROTOCOL_T0 or _T1) and no receive header.
  std::function<Code(Handle card, std::uint32_t protocol, const std::uint8_t* command, std::uint32_t length,
                     std::uint8_t* answer, std::uint32_t* answerLength)>
      transmit;
  std::function<Code(Handle card, std::uint32_t disposition)> disconnect;
  // SCardGetStatusChange(context, timeout in milliseconds, states, count).
  std::function<Code(Handle context, std::uint32_t timeoutMs, ReaderState* states, std::uint32_t count)>
      getStatusChange;
  std::function<Code(Handle context)> cancel;
  std::function<Code(Handle context)> release;
};

// Values of the PC/SC API the service passes or tests for; pcsc-lite and Windows share them.
namespace scard {
inline constexpr std::uint32_t SCOPE_SYSTEM = 2;
inline constexpr std::uint32_t SHARE_SHARED = 2;
inline constexpr std::uint32_t PROTOCOL_T0 = 1;
inline constexpr std::uint32_t PROTOCOL_T1 = 2;
inline constexpr std::uint32_t LEAVE_CARD = 0;
inline constexpr std::int32_t SUCCESS = 0;
inline constexpr std::int32_t E_INSUFFICIENT_BUFFER = static_cast<std::int32_t>(0x80100008);
// Room for the longest extended answer: 64 KiB of data, the status bytes and protocol framing.
inline constexpr std::uint32_t RECEIVE_BUFFER_SIZE = 65548;
}  // namespace scard

// The PC/SC operations over a table of calls: the one implementation for every platform library. Reader lists
// and status-change waits take turns at the client's table of reader states (see StatusWaitLock).
template <class Char>
class CallService final : public Service {
 public:
  explicit CallService(Calls<Char> calls)
      : calls_(std::move(calls)), stateTable_([this](ContextHandle context) { Cancel(context); }) {}
  api::Result<ContextHandle> EstablishContext() override;
  api::Result<std::vector<std::string>> ListReaders(ContextHandle context) override;
  api::Result<Card> Connect(ContextHandle context, const std::string& reader) override;
  api::Result<Bytes> Transmit(const Card& card, ByteView command) override;
  void Disconnect(const Card& card) override;
  api::Status GetStatusChange(ContextHandle context, std::vector<ReaderState>& readers,
                              std::chrono::milliseconds timeout) override;
  void Cancel(ContextHandle context) override;
  void Release(ContextHandle context) override;

 private:
  const Calls<Char> calls_;
  StatusWaitLock stateTable_;
};

// Built for the two character types of the platform libraries (in call_service.cpp).
extern template class CallService<char>;
extern template class CallService<char16_t>;

// The names of a multi-string in the library's character type (each ended by a NUL, the list by one more; a
// list cut short counts up to its end), as UTF-8.
std::vector<std::string> SplitNames(std::string_view list);
std::vector<std::string> SplitNames(std::u16string_view list);

}  // namespace extension::card_reader::pcsc
