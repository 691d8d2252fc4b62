#include "extension/card_reader/pcsc/call_service.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "extension/card_reader/pcsc/multi_string.h"
#include "extension/text/utf16.h"

namespace extension::card_reader::pcsc {
namespace {

// Room for the reader names of most workstations (each name with its terminator, and the list's own).
constexpr std::size_t USUAL_LIST_SIZE = 1024;

// Attempts at fetching a reader list that keeps outgrowing the buffer.
constexpr int LIST_ATTEMPTS = 3;

// A reader name as the library takes it.
template <class Char>
std::basic_string<Char> ApiName(const std::string& name) {
  if constexpr (std::is_same_v<Char, char>) {
    return name;
  } else {
    return text::Utf16FromUtf8(name);
  }
}

}  // namespace

std::vector<std::string> SplitNames(std::string_view list) {
  std::vector<std::string> names;
  for (const auto name : SplitMultiString(list)) names.emplace_back(name);
  return names;
}

std::vector<std::string> SplitNames(std::u16string_view list) {
  std::vector<std::string> names;
  for (const auto name : SplitMultiString(list)) names.push_back(text::Utf8FromUtf16(name));
  return names;
}

template <class Char>
api::Result<ContextHandle> CallService<Char>::EstablishContext() {
  typename Calls<Char>::Handle context = 0;
  const auto code = calls_.establishContext(scard::SCOPE_SYSTEM, &context);
  if (code != scard::SUCCESS) return std::unexpected(ResultError("SCardEstablishContext", code));
  return static_cast<ContextHandle>(context);
}

template <class Char>
api::Result<std::vector<std::string>> CallService<Char>::ListReaders(ContextHandle context) {
  const auto handle = static_cast<typename Calls<Char>::Handle>(context);
  // Every card read lists the readers: where the size is not asked first, a buffer that holds the usual few
  // names answers in one call. A longer list is fetched again at the size the service gave (or asked for
  // again), which it may have outgrown by then; a few retries settle that.
  const StatusWaitLock::Turn table = stateTable_.ForCall();
  std::vector<Char> buffer(calls_.asksListSizeFirst ? 0 : USUAL_LIST_SIZE, Char{});
  typename Calls<Char>::Code code = scard::SUCCESS;
  for (int attempt = 0; attempt < LIST_ATTEMPTS; ++attempt) {
    std::uint32_t size = 0;
    if (calls_.asksListSizeFirst) {
      code = calls_.listReaders(handle, nullptr, &size);
      if (code != scard::SUCCESS) break;
      buffer.assign(static_cast<std::size_t>(size) + 1, Char{});
    }
    size = static_cast<std::uint32_t>(buffer.size()) - 1;  // the last unit stays a terminator
    code = calls_.listReaders(handle, buffer.data(), &size);
    if (code == scard::E_INSUFFICIENT_BUFFER) {
      buffer.assign(static_cast<std::size_t>(size) + 1, Char{});
      continue;
    }
    if (code != scard::SUCCESS) break;
    return SplitNames(std::basic_string_view<Char>(buffer.data(), std::min<std::size_t>(size, buffer.size())));
  }
  return std::unexpected(ResultError("SCardListReaders", code));
}

template <class Char>
api::Result<Card> CallService<Char>::Connect(ContextHandle context, const std::string& reader) {
  const std::basic_string<Char> name = ApiName<Char>(reader);
  typename Calls<Char>::Handle card = 0;
  std::uint32_t protocol = 0;
  const auto code = calls_.connect(static_cast<typename Calls<Char>::Handle>(context), name.c_str(),
                                   scard::SHARE_SHARED, scard::PROTOCOL_T0 | scard::PROTOCOL_T1, &card, &protocol);
  if (code != scard::SUCCESS) return std::unexpected(ResultError("SCardConnect", code));
  return Card{static_cast<CardHandle>(card), protocol == scard::PROTOCOL_T0 ? Protocol::T0 : Protocol::T1};
}

template <class Char>
api::Result<Bytes> CallService<Char>::Transmit(const Card& card, ByteView command) {
  const std::uint32_t protocol = card.activeProtocol == Protocol::T0 ? scard::PROTOCOL_T0 : scard::PROTOCOL_T1;
  // Received on the stack and copied at its real size: a zeroed heap buffer this large, taken and given
  // back on every command, cost a card read some ten microseconds a command.
  std::array<std::uint8_t, scard::RECEIVE_BUFFER_SIZE> received;
  std::uint32_t length = scard::RECEIVE_BUFFER_SIZE;
  const auto code = calls_.transmit(static_cast<typename Calls<Char>::Handle>(card.handle), protocol, command.data(),
                                    static_cast<std::uint32_t>(command.size()), received.data(), &length);
  if (code != scard::SUCCESS) return std::unexpected(ResultError("SCardTransmit", code));
  return Bytes(received.begin(), received.begin() + std::min<std::size_t>(length, received.size()));
}

template <class Char>
void CallService<Char>::Disconnect(const Card& card) {
  (void)calls_.disconnect(static_cast<typename Calls<Char>::Handle>(card.handle), scard::LEAVE_CARD);
}

template <class Char>
api::Status CallService<Char>::GetStatusChange(ContextHandle context, std::vector<ReaderState>& readers,
                                               std::chrono::milliseconds timeout) {
  std::vector<std::basic_string<Char>> names;
  names.reserve(readers.size());  // the states point into the names: no reallocation
  std::vector<typename Calls<Char>::ReaderState> states;
  for (const auto& reader : readers) {
    names.push_back(ApiName<Char>(reader.reader));
    states.push_back({.reader = names.back().c_str(), .currentState = reader.currentState, .eventState = 0});
  }
  const auto milliseconds = static_cast<std::uint32_t>(std::clamp<std::int64_t>(timeout.count(), 0, 0x7FFFFFFF));
  typename Calls<Char>::Code code = scard::SUCCESS;
  {
    // A look at the states now (a zero timeout) is a call like any other; only a wait may be cut short.
    const StatusWaitLock::Turn turn = milliseconds == 0 ? stateTable_.ForCall() : stateTable_.ForWait(context);
    code = calls_.getStatusChange(static_cast<typename Calls<Char>::Handle>(context), milliseconds, states.data(),
                                  static_cast<std::uint32_t>(states.size()));
  }
  for (std::size_t i = 0; i < readers.size(); ++i) readers[i].eventState = states[i].eventState;
  if (code != scard::SUCCESS) return std::unexpected(ResultError("SCardGetStatusChange", code));
  return {};
}

template <class Char>
void CallService<Char>::Cancel(ContextHandle context) {
  (void)calls_.cancel(static_cast<typename Calls<Char>::Handle>(context));
}

template <class Char>
void CallService<Char>::Release(ContextHandle context) {
  (void)calls_.release(static_cast<typename Calls<Char>::Handle>(context));
}

template class CallService<char>;
template class CallService<char16_t>;

}  // namespace extension::card_reader::pcsc
