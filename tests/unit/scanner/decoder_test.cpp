/*
 * Checks the decoding of policy barcodes into a Patient. Layout builds a zero-filled message of
 * either binary kind, a test places its field's bytes at that kind's offsets, and DecodeOk decodes
 * the result and reports a failure. Field tables come first, then whole messages, the 16-byte ENP
 * form, the length limits and the printed text. The tests run in a fixed time zone, because the
 * decoded dates are local midnights.
 */
#include "extension/scanner/decoder/decoder.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "extension/scanner/model/patient.h"
#include "local_time_zone.h"
#include "scanner_printers.h"

namespace extension::scanner::decoder {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The shortest lengths that decode. In both kinds the expiry date's two bytes come last: at 54 and
// 55 in OMS10, at 63 and 64 in OMS20.
constexpr std::size_t OMS10_LENGTH = 56;
constexpr std::size_t OMS20_LENGTH = 65;

// A zero-filled message of the kind's minimum length with `bytes` placed at `offset`.
Bytes Layout(std::uint8_t kind, std::size_t offset = 0, const Bytes& bytes = {}) {
  // A kind other than 1 gets the OMS20 length.
  Bytes message(kind == 1 ? OMS10_LENGTH : OMS20_LENGTH, 0);
  // Written before the copy, so bytes placed at offset 0 would replace the kind. The bytes must
  // fit in the message at their offset; nothing here checks it.
  message[0] = kind;
  std::copy(bytes.begin(), bytes.end(), message.begin() + static_cast<std::ptrdiff_t>(offset));
  return message;
}

std::string Times(std::string_view text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

Bytes Repeated(const Bytes& pattern, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), pattern.begin(), pattern.end());
  return out;
}

struct CivilDate {
  int year;
  int month;
  int day;
  bool operator==(const CivilDate&) const = default;
};

// Lets GoogleTest print a readable date when a comparison fails, instead of the raw bytes of the
// struct.
std::ostream& operator<<(std::ostream& out, const CivilDate& d) {
  return out << d.day << "." << d.month << "." << d.year;
}

