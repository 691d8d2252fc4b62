/*
 * Tests which reader a card read uses, first the choice alone and then whole reads through the
 * receiver. An empty setting means the first reader, a single star the first whose card a type
 * accepts, and other text a part of the reader's name. With the star, a refused card is remembered
 * by its reader's name and state, so later reads skip it until the state counts another event. The
 * receiver keeps this memory between reads, so the order of reads and state changes within a test
 * matters.
 */
#include "extension/card_reader/reader_choice.h"

#include <gtest/gtest.h>

#include "extension/card_reader/receiver.h"
#include "tests/unit/captured_log.h"
#include "tests/unit/card_reader/fake_pcsc_service.h"

namespace extension::card_reader {
namespace {

using testing::FakePcscService;

// Flags from the low half of a reader's state. The tests put the event count in the upper half:
// (3u << 16) | PRESENT is a card present after three events.
constexpr std::uint32_t PRESENT = pcsc::STATE_PRESENT;
constexpr std::uint32_t EMPTY = 0x0010;
constexpr std::uint32_t IN_USE = 0x0100;

// The choice alone: which reader a setting picks.
struct PickCase {
  const char* name;
  const char* setting;
  std::vector<std::string> readers;
  // Empty when no reader fits, which is a result of its own and not a fall back to the first
  // reader.
  std::optional<std::string> picked;
};

class ReaderPickTest : public ::testing::TestWithParam<PickCase> {};

TEST_P(ReaderPickTest, PicksTheReaderTheSettingNames) {
  EXPECT_EQ(ReaderChoice(GetParam().setting).Pick(GetParam().readers), GetParam().picked);
}

// The order matters: the last two names share their beginning, so a part found in both must pick
// the earlier one, and only a longer part reaches the last.
const std::vector<std::string> DESK{"Token Reader 00 00", "ACME CardMan 3121 01 00", "ACME CardMan 3121 02 00"};

// A star within a longer text is an ordinary character, so Card* fits none of these names although
// Card alone would.
INSTANTIATE_TEST_SUITE_P(Cases, ReaderPickTest,
                         ::testing::Values(PickCase{"EmptyIsTheFirst", "", DESK, DESK[0]},
                                           PickCase{"PartOfTheName", "CardMan", DESK, DESK[1]},
                                           PickCase{"LetterCaseAside", "cardMAN 3121 02", DESK, DESK[2]},
                                           PickCase{"TheWholeName", "Token Reader 00 00", DESK, DESK[0]},
                                           PickCase{"NoNameHoldsIt", "Omnikey", DESK, std::nullopt},
                                           PickCase{"NoReaderAtAll", "CardMan", {}, std::nullopt},
                                           PickCase{"NotAPattern", "Card*", DESK, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only a lone star has the special meaning; two of them are already a name to look for.
TEST(ReaderChoiceTest, RuleFollowsTheSetting) {
  EXPECT_EQ(ReaderChoice("").GetRule(), ReaderChoice::Rule::FIRST);
  EXPECT_EQ(ReaderChoice("*").GetRule(), ReaderChoice::Rule::ACCEPTED);
  EXPECT_EQ(ReaderChoice("**").GetRule(), ReaderChoice::Rule::NAMED);
}

TEST(ReaderChoiceTest, ARefusedCardIsKnownUntilItsReaderCountsAnotherEvent) {
  ReaderChoice choice("*");
  // The count decides and not the flags: 5 with PRESENT is another card than 3 with PRESENT, while
  // IN_USE on top of 3 is still the same one.
  const std::uint32_t seen = (3u << 16) | PRESENT;
  EXPECT_FALSE(choice.KnownRefused("R1", seen));
  choice.NoteRefused("R1", seen);
  EXPECT_TRUE(choice.KnownRefused("R1", seen));
  EXPECT_TRUE(choice.KnownRefused("R1", seen | IN_USE));  // another program using it: still the same card
  EXPECT_FALSE(choice.KnownRefused("R2", seen));
  EXPECT_FALSE(choice.KnownRefused("R1", (5u << 16) | PRESENT));  // taken out and put back in
  EXPECT_FALSE(choice.KnownRefused("R1", (4u << 16) | EMPTY));    // taken out
}

TEST(ReaderChoiceTest, AReaderGoneTakesItsRefusedCardWithIt) {
  ReaderChoice choice("*");
  choice.NoteRefused("R1", PRESENT);
  choice.NoteRefused("R2", PRESENT);
  // A reader that is plugged in again may show the same state with another card in it, so what was
  // known under its name must go.
  choice.KeepOnly({"R2"});
  EXPECT_FALSE(choice.KnownRefused("R1", PRESENT));
  EXPECT_TRUE(choice.KnownRefused("R2", PRESENT));
}

// The choice in card reads over the scripted service. The card types select their application: a policy card
// answers 90 00 and is read, a signature token answers 6A 82 (not found) and is refused by each.
class SelectingCardType final : public card_type::CardTypeHandler {
 public:
  // Both card types send the same bytes, so a refused card costs two identical commands and an
  // accepted one a single command.
  static inline const pcsc::Bytes SELECT{0x00, 0xA4, 0x04, 0x00};
  explicit SelectingCardType(std::string name) : name_(std::move(name)) {}
  std::string_view Name() const override { return name_; }
  card_type::CardRead Read(pcsc::CardConnection& card) const override {
    const auto answer = card.Transmit(SELECT);
    // A failed transmission and an error status are treated alike: no record, which means that
    // this type does not take the card.
    if (!answer || !answer->IsSuccess()) return std::nullopt;
    model::Policy policy;
    policy.card = name_;
    return policy;
  }

 private:
  std::string name_;
};

const pcsc::Bytes OK{0x90, 0x00};
const pcsc::Bytes NOT_FOUND{0x6A, 0x82};

class ReaderChoiceReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_shared<FakePcscService>();
    // The token comes first, so a read that gets the policy must have passed over a refused card.
    service_->readers = {"Token 00 00", "Policy 01 00"};
  }

  std::unique_ptr<CardReaderReceiver> MakeReceiver(std::string setting) {
    auto receiver =
        std::make_unique<CardReaderReceiver>(log_, service_,
                                             card_type::CardTypes{std::make_shared<SelectingCardType>("ACard"),
                                                                  std::make_shared<SelectingCardType>("BCard")});
    // The choice is set before the first read, so no test reads with a default one.
    receiver->ChooseReaders(ReaderChoice(std::move(setting)));
    return receiver;
  }

  // The token refuses both types' SELECT; the policy card takes the first.
  void ScriptTokenThenPolicy() {
    service_->script.push_back({.command = SelectingCardType::SELECT, .answer = NOT_FOUND});
    service_->script.push_back({.command = SelectingCardType::SELECT, .answer = NOT_FOUND});
    ScriptPolicy();
  }
  void ScriptPolicy() { service_->script.push_back({.command = SelectingCardType::SELECT, .answer = OK}); }

  testing_log::CapturedLog log_;
  std::shared_ptr<FakePcscService> service_;
};

TEST_F(ReaderChoiceReadTest, UnsetReadsOnlyTheFirstReader) {
  service_->script = {{.command = SelectingCardType::SELECT, .answer = NOT_FOUND},
                      {.command = SelectingCardType::SELECT, .answer = NOT_FOUND}};
  auto receiver = MakeReceiver("");
  const auto read = receiver->GetData();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text, "Card read data error");
  // Two commands, one for each type, all to the first reader: the policy card in the second is not
  // asked, although it would be accepted.
  EXPECT_EQ(service_->commandsTo, (std::map<std::string, int>{{"Token 00 00", 2}}));
  EXPECT_EQ(receiver->Status().reader, "Token 00 00");
}

TEST_F(ReaderChoiceReadTest, StarReadsTheFirstReaderWhoseCardATypeAccepts) {
  ScriptTokenThenPolicy();
  auto receiver = MakeReceiver("*");
  const auto read = receiver->GetData();
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(read->card, "ACard");
  EXPECT_EQ(receiver->Status().reader, "Policy 01 00");
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"Card readers: \"Token 00 00\", \"Policy 01 00\"",
                                                    "Card reader in use: \"Policy 01 00\""}));
}

