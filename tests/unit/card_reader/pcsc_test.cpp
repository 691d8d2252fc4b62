/*
 * Checks how a PC/SC result code is put into an error and read back from it, and that the owners
 * of a context and of a card give them back at the end of their scope. The owner tests compare the
 * scripted service's record of calls, which shows the order as well as the number.
 */
#include <gtest/gtest.h>

#include "extension/card_reader/pcsc/owners.h"
#include "tests/unit/card_reader/fake_pcsc_service.h"

namespace extension::card_reader::pcsc {
namespace {

struct ResultErrorCase {
  const char* call;
  std::int64_t code;
  const char* expected;
};

// Every case runs through both tests below, once for the text and once for the code.
class ResultErrorTest : public ::testing::TestWithParam<ResultErrorCase> {};

TEST_P(ResultErrorTest, NamesCallCodeInHexAndMessage) {
  EXPECT_EQ(ResultError(GetParam().call, GetParam().code).text, GetParam().expected);
}

TEST_P(ResultErrorTest, KeepsTheCodeInThePcscCategory) {
  const auto error = ResultError(GetParam().call, GetParam().code);
  EXPECT_EQ(error.code, (api::ErrorCode{api::ErrorCategory::PCSC, static_cast<std::uint32_t>(GetParam().code)}));
  EXPECT_EQ(ResultCode(error), static_cast<std::uint32_t>(GetParam().code));
  // The code belongs to PC/SC, so it must not show up as an error number of the operating system.
  EXPECT_EQ(error.SystemCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResultErrorTest,
    ::testing::Values(ResultErrorCase{"SCardEstablishContext", 0x8010001D,
                                      "SCardEstablishContext failed: 0x8010001D (Service not available.)"},
                      ResultErrorCase{"SCardConnect", 0x8010000C,
                                      "SCardConnect failed: 0x8010000C (No smart card inserted.)"},
                      ResultErrorCase{"SCardListReaders", 0x8010002E,
                                      "SCardListReaders failed: 0x8010002E (Cannot find a smart card reader.)"}));

TEST(ResultCode, IsThePatternOfACodeOfAnyWidthAndSign) {
  // Windows' LONG and pcsc-lite's long carry the same code: a negative 32-bit value or a wide positive one.
  EXPECT_EQ(ResultCode(ResultError("SCardConnect", static_cast<std::int32_t>(NO_SMARTCARD))), NO_SMARTCARD);
  // As a signed 32-bit value 0x8010000C is negative, and widening it to 64 bits sets the upper
  // half. Only the low 32 bits are the code, so both forms must give the same result.
  EXPECT_EQ(ResultCode(ResultError("SCardConnect", std::int64_t{NO_SMARTCARD})), NO_SMARTCARD);
}

TEST(ResultCode, IsNeverReadFromAText) {
  // Only the call that failed says its code: a text that quotes one (a reason passed on) carries none.
  EXPECT_EQ(ResultCode(api::Error{"SCardConnect failed: 0x8010000C (No smart card inserted.)"}), std::nullopt);
  // This error does carry a number, but one from a system call and not from PC/SC.
  EXPECT_EQ(ResultCode(api::SystemCallError("open", 0x0C)), std::nullopt);
}

TEST(Owners, ContextIsReleasedWhenItsOwnerGoes) {
  testing::FakePcscService service;
  {
    auto context = Context::Establish(service);
    ASSERT_TRUE(context.has_value());
  }
  EXPECT_EQ(service.calls, (std::vector<std::string>{"Establish 1", "Release 1"}));
}

TEST(Owners, CardIsDisconnectedWhenItsOwnerGoes) {
  // Declared before the context, so that it still exists when the context's owner calls Release on
  // it.
  testing::FakePcscService service;
  auto context = Context::Establish(service);
  ASSERT_TRUE(context.has_value());
  {
    auto card = CardConnection::Connect(service, **context, "R1");
    ASSERT_TRUE(card.has_value());
  }
  // No Release is in the list yet, because the context's owner is still in scope.
  EXPECT_EQ(service.calls, (std::vector<std::string>{"Establish 1", "Connect 1 R1", "Disconnect"}));
}

TEST(Owners, FailedConnectLeavesNothingToDisconnect) {
  testing::FakePcscService service;
  service.connectCodes["R1"].otherwise = testing::NO_SMARTCARD;
  auto context = Context::Establish(service);
  ASSERT_TRUE(context.has_value());
  EXPECT_FALSE(CardConnection::Connect(service, **context, "R1").has_value());
  EXPECT_EQ(service.disconnects, 0);
}

}  // namespace
}  // namespace extension::card_reader::pcsc