// The local calendar date of a point in time, which must be local midnight.
CivilDate LocalDate(const std::optional<model::TimePoint>& when) {
  // EXPECT, because ASSERT cannot be used in a function that returns a value. The early return
  // gives 0.0.0, which equals no date in the tables, so the caller's comparison fails as well.
  EXPECT_TRUE(when.has_value());
  if (!when) return {};
  const std::time_t seconds = when->time_since_epoch().count();
  std::tm local{};
  localtime_r(&seconds, &local);
  // None of the three parts can be negative, so the sum is zero only at exactly 00:00:00.
  EXPECT_EQ(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec, 0) << "not local midnight";
  // std::tm counts years from 1900 and months from 0.
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

model::Patient DecodeOk(const Bytes& message) {
  // The error text is read only when the check fails. The caller then gets an empty patient and
  // its own comparisons go on, instead of touching a missing value.
  auto patient = Decode(message);
  EXPECT_TRUE(patient.has_value()) << patient.error().text;
  return patient.value_or(model::Patient{});
}

// A zone east of UTC: a date taken at UTC midnight would show 03:00 here, not local midnight.
class DecoderTest : public ::testing::Test {
 protected:
  // The POSIX form reverses the sign: "MSK-3" is three hours ahead of UTC. As a fixture member it
  // is in place before the test body runs.
  testing::LocalTimeZone zone_{"MSK-3"};
};

struct FullNameCase {
  const char* name;
  std::uint8_t kind;
  std::size_t offset;
  Bytes bytes;
  std::string want;
};

class FullNameTest : public DecoderTest, public ::testing::WithParamInterface<FullNameCase> {};

// Characters are six bits each, packed from the high bit down, so three bytes hold four. For
// example 38 F4 11 splits into 001110 001111 010000 010001, the codes 14 to 17, and must give
// "АБВГ".
TEST_P(FullNameTest, DecodesTheSixBitField) {
  const FullNameCase& c = GetParam();
  EXPECT_EQ(DecodeOk(Layout(c.kind, c.offset, c.bytes)).fullName, c.want);
}

// Padding and bars differ: code 0 is trimmed at the ends, while the bar, code 63, becomes a space
// that is kept even there. The full fields test the capacity: 51 bytes from offset 9 hold 68
// characters in OMS20, and 42 bytes hold 56 in OMS10, each ending just before the gender byte.
INSTANTIATE_TEST_SUITE_P(
    Names, FullNameTest,
    ::testing::Values(FullNameCase{"StandardOrder", 2, 9, {0x38, 0xF4, 0x11}, "АБВГ"},
                      // OMS10 stores the field reversed: the three bytes at its end are read first.
                      FullNameCase{"ReverseOrder", 1, 48, {0x11, 0xF4, 0x38}, "АБВГ"},
                      FullNameCase{"AllZeroOms20", 2, 9, {}, ""}, FullNameCase{"AllZeroOms10", 1, 9, {}, ""},
                      FullNameCase{"BarsBecomeSpaces", 2, 9, {0x3B, 0xF3, 0xFF, 0x40}, "А Б В"},
                      FullNameCase{"TrailingBarStaysAsSpace", 2, 9, {0x3B, 0xF3, 0xFF}, "А Б "},
                      FullNameCase{"LeadingBarStaysAsSpace", 2, 9, {0xFC, 0xE0}, " А"},
                      FullNameCase{"LeadingSpacesTrimmed", 2, 9, {0x00, 0xE0}, "А"},
                      FullNameCase{"QuoteYoAndSoftHardSigns", 2, 9, {0x0D, 0x4A, 0x6A, 0xAC}, "\u2018ЁЬЪЫ"},
                      FullNameCase{"Asterisks", 2, 9, {0xBF, 0xE0}, "**"},
                      FullNameCase{"FullOms20Field", 2, 9, Repeated({0x38, 0xE3, 0x8E}, 17), Times("А", 68)},
                      FullNameCase{"FullOms10Field", 1, 9, Repeated({0x8E, 0xE3, 0x38}, 14), Times("А", 56)}),
    [](const auto& info) { return std::string(info.param.name); });

struct NumberCase {
  const char* name;
  Bytes bytes;
  std::string want;
};

class PolicyNumberTest : public DecoderTest, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(PolicyNumberTest, WritesTheNumberInDecimal) {
  const NumberCase& c = GetParam();
  // The number has the same place in both kinds, offset 2, so each case runs against both.
  EXPECT_EQ(DecodeOk(Layout(2, 2, c.bytes)).policyNumber, c.want);
  EXPECT_EQ(DecodeOk(Layout(1, 2, c.bytes)).policyNumber, c.want);
}

// Seven bytes are read as one integer, high byte first: the largest is 2^56 - 1, which has 17
// digits. A leading zero is added to the 15-digit value to make 16; the 14-digit and shorter
// values are left as they are.
INSTANTIATE_TEST_SUITE_P(
    Numbers, PolicyNumberTest,
    ::testing::Values(
        NumberCase{"SixteenDigits", {0x04, 0x62, 0xD5, 0x3C, 0x8A, 0xBA, 0xC0}, "1234567890123456"},
        NumberCase{"FifteenDigitsGetALeadingZero", {0x00, 0x70, 0x48, 0x86, 0x0D, 0xDF, 0x79}, "0123456789012345"},
        NumberCase{"Zero", {0, 0, 0, 0, 0, 0, 0}, "0"},
        NumberCase{"ShortNumberStaysShort", {0, 0, 0, 0, 0, 0, 0x2A}, "42"},
        NumberCase{"FourteenDigitsStay", {0x00, 0x5A, 0xF3, 0x10, 0x7A, 0x3F, 0xFF}, "99999999999999"},
        NumberCase{"LargestSeventeenDigits", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "72057594037927935"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DateCase {
  const char* name;
  std::uint8_t b1;
  std::uint8_t b2;
  CivilDate want;
};

class BirthDateTest : public DecoderTest, public ::testing::WithParamInterface<DateCase> {};

// The two bytes form a day count, high byte first, with 0 as 1 January 1900. For example 72 AB is
// 29355; 1 January 1980 is day 29219, and the remaining 136 days lead to 16 May.
TEST_P(BirthDateTest, CountsDaysFrom1900AtLocalMidnight) {
  const DateCase& c = GetParam();
  EXPECT_EQ(LocalDate(DecodeOk(Layout(2, 61, {c.b1, c.b2})).birthDate), c.want);
  EXPECT_EQ(LocalDate(DecodeOk(Layout(1, 52, {c.b1, c.b2})).birthDate), c.want);
}

// The low byte must keep its full eight bits even when it is below 16: 72 05 is 0x7205, or 29189
// days. FF FF is the last day that two bytes can reach.
INSTANTIATE_TEST_SUITE_P(Dates, BirthDateTest,
                         ::testing::Values(DateCase{"May1980", 0x72, 0xAB, {1980, 5, 16}},
                                           DateCase{"LowByteBelow16", 0x72, 0x05, {1979, 12, 2}},
                                           DateCase{"FirstDay", 0x00, 0x00, {1900, 1, 1}},
                                           DateCase{"LastDay", 0xFF, 0xFF, {2079, 6, 6}}),
                         [](const auto& info) { return std::string(info.param.name); });

class ExpiryDateTest : public DecoderTest, public ::testing::WithParamInterface<DateCase> {};

// Looks at the first byte alone: when it is zero, the second is ignored and the date is 1 January
// 3000. Otherwise the count works as for the birth date: 01 05 is 261 days, which is 19 September
// 1900.
TEST_P(ExpiryDateTest, FirstByteZeroMeansNoExpiry) {
  const DateCase& c = GetParam();
  EXPECT_EQ(LocalDate(DecodeOk(Layout(2, 63, {c.b1, c.b2})).policyExpireDate), c.want);
  EXPECT_EQ(LocalDate(DecodeOk(Layout(1, 54, {c.b1, c.b2})).policyExpireDate), c.want);
}

// With a first byte of 1 or more, the smallest count that is read as a date is 256.
INSTANTIATE_TEST_SUITE_P(Dates, ExpiryDateTest,
                         ::testing::Values(DateCase{"NoExpiry00", 0x00, 0x00, {3000, 1, 1}},
                                           DateCase{"NoExpiry05", 0x00, 0x05, {3000, 1, 1}},
                                           DateCase{"NoExpiryFF", 0x00, 0xFF, {3000, 1, 1}},
                                           DateCase{"DayCount", 0x01, 0x05, {1900, 9, 19}},
                                           DateCase{"LastDay", 0xFF, 0xFF, {2079, 6, 6}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct GenderCase {
  std::uint8_t byte;
  model::GenderType want;
};

class GenderTest : public DecoderTest, public ::testing::WithParamInterface<GenderCase> {};

// The gender byte sits just before the birth date in both kinds, at 60 in OMS20 and at 51 in
// OMS10. A value outside 1 and 2 is not an error; the message still decodes.
TEST_P(GenderTest, OnlyOneAndTwoAreKnown) {
  const GenderCase& c = GetParam();
  EXPECT_EQ(DecodeOk(Layout(2, 60, {c.byte})).gender, c.want);
  EXPECT_EQ(DecodeOk(Layout(1, 51, {c.byte})).gender, c.want);
}

INSTANTIATE_TEST_SUITE_P(Genders, GenderTest,
                         ::testing::Values(GenderCase{0, model::GenderType::UNKNOWN},
                                           GenderCase{1, model::GenderType::MALE},
                                           GenderCase{2, model::GenderType::FEMALE},
                                           GenderCase{3, model::GenderType::UNKNOWN},
                                           GenderCase{255, model::GenderType::UNKNOWN}));

struct WholeMessageCase {
  const char* name;
  std::uint8_t kind;
  Bytes number;            // the policy number's field, at offset 2
  std::size_t nameOffset;  // where the full name's bytes go
  Bytes fullName;
  std::vector<std::pair<std::size_t, std::uint8_t>> fields;  // the gender and the dates, at their offsets
  std::string wantFullName;
  model::GenderType wantGender;
  std::string wantPolicyType;
  std::string wantPolicyNumber;
  CivilDate wantBirthDate;
  CivilDate wantExpireDate;
};

class WholeMessageTest : public DecoderTest, public ::testing::WithParamInterface<WholeMessageCase> {};

// The field tables set one field at a time. Here neighbouring fields are filled together, so a
// field that read into the next one would show.
TEST_P(WholeMessageTest, DecodesEveryField) {
  const WholeMessageCase& c = GetParam();
  Bytes message = Layout(c.kind, 2, c.number);
  std::copy(c.fullName.begin(), c.fullName.end(), message.begin() + static_cast<std::ptrdiff_t>(c.nameOffset));
  // Single bytes are written last, over the zero-filled layout. A byte not listed stays zero.
  for (const auto& [offset, value] : c.fields) message[offset] = value;
  const model::Patient patient = DecodeOk(message);
  EXPECT_EQ(patient.fullName, c.wantFullName);
  EXPECT_EQ(patient.gender, c.wantGender);
  EXPECT_EQ(patient.policyType, c.wantPolicyType);
  EXPECT_EQ(patient.policyNumber, c.wantPolicyNumber);
  EXPECT_EQ(LocalDate(patient.birthDate), c.wantBirthDate);
  EXPECT_EQ(LocalDate(patient.policyExpireDate), c.wantExpireDate);
}

// The OMS10 name ends at byte 50, right against the gender at 51. The OMS20 case lists no expiry
// bytes, so they stay zero and the expected date is the one for no expiry.
INSTANTIATE_TEST_SUITE_P(
    Kinds, WholeMessageTest,
    ::testing::Values(WholeMessageCase{.name = "Oms10",
                                       .kind = 1,
                                       .number = {0x04, 0x62, 0xD5, 0x3C, 0x8A, 0xBA, 0xC0},
                                       .nameOffset = 48,
                                       .fullName = {0x11, 0xF4, 0x38},
                                       .fields = {{51, 2}, {52, 0x72}, {53, 0xAB}, {54, 0x01}, {55, 0x05}},
                                       .wantFullName = "АБВГ",
                                       .wantGender = model::GenderType::FEMALE,
                                       .wantPolicyType = "OMS10",
                                       .wantPolicyNumber = "1234567890123456",
                                       .wantBirthDate = {1980, 5, 16},
                                       .wantExpireDate = {1900, 9, 19}},
                      WholeMessageCase{.name = "Oms20",
                                       .kind = 2,
                                       .number = {0x00, 0x70, 0x48, 0x86, 0x0D, 0xDF, 0x79},
                                       .nameOffset = 9,
                                       .fullName = {0x3B, 0xF3, 0xFF, 0x40},
                                       .fields = {{60, 1}, {61, 0x72}, {62, 0x05}},
                                       .wantFullName = "А Б В",
                                       .wantGender = model::GenderType::MALE,
                                       .wantPolicyType = "OMS20",
                                       .wantPolicyNumber = "0123456789012345",
                                       .wantBirthDate = {1979, 12, 2},
                                       .wantExpireDate = {3000, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DecoderTest, BytesAfterTheLayoutAreIgnored) {
  Bytes shortest = Layout(2, 2, {0, 0, 0, 0, 0, 0, 0x2A});
  Bytes longer = shortest;
  // The tail is 0xFF rather than zero, so a field measured from the end of the message instead of
  // from its start would change the result.
  longer.resize(200, 0xFF);
  EXPECT_EQ(DecodeOk(longer), DecodeOk(shortest));
}

TEST_F(DecoderTest, EnpMessageIsItsNumberText) {
  const std::string number = "1234567890123456";
  const model::Patient patient = DecodeOk(Bytes(number.begin(), number.end()));
  // Compares the whole patient: the name, the gender and both dates must keep their defaults,
  // since this form carries only the number.
  EXPECT_EQ(patient, (model::Patient{.policyType = "ENP", .policyNumber = number}));
}

// The length is looked at before the kind byte: 16 bytes starting with 1 are not taken for an
// OMS10 message that is too short. The first byte stays in the number unchanged.
TEST_F(DecoderTest, SixteenBytesStartingWithOneAreEnp) {
  Bytes message(16, '9');
  message[0] = 1;
  const model::Patient patient = DecodeOk(message);
  EXPECT_EQ(patient.policyType, "ENP");
  EXPECT_EQ(patient.policyNumber, "\x01" + std::string(15, '9'));
}

struct ErrorCase {
  const char* name;
  // At least 1, since the test writes the first byte.
  std::size_t size;
  std::uint8_t first;
  std::string want;
};

class DecodeErrorTest : public DecoderTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(DecodeErrorTest, FailsWithoutReadingPastTheEnd) {
  const ErrorCase& c = GetParam();
  // Exactly sized, so that AddressSanitizer catches any read past the message.
  const auto message = std::make_unique<std::uint8_t[]>(c.size);
  // The filler is not zero, so bytes beyond the first do not look like an empty layout.
  std::fill_n(message.get(), c.size, 0xFF);
  message[0] = c.first;
  const auto patient = Decode(std::span<const std::uint8_t>(message.get(), c.size));
  // Stops here on an unexpected success, because error() may be called only when there is no
  // value.
  ASSERT_FALSE(patient.has_value());
  EXPECT_EQ(patient.error().text, c.want);
}

// The kind is judged before the length: a single byte of unknown kind reports the kind, not a
// short message. For the known kinds 17 bytes is one more than the ENP form, and 55 and 64 are one
// byte short of the layout.
INSTANTIATE_TEST_SUITE_P(
    Errors, DecodeErrorTest,
    ::testing::Values(ErrorCase{"UnknownKind", 70, 3, "Unknown policy type"},
                      ErrorCase{"UnknownKindZero", 65, 0, "Unknown policy type"},
                      ErrorCase{"OneByte", 1, 7, "Unknown policy type"},
                      ErrorCase{"Oms10Of17Bytes", 17, 1, "Policy barcode too short: OMS10 needs 56 bytes, got 17"},
                      ErrorCase{"Oms10Of55Bytes", 55, 1, "Policy barcode too short: OMS10 needs 56 bytes, got 55"},
                      ErrorCase{"Oms20Of17Bytes", 17, 2, "Policy barcode too short: OMS20 needs 65 bytes, got 17"},
                      ErrorCase{"Oms20Of64Bytes", 64, 2, "Policy barcode too short: OMS20 needs 65 bytes, got 64"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ShortestCase {
  const char* name;
  std::size_t size;
  std::uint8_t first;
};

class ShortestLayoutTest : public DecoderTest, public ::testing::WithParamInterface<ShortestCase> {};

// The counterpart of the last error cases: one byte more, 56 instead of 55 and 65 instead of 64,
// and the message decodes. The buffer is again exactly sized, so the last field must end with it.
TEST_P(ShortestLayoutTest, DecodesAtExactlyTheLayoutLength) {
  const ShortestCase& c = GetParam();
  const auto message = std::make_unique<std::uint8_t[]>(c.size);
  std::fill_n(message.get(), c.size, 0);
  message[0] = c.first;
  const auto patient = Decode(std::span<const std::uint8_t>(message.get(), c.size));
  EXPECT_TRUE(patient.has_value()) << patient.error().text;
}

INSTANTIATE_TEST_SUITE_P(Layouts, ShortestLayoutTest,
                         ::testing::Values(ShortestCase{"Oms10", 56, 1}, ShortestCase{"Oms20", 65, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DecoderTest, PatientTextForm) {
  Bytes message = Layout(2, 2, {0, 0, 0, 0, 0, 0, 0x2A});
  // The final C0 supplies the low bits of the second letter; the zero bits after it are padding
  // and are trimmed from the name.
  const Bytes name = {0x3B, 0xF3, 0xC0};  // А|Б
  std::copy(name.begin(), name.end(), message.begin() + 9);
  message[60] = 1;
  message[61] = 0x72;
  message[62] = 0xAB;
  // The gender is printed as its number and the dates with the zone's offset and name, so the text
  // depends on the fixture's zone. The expiry bytes were left zero, hence the year 3000.
  EXPECT_EQ(::testing::PrintToString(DecodeOk(message)),
            "Full name - А Б, Gender - 1, Policy type - OMS20, Policy number - 42, "
            "Birth date - 1980-05-16 00:00:00 +0300 MSK, Policy expire date - 3000-01-01 00:00:00 +0300 MSK");
}

// Unset dates print as the first day of year 1 in UTC, not in the fixture's zone, and the empty
// name leaves its label in place.
TEST_F(DecoderTest, PatientTextFormWithUnsetDates) {
  EXPECT_EQ(::testing::PrintToString(model::Patient{.policyType = "ENP", .policyNumber = "1234567890123456"}),
            "Full name - , Gender - 0, Policy type - ENP, Policy number - 1234567890123456, "
            "Birth date - 0001-01-01 00:00:00 +0000 UTC, Policy expire date - 0001-01-01 00:00:00 +0000 UTC");
}

}  // namespace
}  // namespace extension::scanner::decoder
