/*
 * Checks the barcode encoder against the decoder: fields go through Encode, the bytes through
 * decoder::Decode, and the result is compared with what went in. RoundTripTest does this for OMS10
 * and OMS20 with pseudo-random fields, while single tests pin the ENP text, the raising of lower
 * case and the packing of name characters. Table tests give Encode fields it must refuse and
 * ParseDate good and bad dates. Dates are compared as local calendar days, so the round trip holds
 * a time zone for its whole run.
 */
#include "tools/barcode_encoder/encoder.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "extension/scanner/decoder/decoder.h"
#include "extension/scanner/utils/chars.h"
#include "local_time_zone.h"
#include "scanner_printers.h"

namespace extension::scanner {
namespace {

using namespace std::chrono;
using barcode_encoder::Encode;
using barcode_encoder::EncodeDayCount;
using barcode_encoder::EncodeFullName;
using barcode_encoder::Fields;
using barcode_encoder::ParseDate;

// The tick count is passed on as seconds without scaling, so model::TimePoint has to tick in
// seconds. The day is the one in the process's local zone, not in UTC.
year_month_day LocalDate(const model::TimePoint& when) {
  const std::time_t seconds = when.time_since_epoch().count();
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm counts years from 1900 and months from 0: 80 and 4 become 1980 and May.
  return year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
         day{static_cast<unsigned>(local.tm_mday)};
}

// Random readable fields: name parts of 1 to 12 letters, digits and signs of the alphabet (no separators),
// dates across the whole day-count range, numbers below 2^56.
class FieldGenerator {
 public:
  explicit FieldGenerator(std::uint32_t seed) : random_(seed) {}

  Fields Next(utils::PolicyType kind) {
    Fields fields;
    fields.kind = kind;
    fields.surname = Word();
    fields.name = Word();
    fields.patronymic = Word();
    // The range includes 3, which the round trip expects to come back as 0.
    fields.gender = static_cast<std::uint8_t>(Pick(0, 3));
    fields.birthDate = year_month_day(sys_days(year{1900} / January / 1) + days(Pick(0, 0xFFFF)));
    // About half of the sets keep no expiry date. The lowest pick, 256 days, is 14.09.1900, which
    // clears the limit of 13.09.1900 that Encode puts on expiry dates.
    if (Pick(0, 1) == 1)
      fields.expiryDate = year_month_day(sys_days(year{1900} / January / 1) + days(Pick(256, 0xFFFF)));
    fields.number = std::to_string(std::uniform_int_distribution<std::uint64_t>(0, (1ULL << 56) - 1)(random_));
    return fields;
  }

 private:
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  // Three parts of at most 12 characters and two separators make 38, below the 56 an OMS10 name
  // field holds, so a generated name is not refused for its length.
  std::string Word() {
    std::string text;
    const int length = Pick(1, 12);
    // Codes 1 to 62: everything but the filling space and the separating bar.
    for (int i = 0; i < length; ++i) text += utils::NAME_ALPHABET[static_cast<std::size_t>(Pick(1, 62))];
    return text;
  }

