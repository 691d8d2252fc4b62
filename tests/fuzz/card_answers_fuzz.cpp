// Whole card answer sequences through the PC/SC seam: every command the card types send is answered with the
// next piece of the input (or a failed transmission), so each card type's command sequence and decoder
// meet answers no card was written to give. GetReaders runs too, over the same kind of card.
// The seeds mhi, rk and kzno each lead one card type through its exchange to its decoder (the other types
// refuse first), since the fuzzer alone rarely finds the later types' decoders: their exchanges share
// code with the earlier ones and so show it no new coverage. A seed is the answers in sequence, followed by
// the provider's integers in reverse order of use: the protocol byte, then per answer 01 00 <length>.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "extension/card_reader/handler.h"
#include "extension/card_reader/pcsc/service.h"
#include "quiet_log.h"

namespace pcsc = extension::card_reader::pcsc;

namespace {

constexpr std::int64_t REMOVED_CARD = 0x80100069;

// A reader with a card whose answers are read from the fuzzer's input; the card is gone when it runs out.
class ScriptedCard final : public pcsc::Service {
 public:
  explicit ScriptedCard(FuzzedDataProvider& input) : input_(input) {}

  extension::api::Result<pcsc::ContextHandle> EstablishContext() override { return 1; }
  extension::api::Result<std::vector<std::string>> ListReaders(pcsc::ContextHandle) override {
    return std::vector<std::string>{"Fuzz Reader 00 00"};
  }
  extension::api::Result<pcsc::Card> Connect(pcsc::ContextHandle, const std::string&) override {
    return pcsc::Card{.handle = 7, .activeProtocol = input_.ConsumeBool() ? pcsc::Protocol::T0 : pcsc::Protocol::T1};
  }
  extension::api::Result<pcsc::Bytes> Transmit(const pcsc::Card&, pcsc::ByteView) override {
    // A failed transmission now and then, as when the card is pulled out between two commands.
    if (input_.remaining_bytes() == 0 || input_.ConsumeIntegralInRange<int>(0, 15) == 0) {
      return std::unexpected(pcsc::ResultError("SCardTransmit", REMOVED_CARD));
    }
    const auto length = input_.ConsumeIntegralInRange<std::size_t>(0, 300);
    return input_.ConsumeBytes<std::uint8_t>(length);
  }
  void Disconnect(const pcsc::Card&) override {}
  extension::api::Status GetStatusChange(pcsc::ContextHandle, std::vector<pcsc::ReaderState>& readers,
                                         std::chrono::milliseconds) override {
    for (auto& reader : readers) reader.eventState = pcsc::STATE_PRESENT;
    return {};
  }
  void Cancel(pcsc::ContextHandle) override {}
  void Release(pcsc::ContextHandle) override {}

 private:
  FuzzedDataProvider& input_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  extension::api::SteadyClock clock;
  extension::logger::Logger log(std::make_unique<extension::fuzz::QuietLog>(), clock);
  extension::card_reader::CardReaderHandler handler(log, std::make_shared<ScriptedCard>(input));
  (void)handler.GetData();
  (void)handler.GetReaders();
  (void)handler.GetData();
  handler.Destroy();
  return 0;
}