TEST_F(ReaderChoiceReadTest, StarSendsARefusedCardNoCommandUntilItIsTakenOut) {
  ScriptTokenThenPolicy();
  // With the accepted answer scripted above this makes ten, one per read, behind the token's two
  // refusals: 12 commands for 10 reads.
  for (int read = 1; read < 10; ++read) ScriptPolicy();  // the script fails the test on any command to the token
  auto receiver = MakeReceiver("*");
  for (int read = 0; read < 10; ++read) ASSERT_TRUE(receiver->GetData().has_value()) << "read " << read;
  EXPECT_EQ(service_->commandsTo, (std::map<std::string, int>{{"Token 00 00", 2}, {"Policy 01 00", 10}}));
  // One line for the reader in use, not one per read.
  EXPECT_EQ(log_.Lines().size(), 2u);

  // Taken out and put back in: the reader has counted two events, and the card is tried once more.
  service_->readerStates["Token 00 00"] = (2u << 16) | PRESENT;
  // The first of the next two reads asks the token again, with two refusals, before it gets to the
  // policy card; the second read skips the token and needs one answer. The token's total is then 2
  // + 2 = 4.
  ScriptTokenThenPolicy();
  ScriptPolicy();
  ASSERT_TRUE(receiver->GetData().has_value());
  ASSERT_TRUE(receiver->GetData().has_value());
  EXPECT_EQ(service_->commandsTo["Token 00 00"], 4);
  EXPECT_TRUE(service_->script.empty());
}

