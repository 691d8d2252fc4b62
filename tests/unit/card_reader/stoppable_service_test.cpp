/*
 * Checks that stopping the wrapper cancels the contexts still live, answers later device work with
 * the cancelled code without asking the inner service, and still passes on disconnects and
 * releases.
 */
#include "extension/card_reader/pcsc/stoppable_service.h"

#include <gtest/gtest.h>

#include "tests/unit/card_reader/fake_pcsc_service.h"

namespace extension::card_reader::pcsc {
namespace {

using card_reader::testing::FakePcscService;

TEST(StoppableServiceTest, StopCancelsEveryLiveContextAndRefusesDeviceWorkButLetsOwnersLetGo) {
  auto inner = std::make_shared<FakePcscService>();
  inner->readers = {"R1"};
  StoppableService service(inner);
  const auto first = service.EstablishContext().value();
  const auto second = service.EstablishContext().value();
  // Released before the stop, so it must not be cancelled.
  service.Release(first);
  const auto card = service.Connect(second, "R1").value();
  inner->calls.clear();

  service.Stop();
  service.Stop();  // once is enough
  // One entry for two stops: only the second context was live, and the repeated stop cancels
  // nothing again.
  EXPECT_EQ(inner->calls, std::vector<std::string>{"Cancel " + std::to_string(second)});
  EXPECT_TRUE(service.Stopped());

  inner->calls.clear();
  std::vector<ReaderState> states{{.reader = "R1"}};
  const std::vector<api::Error> refusals = {service.EstablishContext().error(), service.ListReaders(second).error(),
                                            service.Connect(second, "R1").error(),
                                            service.Transmit(card, Bytes{0x00, 0xA4}).error(),
                                            service.GetStatusChange(second, states, std::chrono::seconds(1)).error()};
  for (const auto& refusal : refusals) EXPECT_EQ(ResultCode(refusal), CANCELLED) << refusal.text;
  EXPECT_TRUE(inner->calls.empty()) << "the device was asked after the stop";

  // Both calls must still reach the inner service, or the card and its context would stay held
  // after a stop.
  service.Disconnect(card);
  service.Release(second);
  EXPECT_EQ(inner->calls, (std::vector<std::string>{"Disconnect", "Release " + std::to_string(second)}));
}

}  // namespace
}  // namespace extension::card_reader::pcsc
