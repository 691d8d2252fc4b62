#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "extension/card_reader/pcsc/service.h"

namespace extension::card_reader::pcsc {

// The WinSCard calls of the Windows smart-card service, in portable types: result codes are the API's
// 32-bit LONGs, handles its pointer-wide integers, reader names UTF-16 (the wide-character entry points).
// The Windows build binds them to winscard.dll; tests bind scripted fakes, so everything the layer does
// besides the calls themselves runs, and is tested, on any platform.
struct WinScardCalls {
  using Code = std::int32_t;
  using Handle = std::uintptr_t;
  // SCardEstablishContext(scope, NULL, NULL, &context).
  std::function<Code(std::uint32_t scope, Handle* context)> establishContext;
  // SCardListReadersW(context, NULL groups, names, &length): with `names` null, only the length is given.
  std::function<Code(Handle context, char16_t* names, std::uint32_t* length)> listReaders;
  // SCardConnectW(context, reader, share mode, preferred protocols, &card, &active protocol).
  std::function<Code(Handle context, const char16_t* reader, std::uint32_t shareMode, std::uint32_t protocols,
                     Handle* card, std::uint32_t* activeProtocol)>
      connect;
  // SCardTransmit with the send header of `protocol` (SCARD_PROTOCOL_T0 or _T1) and no receive header.
  std::function<Code(Handle card, std::uint32_t protocol, const std::uint8_t* command, std::uint32_t length,
                     std::uint8_t* answer, std::uint32_t* answerLength)>
      transmit;
  std::function<Code(Handle card, std::uint32_t disposition)> disconnect;
  std::function<Code(Handle context)> cancel;
  std::function<Code(Handle context)> release;
};

// Values of the WinSCard API this layer passes or tests for.
namespace winscard {
inline constexpr std::uint32_t SCOPE_SYSTEM = 2;
inline constexpr std::uint32_t SHARE_SHARED = 2;
inline constexpr std::uint32_t PROTOCOL_T0 = 1;
inline constexpr std::uint32_t PROTOCOL_T1 = 2;
inline constexpr std::uint32_t LEAVE_CARD = 0;
inline constexpr WinScardCalls::Code SUCCESS = 0;
inline constexpr WinScardCalls::Code E_INSUFFICIENT_BUFFER = static_cast<WinScardCalls::Code>(0x80100008);
// Room for the longest extended answer: 64 KiB of data, the status bytes and protocol framing.
inline constexpr std::uint32_t RECEIVE_BUFFER_SIZE = 65548;
}  // namespace winscard

// The PC/SC operations over the Windows smart-card service's wide-character calls.
class WinScardService final : public Service {
 public:
  explicit WinScardService(WinScardCalls calls) : calls_(std::move(calls)) {}
  api::Result<ContextHandle> EstablishContext() override;
  api::Result<std::vector<std::string>> ListReaders(ContextHandle context) override;
  api::Result<Card> Connect(ContextHandle context, const std::string& reader) override;
  api::Result<Bytes> Transmit(const Card& card, ByteView command) override;
  void Disconnect(const Card& card) override;
  void Cancel(ContextHandle context) override;
  void Release(ContextHandle context) override;

 private:
  const WinScardCalls calls_;
};

// Reader names cross the seam here: UTF-8 inside the agent, UTF-16 in the API. Anything that is not valid
// in the one becomes U+FFFD in the other rather than being dropped or passed on broken.
std::u16string Utf16FromUtf8(std::string_view text);
std::string Utf8FromUtf16(std::u16string_view text);

// The names of a wide multi-string (each ended by a NUL, the list by one more; a list cut short counts up
// to its end), as UTF-8.
std::vector<std::string> SplitWideMultiString(std::u16string_view list);

}  // namespace extension::card_reader::pcsc