TEST_F(ReaderChoiceReadTest, StarConnectsToNoEmptyReader) {
  service_->readerStates["Token 00 00"] = EMPTY;
  ScriptPolicy();
  auto receiver = MakeReceiver("*");
  ASSERT_TRUE(receiver->GetData().has_value());
  // One status call covers both readers, and the only connection is to the second. No Release
  // follows, as the receiver is still alive.
  EXPECT_EQ(service_->calls, (std::vector<std::string>{"Establish 1", "List 1", "Status 1 Token 00 00 Policy 01 00",
                                                       "Connect 1 Policy 01 00", "Disconnect"}));
}

TEST_F(ReaderChoiceReadTest, StarWithNoAcceptedCardIsTheReadErrorAndNamesNoReader) {
  service_->readers = {"Token 00 00"};
  service_->script = {{.command = SelectingCardType::SELECT, .answer = NOT_FOUND},
                      {.command = SelectingCardType::SELECT, .answer = NOT_FOUND}};
  auto receiver = MakeReceiver("*");
  // The first read uses up both scripted refusals, so the two after it must fail without sending a
  // command, yet with the same error text.
  for (int read = 0; read < 3; ++read) {
    const auto outcome = receiver->GetData();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text, "Card read data error");
  }
  EXPECT_EQ(service_->commandsTo["Token 00 00"], 2);
  const auto status = receiver->Status();
  EXPECT_EQ(status.reader, "");
  // A token left in its reader is nothing to read, not a fault of the device.
  EXPECT_EQ(status.state, "ready");
}

TEST_F(ReaderChoiceReadTest, StarTriesEveryCardWhenTheServiceCannotTellTheReadersStates) {
  // A policy card left unread would be worse than a token asked again.
  service_->statusCodes.otherwise = testing::NO_SERVICE;
  // Two full rounds are scripted because without states no refusal can be recognised again: two
  // reads of two commands each make the token's 4.
  ScriptTokenThenPolicy();
  ScriptTokenThenPolicy();
  auto receiver = MakeReceiver("*");
  ASSERT_TRUE(receiver->GetData().has_value());
  ASSERT_TRUE(receiver->GetData().has_value());
  EXPECT_EQ(service_->commandsTo["Token 00 00"], 4);
}

TEST_F(ReaderChoiceReadTest, ANameReadsThatReader) {
  ScriptPolicy();
  auto receiver = MakeReceiver("policy");
  const auto read = receiver->GetData();
  ASSERT_TRUE(read.has_value()) << read.error().text;
  // The setting matches with letter case aside, and the token in the first reader gets no command
  // at all.
  EXPECT_EQ(service_->commandsTo, (std::map<std::string, int>{{"Policy 01 00", 1}}));
  EXPECT_EQ(receiver->Status().reader, "Policy 01 00");
  EXPECT_EQ(log_.Lines().back(), "Card reader in use: \"Policy 01 00\"");
}

TEST_F(ReaderChoiceReadTest, ANameNoReaderHoldsIsTheReadErrorWithItsReason) {
  auto receiver = MakeReceiver("Omnikey");
  const auto read = receiver->GetData();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text, "Card read data error");
  EXPECT_EQ(service_->connects, 0);
  const auto status = receiver->Status();
  EXPECT_EQ(status.state, "error");
  // The caller gets the general error text; the reason, with the setting quoted, is added in the
  // status only.
  EXPECT_EQ(status.error, "Card read data error (no card reader's name contains \"Omnikey\")");
  EXPECT_EQ(status.reader, "");
}

TEST_F(ReaderChoiceReadTest, TheReaderInUseIsLoggedWhenItChanges) {
  auto receiver = MakeReceiver("*");
  ScriptTokenThenPolicy();
  ASSERT_TRUE(receiver->GetData().has_value());
  // The policy card moves to the first reader, where the token was.
  service_->readerStates["Token 00 00"] = (2u << 16) | PRESENT;
  // The raised count makes the first reader's card a new one. With the old state its refusal would
  // still be remembered, and the read would go on to the second reader.
  ScriptPolicy();
  ASSERT_TRUE(receiver->GetData().has_value());
  ScriptPolicy();
  ASSERT_TRUE(receiver->GetData().has_value());
  // Three reads give two reader lines: the third uses the same reader as the second and logs
  // nothing.
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"Card readers: \"Token 00 00\", \"Policy 01 00\"",
                                      "Card reader in use: \"Policy 01 00\"", "Card reader in use: \"Token 00 00\""}));
}

}  // namespace
}  // namespace extension::card_reader