  std::mt19937 random_;
};

// Going through a number drops leading zeros; a result of exactly 15 digits then gets one zero in
// front. "123456789012345" becomes "0123456789012345", while "42" stays "42".
std::string ExpectedNumber(const std::string& digits) {
  std::string text = std::to_string(std::stoull(digits));
  return text.size() == 15 ? "0" + text : text;
}

class RoundTripTest : public ::testing::TestWithParam<utils::PolicyType> {
 protected:
  testing::LocalTimeZone zone_{"Europe/Moscow"};
};

TEST_P(RoundTripTest, DecodeGivesBackTheEncodedFields) {
  FieldGenerator generator(20240517);
  for (int i = 0; i < 500; ++i) {
    const Fields fields = generator.Next(GetParam());
    const auto message = Encode(fields);
    ASSERT_TRUE(message.has_value()) << message.error().text;
    const auto patient = decoder::Decode(*message);
    ASSERT_TRUE(patient.has_value()) << patient.error().text;
    SCOPED_TRACE(::testing::PrintToString(*patient));
    EXPECT_EQ(patient->fullName, fields.surname + " " + fields.name + " " + fields.patronymic);
    EXPECT_EQ(static_cast<int>(patient->gender), fields.gender <= 2 ? fields.gender : 0);
    EXPECT_EQ(patient->policyType, GetParam() == utils::PolicyType::OMS10 ? "OMS10" : "OMS20");
    EXPECT_EQ(patient->policyNumber, ExpectedNumber(fields.number));
    ASSERT_TRUE(patient->birthDate.has_value());
    EXPECT_EQ(LocalDate(*patient->birthDate), fields.birthDate);
    ASSERT_TRUE(patient->policyExpireDate.has_value());
    // A barcode encoded without an expiry date decodes to 01.01.3000, not to an unset date.
    EXPECT_EQ(LocalDate(*patient->policyExpireDate), fields.expiryDate.value_or(year{3000} / January / 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, RoundTripTest, ::testing::Values(utils::PolicyType::OMS10, utils::PolicyType::OMS20));

TEST(EncoderTest, EnpIsTheNumberText) {
  const auto message = Encode({.kind = utils::PolicyType::ENP, .number = "7700000012345678"});
  ASSERT_TRUE(message.has_value()) << message.error().text;
  const auto patient = decoder::Decode(*message);
  ASSERT_TRUE(patient.has_value());
  EXPECT_EQ(*patient, (model::Patient{.policyType = "ENP", .policyNumber = "7700000012345678"}));
}

// "ё" is the case to watch: in Unicode it lies outside the run from "а" to "я", so a plain shift
// of that run would miss it.
TEST(EncoderTest, LowerCaseCyrillicIsRaised) {
  const auto message = Encode(
      {.kind = utils::PolicyType::OMS20, .surname = "ёжиков", .name = "Пётр", .patronymic = "ильич", .number = "1"});
  ASSERT_TRUE(message.has_value()) << message.error().text;
  EXPECT_EQ(decoder::Decode(*message)->fullName, "ЁЖИКОВ ПЁТР ИЛЬИЧ");
}

// Four characters of 6 bits fill three bytes, high bits first: 0x38F411 splits into 14, 15, 16,
// 17, four neighbouring codes for four neighbouring letters.
TEST(EncoderTest, AlphabetExampleBytes) {
  const auto bytes = EncodeFullName("АБВГ", 4);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0x38, 0xF4, 0x11}));
}

struct ErrorCase {
  const char* name;
  Fields fields;
  std::string want;
};

class EncoderErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(EncoderErrorTest, NamesTheFieldThatCannotBeEncoded) {
  const auto message = Encode(GetParam().fields);
  ASSERT_FALSE(message.has_value());
  EXPECT_EQ(message.error().text, GetParam().want);
}

// Several cases sit just past a limit: 60 characters plus two separators make 62,
// 72057594037927936 is 2^56 itself, and 07.06.2079 is day 65536, one more than 16 bits hold. The
// lambda turns the case name into the test name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Errors, EncoderErrorTest,
    ::testing::Values(
        ErrorCase{"LatinLetter", {.surname = "SMITH", .number = "1"}, "character \"S\" is not in the barcode alphabet"},
        ErrorCase{"NameTooLongForOms10",
                  {.kind = utils::PolicyType::OMS10, .surname = std::string(60, '1'), .number = "1"},
                  "the full name has 62 characters, the field holds 56"},
        ErrorCase{"NumberNotDigits", {.number = "12ab"}, "policy number \"12ab\" is not a decimal number below 2^56"},
        ErrorCase{"NumberTooLarge",
                  {.number = "72057594037927936"},
                  "policy number \"72057594037927936\" is not a decimal number below 2^56"},
        ErrorCase{"EmptyNumber", {.number = ""}, "policy number \"\" is not a decimal number below 2^56"},
        ErrorCase{"EnpOfFifteen",
                  {.kind = utils::PolicyType::ENP, .number = "123456789012345"},
                  "an ENP number has 16 characters, \"123456789012345\" has 15"},
        ErrorCase{"BirthBefore1900",
                  {.birthDate = year{1899} / December / 31, .number = "1"},
                  "dates run from 01.01.1900 to 06.06.2079"},
        ErrorCase{"BirthAfter2079",
                  {.birthDate = year{2079} / June / 7, .number = "1"},
                  "dates run from 01.01.1900 to 06.06.2079"},
        ErrorCase{"ExpiryInTheFirst256Days",
                  {.expiryDate = year{1900} / September / 12, .number = "1"},
                  "an expiry date before 13.09.1900 cannot be encoded"},
        ErrorCase{"UnknownKind", {.kind = utils::PolicyType::UNKNOWN, .number = "1"}, "unknown barcode kind 0"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DateCase {
  const char* text;
  std::optional<year_month_day> want;
};

class ParseDateTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(ParseDateTest, ReadsDayMonthYear) {
  const auto date = ParseDate(GetParam().text);
  // Stops on a mismatch, so that below a read date guarantees an expected one to dereference.
  ASSERT_EQ(date.has_value(), GetParam().want.has_value()) << GetParam().text;
  if (date) {
    EXPECT_EQ(*date, *GetParam().want);
  }
}

// 1900 was no leap year but 2000 was, hence the two fates of 29.02. "-1.05.1980" has the ten
// characters of a good date, so checking length and dots alone would let it through.
INSTANTIATE_TEST_SUITE_P(Dates, ParseDateTest,
                         ::testing::Values(DateCase{"16.05.1980", year{1980} / May / 16},
                                           DateCase{"29.02.2000", year{2000} / February / 29},
                                           DateCase{"29.02.1900", std::nullopt}, DateCase{"1980-05-16", std::nullopt},
                                           DateCase{"16.5.1980", std::nullopt}, DateCase{"32.01.1980", std::nullopt},
                                           DateCase{"", std::nullopt}, DateCase{"-1.05.1980", std::nullopt}));

}  // namespace
}  // namespace extension::scanner
