/*
 * Checks two things about the model types: which policies `IsEmpty` calls empty, and the exact
 * text that records, messages and settings turn into. Both are table-driven, with a single
 * comparison in the test body and the cases listed below it. In the text tables the string is
 * produced while the case is built, so the body has nothing left to do but compare it with the
 * expected one. `PrintToString` reaches the `PrintTo` overloads of the included printers through
 * the namespace of its argument, so they must stay in the namespace of the records.
 */
#include <gtest/gtest.h>

#include <string>

#include "extension/model/card_data.h"
#include "extension/model/card_readers.h"
#include "extension/model/config/config.h"
#include "extension/model/input_message.h"
#include "extension/model/policy.h"
#include "extension/model/reader.h"
#include "tests/unit/core/model_printers.h"

namespace extension::model {
namespace {

// One policy and the answer expected for it; fields left out of the initialiser keep their
// defaults, so a case shows just what matters to it.
struct EmptyCase {
  // Becomes the last part of the test's name, so it has to be unique within the table and made of
  // letters, digits or underscores, as GoogleTest demands.
  const char* name;
  Policy policy;
  bool empty;
};

class IsEmptyTest : public testing::TestWithParam<EmptyCase> {};

TEST_P(IsEmptyTest, LooksAtNamesTypeAndNumberOnly) { EXPECT_EQ(IsEmpty(GetParam().policy), GetParam().empty); }

// Taken together the cases pin down the rule: a policy counts as filled when it has a number, or a
// type other than exactly "ENP", or both name and surname. "ENP" alone says nothing, yet "enp" is
// already another type because the comparison minds case. One of the two names is not enough, and
// device, card, patronymic, dates, gender and insurance number leave the record empty even when
// all are set.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsEmptyTest,
    testing::Values(EmptyCase{"EmptyRecord", {}, true}, EmptyCase{"OnlyNumber", {.number = "1234567890123456"}, false},
                    EmptyCase{"OnlyTypeEnp", {.type = "ENP"}, true},
                    EmptyCase{"OnlyTypeOms20", {.type = "OMS20"}, false},
                    EmptyCase{"SurnameWithoutName", {.surname = "Иванов"}, true},
                    EmptyCase{"NameWithoutSurname", {.name = "Иван"}, true},
                    EmptyCase{"BothNamesEnpNoNumber", {.name = "Иван", .surname = "Иванов", .type = "ENP"}, false},
                    EmptyCase{"BothNamesNoType", {.name = "Иван", .surname = "Иванов"}, false},
                    EmptyCase{"OtherFieldsDoNotCount",
                              {.device = "CARD_READER",
                               .card = "MHICard",
                               .patronymic = "Иванович",
                               .birthDate = "01.02.1990",
                               .gender = 1,
                               .issueDate = "03.04.2020",
                               .insuranceNumber = "12345678901"},
                              true},
                    EmptyCase{"TypeEnpInOtherCaseIsAType", {.type = "enp"}, false}),
    [](const auto& info) { return info.param.name; });

// Initialised by position, so the values must follow the order of the members of `Policy`; two
// text members swapped there would still compile and show up as a failure of the FullPolicy case.
const Policy FULL_POLICY{"CARD_READER", "MHICard",          "Иван",       "Иванов",     "Иванович", "01.02.1990", 2,
                         "OMS20",       "1234567890123456", "03.04.2020", "12345678901"};

// Holds finished text instead of a record, which lets one table type and one test body serve
// records of different types.
struct TextCase {
  const char* name;
  std::string text;
  std::string expected;
};

// Instantiated twice below; the prefixes Records and Config keep the two sets of test names apart.
class TextFormTest : public testing::TestWithParam<TextCase> {};

TEST_P(TextFormTest, MatchesTheFormat) { EXPECT_EQ(GetParam().text, GetParam().expected); }

// The expected strings fix every label, separator and line feed. Gender 255 must appear as digits
// and not as a raw byte. The reader named "r one" shows that a space inside a name is not marked
// off from the space between readers, and an empty list still prints its brackets.
INSTANTIATE_TEST_SUITE_P(
    Records, TextFormTest,
    testing::Values(
        TextCase{"EmptyPolicy", PolicyLines(Policy{}),
                 "Device - \nCard - \nName - \nSurname - \nPatronymic - \nBirthDate - \nGender - 0\nType - \n"
                 "Number - \nIssueDate - \nInsuranceNumber - \n"},
        TextCase{"FullPolicy", PolicyLines(FULL_POLICY),
                 "Device - CARD_READER\nCard - MHICard\nName - Иван\nSurname - Иванов\nPatronymic - Иванович\n"
                 "BirthDate - 01.02.1990\nGender - 2\nType - OMS20\nNumber - 1234567890123456\n"
                 "IssueDate - 03.04.2020\nInsuranceNumber - 12345678901\n"},
        TextCase{"GenderByteAsNumber", PolicyLines(Policy{.gender = 255}),
                 "Device - \nCard - \nName - \nSurname - \nPatronymic - \nBirthDate - \nGender - 255\nType - \n"
                 "Number - \nIssueDate - \nInsuranceNumber - \n"},
        TextCase{"ReaderWithCard", testing::PrintToString(Reader{"ACS ACR38U 00 00", true}),
                 "Name - ACS ACR38U 00 00, Card - true"},
        TextCase{"ReaderWithoutCard", testing::PrintToString(Reader{"scanner", false}), "Name - scanner, Card - false"},
        TextCase{"CardData", testing::PrintToString(CardData{"data", Policy{.number = "1"}}),
                 "Type - data, data - Device - \nCard - \nName - \nSurname - \nPatronymic - \nBirthDate - \n"
                 "Gender - 0\nType - \nNumber - 1\nIssueDate - \nInsuranceNumber - \n"},
        TextCase{"CardReaders", testing::PrintToString(CardReaders{"readers", {{"r one", true}, {"r2", false}}}),
                 "Type - readers, data - [{Name:r one Card:true} {Name:r2 Card:false}]"},
        TextCase{"CardReadersEmpty", testing::PrintToString(CardReaders{"readers", {}}), "Type - readers, data - []"},
        TextCase{"InputMessage", String(InputMessage{"readers"}), "Type - readers"}),
    [](const auto& info) { return info.param.name; });

// Some settings are not printed as stored. An empty listen address reads "loopback", while "*" is
// shown as it is. The card reader is named only when set, so the first device case ends after the
// serial port. The allowed hosts stay one text inside the brackets, commas included, and a
// negative maximum size keeps its sign. In the whole `Config` each section starts with a line
// feed, so the text begins with one too.
INSTANTIATE_TEST_SUITE_P(
    Config, TextFormTest,
    testing::Values(
        TextCase{"ServerConfig", config::String(config::ServerConfig{5000, true, "cert.pem", "key.pem", false, "*"}),
                 "port - 5000, use ssl - true, certificate file path - cert.pem, key file path - key.pem, "
                 "use ws - false, allowed hosts - [*], listen address - loopback"},
        TextCase{"EveryAddress", config::String(config::ServerConfig{.allowedHosts = "*", .listenAddress = "*"}),
                 "port - 0, use ssl - false, certificate file path - , key file path - , use ws - false, "
                 "allowed hosts - [*], listen address - *"},
        TextCase{"AllowedHostsListAsOneText",
                 config::String(config::ServerConfig{.allowedHosts = "a.local,b.local:8080"}),
                 "port - 0, use ssl - false, certificate file path - , key file path - , use ws - false, "
                 "allowed hosts - [a.local,b.local:8080], listen address - loopback"},
        TextCase{"DeviceConfig", config::String(config::DeviceConfig{"/dev/ttyUSB0"}), "serial port - /dev/ttyUSB0"},
        TextCase{"DeviceConfigNamesACardReaderSetting",
                 config::String(config::DeviceConfig{.serialPort = "", .cardReader = "*"}),
                 "serial port - , card reader - *"},
        TextCase{"LogConfig", config::String(config::LogConfig{true, "agent.log", -1, 3, 14}),
                 "write to file - true, log file path - agent.log, max size - -1, max backups - 3, max age - 14"},
        TextCase{"ConfigOfDefaults",
                 config::String(config::Config{.server = {5000, false, "cert.pem", "key.pem", false, "*"},
                                               .log = {false, "", 5, 3, 14}}),
                 "\nServer config: port - 5000, use ssl - false, certificate file path - cert.pem, "
                 "key file path - key.pem, use ws - false, allowed hosts - [*], listen address - loopback"
                 "\nDevice config: serial port - "
                 "\nLog config: write to file - false, log file path - , max size - 5, max backups - 3, max age - 14"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace extension::model
