/*
 * Carries out the smart-card operations through a table of replaceable calls and converts reader
 * names between UTF-8 and UTF-16 on the way. A context from EstablishContext is needed to list
 * readers and connect; Connect gives a card that Transmit and Disconnect then use. A failed call
 * becomes an error naming the API function and its code, except in Disconnect, Cancel and Release,
 * which drop the result. The service keeps no handles itself, so the caller has to release each
 * context and disconnect each card.
 */
#include "extension/card_reader/pcsc/winscard_service.h"

#include <algorithm>

#include "extension/card_reader/pcsc/multi_string.h"
#include "extension/text/utf8.h"

namespace extension::card_reader::pcsc {
namespace {

// The reader list can grow between asking for its size and fetching it; a few retries settle that.
constexpr int LIST_ATTEMPTS = 3;
constexpr char32_t REPLACEMENT = 0xFFFD;

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Code points from 0x10000 up become a surrogate pair. U+1F600 leaves 0xF600 after the
// subtraction: its upper bits 0x3D give D83D, its lower ten bits 0x200 give DE00.
void AppendUtf16(std::u16string& out, char32_t codePoint) {
  if (codePoint < 0x10000) {
    out += static_cast<char16_t>(codePoint);
    return;
  }
  codePoint -= 0x10000;
  out += static_cast<char16_t>(0xD800 + (codePoint >> 10));
  out += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
}

}  // namespace

std::u16string Utf16FromUtf8(std::string_view text) {
  std::u16string out;
  while (!text.empty()) {
    const auto [codePoint, length] = text::DecodeCodePoint(text);
    AppendUtf16(out, length == 0 ? REPLACEMENT : codePoint);
    // A length of 0 marks undecodable input; stepping over one byte anyway keeps the loop from
    // running forever.
    text.remove_prefix(std::max<std::size_t>(length, 1));
  }
  return out;
}

std::string Utf8FromUtf16(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      // Undoes the split in AppendUtf16: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      text::AppendCodePoint(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
      // Skips the low half, which would otherwise be read again as a lone surrogate.
      ++i;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      text::AppendCodePoint(out, REPLACEMENT);
    } else {
      text::AppendCodePoint(out, unit);
    }
  }
  return out;
}

std::vector<std::string> SplitWideMultiString(std::u16string_view list) {
  std::vector<std::string> names;
  for (const auto name : SplitMultiString(list)) names.push_back(Utf8FromUtf16(name));
  return names;
}

api::Result<ContextHandle> WinScardService::EstablishContext() {
  WinScardCalls::Handle context = 0;
  const auto code = calls_.establishContext(winscard::SCOPE_SYSTEM, &context);
  if (code != winscard::SUCCESS) return std::unexpected(ResultError("SCardEstablishContext", code));
  return static_cast<ContextHandle>(context);
}

api::Result<std::vector<std::string>> WinScardService::ListReaders(ContextHandle context) {
  const auto handle = static_cast<WinScardCalls::Handle>(context);
  WinScardCalls::Code code = winscard::SUCCESS;
  for (int attempt = 0; attempt < LIST_ATTEMPTS; ++attempt) {
    // Starts afresh on each attempt, since the previous fetch may have overwritten it.
    std::uint32_t length = 0;
    code = calls_.listReaders(handle, nullptr, &length);
    if (code != winscard::SUCCESS) break;
    std::u16string buffer(length, u'\0');
    code = calls_.listReaders(handle, buffer.data(), &length);
    // After the last attempt the loop ends with this code still set, so it is the one reported.
    if (code == winscard::E_INSUFFICIENT_BUFFER) continue;
    if (code != winscard::SUCCESS) break;
    // The list may have shrunk since it was measured; the unused tail is cut off, and the minimum
    // keeps the resize from ever growing the buffer.
    buffer.resize(std::min<std::size_t>(length, buffer.size()));
    return SplitWideMultiString(buffer);
  }
  return std::unexpected(ResultError("SCardListReaders", code));
}

api::Result<Card> WinScardService::Connect(ContextHandle context, const std::string& reader) {
  const std::u16string name = Utf16FromUtf8(reader);
  WinScardCalls::Handle card = 0;
  std::uint32_t protocol = 0;
  // Both protocols are offered, and the one that comes back is kept in the Card for Transmit to
  // use.
  const auto code = calls_.connect(static_cast<WinScardCalls::Handle>(context), name.c_str(), winscard::SHARE_SHARED,
                                   winscard::PROTOCOL_T0 | winscard::PROTOCOL_T1, &card, &protocol);
  if (code != winscard::SUCCESS) return std::unexpected(ResultError("SCardConnect", code));
  return Card{static_cast<CardHandle>(card), protocol == winscard::PROTOCOL_T0 ? Protocol::T0 : Protocol::T1};
}

api::Result<Bytes> WinScardService::Transmit(const Card& card, ByteView command) {
  const std::uint32_t protocol = card.ActiveProtocol == Protocol::T0 ? winscard::PROTOCOL_T0 : winscard::PROTOCOL_T1;
  Bytes answer(winscard::RECEIVE_BUFFER_SIZE);
  // Goes in as the room available and comes back as the size of the answer.
  std::uint32_t length = winscard::RECEIVE_BUFFER_SIZE;
  const auto code = calls_.transmit(static_cast<WinScardCalls::Handle>(card.Handle), protocol, command.data(),
                                    static_cast<std::uint32_t>(command.size()), answer.data(), &length);
  if (code != winscard::SUCCESS) return std::unexpected(ResultError("SCardTransmit", code));
  // Cuts the full-size buffer down to the bytes received, so a two-byte answer is returned as two
  // bytes.
  answer.resize(std::min<std::size_t>(length, answer.size()));
  return answer;
}

void WinScardService::Disconnect(const Card& card) {
  (void)calls_.disconnect(static_cast<WinScardCalls::Handle>(card.Handle), winscard::LEAVE_CARD);
}

// Cancelling ends only requests waiting on the context; the context itself stays open until
// Release.
void WinScardService::Cancel(ContextHandle context) {
  (void)calls_.cancel(static_cast<WinScardCalls::Handle>(context));
}

void WinScardService::Release(ContextHandle context) {
  (void)calls_.release(static_cast<WinScardCalls::Handle>(context));
}

}  // namespace extension::card_reader::pcsc
