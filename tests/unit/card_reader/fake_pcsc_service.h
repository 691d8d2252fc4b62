#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "extension/card_reader/pcsc/service.h"

namespace extension::card_reader::testing {

// PC/SC result codes the tests use.
inline constexpr std::int64_t NO_SERVICE = 0x8010001D;
inline constexpr std::int64_t NO_READERS = 0x8010002E;
inline constexpr std::int64_t NO_SMARTCARD = 0x8010000C;
inline constexpr std::int64_t REMOVED_CARD = 0x80100069;

// Bytes as "00 A4 04 00" for failure messages.
inline std::string Hex(const pcsc::Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (const auto b : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[b >> 4];
    text += digits[b & 0x0F];
  }
  return text;
}

// Result codes of one operation: the queued ones first, one per call, then `otherwise` for good.
struct Codes {
  std::deque<std::int64_t> next;
  std::int64_t otherwise = 0;

  std::int64_t Take() {
    if (next.empty()) return otherwise;
    const std::int64_t code = next.front();
    next.pop_front();
    return code;
  }
};

// One expected command and what the card answers to it: bytes, or a failure code of Transmit.
struct Exchange {
  pcsc::Bytes command;
  pcsc::Bytes answer;
  std::int64_t code = 0;
};

// A scripted PC/SC service: result codes per operation, an APDU script that fails the test on any command
// it does not expect next, and a record of the calls made.
class FakePcscService final : public pcsc::Service {
  // Fails the test when two calls are inside the service at once: the caller must serialise them.
  class OneAtATime {
   public:
    explicit OneAtATime(std::atomic<int>& active) : active_(active) {
      EXPECT_EQ(active_.fetch_add(1), 0) << "two PC/SC calls at once";
    }
    ~OneAtATime() { active_.fetch_sub(1); }

   private:
    std::atomic<int>& active_;
  };

 public:
  Codes establishCodes;
  Codes listCodes;
  std::vector<std::string> readers;
  std::map<std::string, Codes> connectCodes;  // readers not named here connect
  std::deque<Exchange> script;
  pcsc::Protocol protocol = pcsc::Protocol::T1;

  std::vector<std::string> calls;  // "Establish 1", "List 1", "Connect 1 R1", "Cancel 1", "Release 1", ...
  std::vector<pcsc::ContextHandle> established;
  std::vector<pcsc::ContextHandle> released;
  int connects = 0;
  int disconnects = 0;

  api::Result<pcsc::ContextHandle> EstablishContext() override {
    OneAtATime guard(active_);
    const auto code = establishCodes.Take();
    calls.push_back(code == 0 ? "Establish " + std::to_string(nextContext_) : "Establish failed");
    if (code != 0) return std::unexpected(pcsc::ResultError("SCardEstablishContext", code));
    established.push_back(nextContext_);
    return nextContext_++;
  }

  api::Result<std::vector<std::string>> ListReaders(pcsc::ContextHandle context) override {
    OneAtATime guard(active_);
    CheckLive(context);
    calls.push_back("List " + std::to_string(context));
    const auto code = listCodes.Take();
    if (code != 0) return std::unexpected(pcsc::ResultError("SCardListReaders", code));
    return readers;
  }

  api::Result<pcsc::Card> Connect(pcsc::ContextHandle context, const std::string& reader) override {
    OneAtATime guard(active_);
    CheckLive(context);
    calls.push_back("Connect " + std::to_string(context) + " " + reader);
    ++connects;
    const auto code = connectCodes[reader].Take();
    if (code != 0) return std::unexpected(pcsc::ResultError("SCardConnect", code));
    return pcsc::Card{100 + connects, protocol};
  }

  api::Result<pcsc::Bytes> Transmit(const pcsc::Card&, pcsc::ByteView command) override {
    OneAtATime guard(active_);
    const pcsc::Bytes sent(command.begin(), command.end());
    if (script.empty()) {
      ADD_FAILURE() << "unexpected command " << Hex(sent) << " after the end of the script";
      return std::unexpected(pcsc::ResultError("SCardTransmit", REMOVED_CARD));
    }
    const Exchange step = script.front();
    script.pop_front();
    if (sent != step.command) {
      ADD_FAILURE() << "unexpected command " << Hex(sent) << ", the script expects " << Hex(step.command);
      return std::unexpected(pcsc::ResultError("SCardTransmit", REMOVED_CARD));
    }
    if (step.code != 0) return std::unexpected(pcsc::ResultError("SCardTransmit", step.code));
    return step.answer;
  }

  void Disconnect(const pcsc::Card&) override {
    OneAtATime guard(active_);
    calls.push_back("Disconnect");
    ++disconnects;
  }

  // No test of this fake waits for a status change (the card watch's tests have a fake of their own).
  api::Status GetStatusChange(pcsc::ContextHandle context, std::vector<pcsc::ReaderState>&,
                              std::chrono::milliseconds) override {
    OneAtATime guard(active_);
    CheckLive(context);
    calls.push_back("Wait " + std::to_string(context));
    return std::unexpected(pcsc::ResultError("SCardGetStatusChange", NO_SERVICE));
  }

  void Cancel(pcsc::ContextHandle context) override {
    OneAtATime guard(active_);
    CheckLive(context);
    calls.push_back("Cancel " + std::to_string(context));
  }

  void Release(pcsc::ContextHandle context) override {
    OneAtATime guard(active_);
    CheckLive(context);
    calls.push_back("Release " + std::to_string(context));
    released.push_back(context);
  }

  // Contexts established and not yet released.
  std::size_t LiveContexts() const { return established.size() - released.size(); }

 private:
  // Every call must name a context that was established and is not released yet.
  void CheckLive(pcsc::ContextHandle context) const {
    const bool known = std::find(established.begin(), established.end(), context) != established.end();
    const bool gone = std::find(released.begin(), released.end(), context) != released.end();
    EXPECT_TRUE(known && !gone) << "call on context " << context << " that is not live";
  }

  pcsc::ContextHandle nextContext_ = 1;
  std::atomic<int> active_ = 0;
};

}  // namespace extension::card_reader::testing
