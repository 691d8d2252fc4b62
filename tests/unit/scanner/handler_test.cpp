/*
 * Drives BarcodeScannerHandler from the serial line to the policy it serves, with a scripted port,
 * a fake clock and a captured log. In most tests the reading task is manual: the test queues
 * bytes, silences or failures on the line, moves the clock, runs one pass, then looks at GetData,
 * GetReaders, GetStatus or the log. Nearly all timing follows from three limits: a gap of 1.5 s
 * after start and after a decoded or refused scan, a serving window of 5 s, and silence as the end
 * of a message. The last tests let the real background task run and wait for it through the line
 * or the change listener.
 */
#include "extension/scanner/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <variant>

#include "extension/scanner/model/scan_info.h"
#include "fakes.h"
#include "local_time_zone.h"
#include "scanner_printers.h"
#include "tests/unit/captured_log.h"
#include "tools/barcode_encoder/encoder.h"

namespace extension::scanner {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using extension::model::Policy;
using extension::model::Reader;

// EXPECT is used because ASSERT cannot return from a function with a result. A failed encoding
// marks the test as failed and yields empty bytes, so the test goes on with an empty message.
Bytes EncodeBarcode(const barcode_encoder::Fields& fields) {
  auto message = barcode_encoder::Encode(fields);
  EXPECT_TRUE(message.has_value()) << message.error().text;
  return message.value_or(Bytes{});
}

// An OMS20 barcode of a man born 16.05.1980 with the given number.
Bytes Oms20(std::string number) {
  return EncodeBarcode({.kind = utils::PolicyType::OMS20,
                        .surname = "ИВАНОВ",
                        .name = "ИВАН",
                        .patronymic = "ИВАНОВИЧ",
                        .gender = 1,
                        .birthDate = std::chrono::year{1980} / 5 / 16,
                        .expiryDate = std::nullopt,
                        .number = std::move(number)});
}

Bytes Text(std::string_view bytes) { return Bytes(bytes.begin(), bytes.end()); }

// The handler with a scripted line, a fake clock and the reading passes run by the test, one at a time.
// The clock starts at the handler's construction ("process start").
class ScannerHandlerTest : public ::testing::Test {
 protected:
  // The handler is built here, so the start-up gap begins at the fake clock's present time. Init
  // only hands over the port name: with the manual task nothing is opened until the first pass.
  void SetUp() override {
    handler_ = std::make_unique<BarcodeScannerHandler>(
        log_, ReceiverOptions{.clock = *clock_, .opener = opener_.AsOpener(), .task = ReadingTask::MANUAL});
    handler_->Init({.serialPort = "/dev/ttyFAKE"});
  }
  // The handler goes first, while the opener, line, clock and log it was given still exist. The
  // function from AsOpener keeps a plain pointer to opener_, so it must not outlive it.
  void TearDown() override { handler_.reset(); }

  // One pass of the reading task.
  void Pass() { handler_->Receiver().ReadOnce(); }
  // A whole message arrives and the reading task takes it.
  void Scan(Bytes bytes) {
    // The line gets the bytes and then a silence, and the silence is what ends the message. One
    // pass takes one message, so earlier steps still queued on the line would be read instead of
    // these bytes.
    line_->Message(std::move(bytes));
    Pass();
  }
  // Leaves the start-up gap behind.
  void PassStartGap() { clock_->Advance(1501ms); }
  // An error from GetData fails the test and is then read as an empty policy. No scan being served
  // is not an error: it gives an empty policy too.
  Policy Data() {
    auto data = handler_->GetData();
    EXPECT_TRUE(data.has_value());
    return data.value_or(Policy{});
  }
  std::vector<Reader> Readers() {
    auto readers = handler_->GetReaders();
    EXPECT_TRUE(readers.has_value());
    return readers.value_or(std::vector<Reader>{});
  }

  testing::LocalTimeZone zone_{"Europe/Moscow"};
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<testing::PortScript> line_ = std::make_shared<testing::PortScript>();
  // Shares line_ with the ports it hands out, so a test can script the line before it is opened
  // and still see its state after the handler has dropped the port.
  testing::FakeOpener opener_{line_};
  testing_log::CapturedLog log_;
  std::unique_ptr<BarcodeScannerHandler> handler_;
};

// The entry expected whenever the port counts as present. Its card flag is true even when no scan
// has been stored.
const std::vector<Reader> SCANNER = {{.name = "scanner", .card = true}};

TEST_F(ScannerHandlerTest, NothingBeforeTheFirstPass) {
  EXPECT_TRUE(Readers().empty());
  EXPECT_EQ(Data(), Policy{});
  EXPECT_EQ(opener_.Opens(), 0);
}

// The script is empty here, so the read after the open is a plain time-out. That is enough to list
// the scanner, and it logs nothing.
TEST_F(ScannerHandlerTest, FirstPassOpensTheConfiguredPortAndListsTheScanner) {
  Pass();
  EXPECT_EQ(opener_.Names(), std::vector<std::string>{"/dev/ttyFAKE"});
  EXPECT_EQ(Readers(), SCANNER);
  EXPECT_TRUE(log_.Lines().empty());
}

// The message is a function, not bytes, so the barcode is encoded while the test runs and a failed
// encoding is reported there, not during registration of the cases.
struct ScanCase {
  const char* name;
  Bytes (*message)();
  Policy want;
};

class ScanBecomesThePolicyTest : public ScannerHandlerTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanBecomesThePolicyTest, DataIsThePolicy) {
  PassStartGap();
  Scan(GetParam().message());
  EXPECT_EQ(Data(), GetParam().want);
}

// The cases differ in what the barcode holds: an ENP text leaves name, birth date and gender
// empty, while the two layouts fill them. Issue date and insurance number stay empty in all three.
INSTANTIATE_TEST_SUITE_P(Kinds, ScanBecomesThePolicyTest,
                         ::testing::Values(ScanCase{"Oms20Layout",
                                                    [] { return Oms20("1234567890123456"); },
                                                    {.device = "BARCODE_SCANNER",
                                                     .card = "card",
                                                     .name = "ИВАН",
                                                     .surname = "ИВАНОВ",
                                                     .patronymic = "ИВАНОВИЧ",
                                                     .birthDate = "16.05.1980",
                                                     .gender = 1,
                                                     .type = "OMS20",
                                                     .number = "1234567890123456",
                                                     .issueDate = "",
                                                     .insuranceNumber = ""}},
                                           // OMS10 numbers are 16 digits: a shorter one is padded with a leading zero.
                                           ScanCase{"Oms10",
                                                    [] {
                                                      return EncodeBarcode(
                                                          {.kind = utils::PolicyType::OMS10,
                                                           .surname = "ПЕТРОВА",
                                                           .name = "АННА",
                                                           .patronymic = "СЕРГЕЕВНА",
                                                           .gender = 2,
                                                           .birthDate = std::chrono::year{1979} / 12 / 2,
                                                           .expiryDate = std::chrono::year{2030} / 1 / 1,
                                                           .number = "123456789012345"});
                                                    },
                                                    {.device = "BARCODE_SCANNER",
                                                     .card = "card",
                                                     .name = "АННА",
                                                     .surname = "ПЕТРОВА",
                                                     .patronymic = "СЕРГЕЕВНА",
                                                     .birthDate = "02.12.1979",
                                                     .gender = 2,
                                                     .type = "OMS10",
                                                     .number = "0123456789012345",
                                                     .issueDate = "",
                                                     .insuranceNumber = ""}},
                                           // An ENP barcode carries only its type and number.
                                           ScanCase{"EnpText",
                                                    [] { return Text("7700000012345678"); },
                                                    {.device = "BARCODE_SCANNER",
                                                     .card = "card",
                                                     .name = "",
                                                     .surname = "",
                                                     .patronymic = "",
                                                     .birthDate = "",
                                                     .gender = 0,
                                                     .type = "ENP",
                                                     .number = "7700000012345678",
                                                     .issueDate = "",
                                                     .insuranceNumber = ""}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each piece fits the read buffer, so the four reads are the three pieces and the silence that
// ends the message. A time-out between the pieces would have cut it into separate messages.
TEST_F(ScannerHandlerTest, MessageArrivingInPiecesIsOneMessage) {
  PassStartGap();
  const Bytes barcode = Oms20("42");
  line_->Bytes(Bytes(barcode.begin(), barcode.begin() + 20));
  line_->Bytes(Bytes(barcode.begin() + 20, barcode.begin() + 40));
  line_->Bytes(Bytes(barcode.begin() + 40, barcode.end()));
  line_->Silence();
  Pass();
  EXPECT_EQ(Data().number, "42");
  EXPECT_EQ(line_->Reads(), 4);
}

TEST_F(ScannerHandlerTest, LongBurstIsReadIn32BytePieces) {
  PassStartGap();
  Bytes barcode = Oms20("42");
  barcode.resize(130, 0xEE);  // trailing bytes a real barcode carries after the layout
  // The layout is decoded from the front, and the 0xEE bytes behind it must not disturb the
  // number.
  Scan(barcode);
  EXPECT_EQ(Data().number, "42");
  EXPECT_EQ(line_->Reads(), 6);  // 32 + 32 + 32 + 32 + 2, then the silence
}

// Both messages are queued at once, yet the first pass stops at the first silence and leaves the
// second on the line. The clock moves between the passes because the second scan would otherwise
// fall into the gap opened by the first.
TEST_F(ScannerHandlerTest, SilenceSeparatesMessages) {
  PassStartGap();
  line_->Message(Oms20("1"));
  line_->Message(Oms20("2"));
  Pass();
  EXPECT_EQ(Data().number, "1");
  clock_->Advance(1501ms);
  Pass();
  EXPECT_EQ(Data().number, "2");
}

// After some bytes an end of stream closes the message just as a silence does; with no bytes
// before it, it means a hang-up.
TEST_F(ScannerHandlerTest, EndOfStreamEndsAMessage) {
  PassStartGap();
  line_->Bytes(Oms20("42"));
  line_->EndOfStream();
  Pass();
  EXPECT_EQ(Data().number, "42");
}

// How a line shows that the device behind it went away.
struct LossCase {
  const char* name;
  // Puts the loss on the line as its next step, so the following pass runs into it.
  void (*lose)(testing::PortScript& line);
  std::string error;  // the read error logged
};

class DeviceLossTest : public ScannerHandlerTest, public ::testing::WithParamInterface<LossCase> {};

// The first pass after the loss closes the port and removes it from the list, the second fails to
// open it, the third opens it. With the open before the loss that makes three opens, all under the
// configured name. The log must hold these four lines in this order: cause, loss, failed open,
// return.
TEST_P(DeviceLossTest, PortIsClosedUnlistedAndOpenedAgainByName) {
  PassStartGap();
  Scan(Oms20("1"));
  GetParam().lose(*line_);
  // Queued only after the first open has succeeded, so the reopening consumes it.
  opener_.FailNext("open /dev/ttyFAKE: no such file or directory");  // still unplugged at the next pass
  Pass();
  EXPECT_TRUE(line_->Closed());
  EXPECT_TRUE(Readers().empty());
  Pass();
  EXPECT_TRUE(Readers().empty());
  Pass();  // back
  EXPECT_EQ(Readers(), SCANNER);
  clock_->Advance(1501ms);
  Scan(Oms20("2"));
  EXPECT_EQ(Data().number, "2");
  EXPECT_EQ(opener_.Names(), std::vector<std::string>(3, "/dev/ttyFAKE"));
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "Barcode scanner read error: \"" + GetParam().error + "\"",
                              "Barcode scanner lost: \"/dev/ttyFAKE\"",
                              "Barcode scanner read error: \"open /dev/ttyFAKE: no such file or directory\"",
                              "Barcode scanner found again: \"/dev/ttyFAKE\"",
                          }));
}

// A bare end of stream carries no error text, so the "hung up" wording comes from the receiver.
// The other case passes on the text scripted for the line.
INSTANTIATE_TEST_SUITE_P(Losses, DeviceLossTest,
                         ::testing::Values(LossCase{"HungUp", [](testing::PortScript& line) { line.EndOfStream(); },
                                                    "read /dev/ttyFAKE: the line was hung up"},
                                           LossCase{"InputOutputError",
                                                    [](testing::PortScript& line) {
                                                      line.Gone("read /dev/ttyFAKE: Input/output error");
                                                    },
                                                    "read /dev/ttyFAKE: Input/output error"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first end of stream closes the message collected so far; the second arrives with nothing
// collected and counts as the loss. The scan survives that loss and is still served.
TEST_F(ScannerHandlerTest, BytesBeforeAHangUpAreAWholeMessage) {
  PassStartGap();
  line_->Bytes(Oms20("42"));
  line_->EndOfStream();
  line_->EndOfStream();
  Pass();
  Pass();
  EXPECT_EQ(Data().number, "42");
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"Barcode scanner read error: \"read /dev/ttyFAKE: the line was hung up\"",
                                      "Barcode scanner lost: \"/dev/ttyFAKE\""}));
}

// In each round one pass opens the port and the next finds it hung up. The pass after the loop
// makes the third return, which gives 3 losses, 3 returns and 4 opens, as the very first open is
// not a return.
TEST_F(ScannerHandlerTest, EveryReplugLogsOneLossAndOneReturn) {
  for (int replug = 0; replug < 3; ++replug) {
    Pass();
    line_->EndOfStream();
    Pass();
  }
  Pass();
  const auto lines = log_.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Barcode scanner lost: \"/dev/ttyFAKE\""), 3);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Barcode scanner found again: \"/dev/ttyFAKE\""), 3);
  EXPECT_EQ(opener_.Opens(), 4);
}

// The open succeeds each time, but the first read fails, so no read has ever worked. A loss is
// logged only for a port that worked before, and without a loss there is no return to log. The
// repeated error is written once, though the port is opened three times.
TEST_F(ScannerHandlerTest, DeviceThatFailsBeforeItEverReadsIsNeitherLostNorFound) {
  for (int pass = 0; pass < 3; ++pass) {
    line_->Gone("read /dev/ttyFAKE: Input/output error");
    Pass();
  }
  EXPECT_EQ(opener_.Opens(), 3);
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"Barcode scanner read error: \"read /dev/ttyFAKE: Input/output error\""});
}

TEST_F(ScannerHandlerTest, StatusShowsThePortAndItsLastFailureUntilItWorks) {
  using extension::model::ScannerStatus;
  // Asks the handler anew at each call. A missing entry or one of another type throws and fails
  // the test.
  const auto status = [this] { return std::get<ScannerStatus>(handler_->GetStatus().at(0)); };
  const std::string absent = "open /dev/ttyFAKE: no such file or directory";
  // Walks through the states: absent without an error before the first pass, absent with the text
  // of a failed open, ready after a good open. A read error that is no loss leaves the port ready
  // but shows its text, and the next quiet read clears it.
  EXPECT_EQ(status(), (ScannerStatus{.port = "/dev/ttyFAKE", .state = "absent", .error = ""}));
  opener_.FailNext(absent);
  Pass();
  EXPECT_EQ(status(), (ScannerStatus{.port = "/dev/ttyFAKE", .state = "absent", .error = absent}));
  Pass();
  EXPECT_EQ(status(), (ScannerStatus{.port = "/dev/ttyFAKE", .state = "ready", .error = ""}));
  line_->Error("read /dev/ttyFAKE: parity");
  Pass();
  EXPECT_EQ(status(), (ScannerStatus{.port = "/dev/ttyFAKE", .state = "ready", .error = "read /dev/ttyFAKE: parity"}));
  Pass();
  EXPECT_EQ(status(), (ScannerStatus{.port = "/dev/ttyFAKE", .state = "ready", .error = ""}));
}

// The pass that meets the error throws away what it had collected, and the next finds only
// silence, so half a message cannot be joined to later bytes. The error does not say the device is
// gone, so the scanner stays listed and its port open.
TEST_F(ScannerHandlerTest, ReadErrorDropsTheBytesCollectedSoFar) {
  PassStartGap();
  line_->Bytes(Oms20("42"));
  line_->Error("read /dev/ttyFAKE: input/output error");
  Pass();
  Pass();
  EXPECT_EQ(Data(), Policy{});
  EXPECT_EQ(Readers(), SCANNER);
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"Barcode scanner read error: \"read /dev/ttyFAKE: input/output error\""});
}

struct LengthCase {
  const char* name;
  Bytes message;
  std::vector<std::string> lines;
  std::string number;  // served afterwards; empty: nothing served
};

class MessageLengthTest : public ScannerHandlerTest, public ::testing::WithParamInterface<LengthCase> {};

// Messages of 1 to 15 bytes are logged with their length and the sort of their content and go no
// further. From 16 bytes on the decoder judges them.
TEST_P(MessageLengthTest, OnlySixteenBytesOrMoreReachTheDecoder) {
  PassStartGap();
  Scan(GetParam().message);
  EXPECT_EQ(log_.Lines(), GetParam().lines);
  EXPECT_EQ(Data().number, GetParam().number);
}

// The empty message gives a read of zero bytes, which is the same as a time-out and not worth a
// log line. The two cases of 15 bytes differ only in content: digits are named as digits, anything
// mixed as binary.
INSTANTIATE_TEST_SUITE_P(
    Lengths, MessageLengthTest,
    ::testing::Values(
        // The log says what came, never the bytes themselves: they are most of a policy number.
        LengthCase{"Silence", {}, {}, ""},
        LengthCase{"OneByte", {0x02}, {"Incorrect reading data: 1 byte, binary"}, ""},
        LengthCase{"FifteenBytes", Text("770000001234567"), {"Incorrect reading data: 15 bytes, digits"}, ""},
        LengthCase{"FifteenBinaryBytes",
                   Bytes{0x02, 0x00, 0xD0, 0x98, '"', '\\', 0xFF, 1, 1, 1, 1, 1, 1, 1, 1},
                   {"Incorrect reading data: 15 bytes, binary"},
                   ""},
        LengthCase{"SixteenBytes", Text("7700000012345678"), {}, "7700000012345678"}),
    [](const auto& info) { return std::string(info.param.name); });

// When the second scan comes, 1501 ms have passed since the first but only 501 ms since the short
// message. That it is served shows the short one did not start a new gap.
TEST_F(ScannerHandlerTest, ShortMessageLeavesTheGapAlone) {
  PassStartGap();
  Scan(Oms20("1"));
  clock_->Advance(1000ms);
  Scan(Text("short"));
  clock_->Advance(501ms);
  Scan(Oms20("2"));
  EXPECT_EQ(Data().number, "2");
}

struct CeilingCase {
  const char* name;
  std::size_t length;  // an OMS20 barcode padded with trailing bytes to this length
  std::vector<std::string> lines;
  std::string number;
};

class MessageCeilingTest : public ScannerHandlerTest, public ::testing::WithParamInterface<CeilingCase> {};

// An overlong message is refused as a whole but still read to its silence, or its tail would turn
// up as the next message. For 4097 bytes that is 129 pieces and one silence, 130 reads.
TEST_P(MessageCeilingTest, MessageLongerThanTheCeilingIsADecodeError) {
  PassStartGap();
  Bytes message = Oms20("42");
  message.resize(GetParam().length, 0xEE);
  Scan(message);
  EXPECT_EQ(log_.Lines(), GetParam().lines);
  EXPECT_EQ(Data().number, GetParam().number);
  // Read to the end either way: every byte in 32-byte pieces, then the silence.
  EXPECT_EQ(line_->Reads(), static_cast<int>((GetParam().length + 31) / 32 + 1));
}

// The texts spell out 4096 and 4097, so a change of MESSAGE_MAX_LENGTH needs them changed as well.
// A message of exactly the limit is still decoded.
INSTANTIATE_TEST_SUITE_P(
    Lengths, MessageCeilingTest,
    ::testing::Values(
        CeilingCase{"AtTheCeiling", MESSAGE_MAX_LENGTH, {}, "42"},
        CeilingCase{"OneByteOver",
                    MESSAGE_MAX_LENGTH + 1,
                    {"Decode error: \"message of 4097 bytes is longer than the 4096 a barcode may have\""},
                    ""},
        CeilingCase{"OneMegabyte",
                    1 << 20,
                    {"Decode error: \"message of 1048576 bytes is longer than the 4096 a barcode may have\""},
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScannerHandlerTest, ScanRightAfterAnOverlongMessageIsServed) {
  PassStartGap();
  Scan(Oms20("1"));
  clock_->Advance(1000ms);
  Scan(Bytes(100'000, 'x'));
  // The overlong message opened no gap of its own: only the accepted scan's 1.5 s count.
  clock_->Advance(501ms);
  Scan(Oms20("2"));
  EXPECT_EQ(Data().number, "2");
  EXPECT_EQ(log_.Lines().size(), 1u);
}

// No time passes between the two messages, so the first scan is well inside its window; the
// refused one must neither replace nor clear it.
TEST_F(ScannerHandlerTest, OverlongMessageKeepsTheCurrentScan) {
  PassStartGap();
  Scan(Oms20("1"));
  Scan(Bytes(MESSAGE_MAX_LENGTH + 1, 'x'));
  EXPECT_EQ(Data().number, "1");
}

struct GapCase {
  const char* name;
  std::chrono::milliseconds after;
  // Number expected afterwards: "1" when the second scan was dropped, "2" when it replaced the
  // first.
  std::string served;
};

class GapTest : public ScannerHandlerTest, public ::testing::WithParamInterface<GapCase> {};

// The gap includes its end: at exactly 1500 ms the second scan is still dropped, at 1501 ms it
// counts. A dropped scan leaves no trace in the log, and the first goes on being served.
TEST_P(GapTest, SecondScanCountsOnlyAfterOneAndAHalfSeconds) {
  PassStartGap();
  Scan(Oms20("1"));
  clock_->Advance(GetParam().after);
  Scan(Oms20("2"));
  EXPECT_EQ(Data().number, GetParam().served);
  EXPECT_TRUE(log_.Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Gaps, GapTest,
                         ::testing::Values(GapCase{"OneSecond", 1000ms, "1"}, GapCase{"ExactlyTheGap", 1500ms, "1"},
                                           GapCase{"JustOverTheGap", 1501ms, "2"},
                                           GapCase{"OneSixSeconds", 1600ms, "2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs on the same delays. No earlier scan is stored here, so where the table says "1", meaning
// that the second scan is dropped, nothing is served at all. Unlike messages that are too short or
// too long, one the decoder refuses does start the gap.
TEST_P(GapTest, RejectedMessageOpensAGapToo) {
  PassStartGap();
  // With 70 bytes the message is longer than the 65 an OMS20 barcode needs, so it is the first
  // byte that gets it refused and not its length.
  Bytes unknown(70, 0);
  unknown[0] = 3;
  Scan(unknown);
  clock_->Advance(GetParam().after);
  Scan(Oms20("2"));
  EXPECT_EQ(Data().number, GetParam().served == "2" ? "2" : "");
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"Decode error: \"Unknown policy type\""});
}

struct StartCase {
  const char* name;
  std::chrono::milliseconds after;
  std::string served;
};

class StartGapTest : public ScannerHandlerTest, public ::testing::WithParamInterface<StartCase> {};

// The gap runs from the construction of the handler in SetUp, as if a scan had been taken at that
// moment. PassStartGap is left out here because that delay is the thing tested.
TEST_P(StartGapTest, ScanRightAfterStartIsDroppedSilently) {
  clock_->Advance(GetParam().after);
  Scan(Oms20("1"));
  EXPECT_EQ(Data().number, GetParam().served);
  EXPECT_TRUE(log_.Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Starts, StartGapTest,
                         ::testing::Values(StartCase{"AtStart", 0ms, ""}, StartCase{"OneSecond", 1000ms, ""},
                                           StartCase{"ExactlyTheGap", 1500ms, ""}, StartCase{"JustAfter", 1501ms, "1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// 40 bytes pass the limit of 16 and reach the decoder, which finds fewer than the 65 OMS20 needs.
// The failure leaves the stored scan in place, 1501 ms into its 5 s.
TEST_F(ScannerHandlerTest, TruncatedLayoutIsADecodeErrorAndKeepsTheScan) {
  PassStartGap();
  Scan(Oms20("1"));
  clock_->Advance(1501ms);
  Bytes truncated = Oms20("2");
  truncated.resize(40);
  Scan(truncated);
  EXPECT_EQ(Data().number, "1");
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"Decode error: \"Policy barcode too short: OMS20 needs 65 bytes, got 40\""});
}

struct WindowCase {
  const char* name;
  // Nanoseconds, so that a case can lie just past the end of the window.
  std::chrono::nanoseconds after;
  std::string served;
};

class WindowTest : public ScannerHandlerTest, public ::testing::WithParamInterface<WindowCase> {};

// No pass runs after the clock has moved, so GetData itself must compare the age of the scan with
// the window. At exactly 5 s the scan is still served, a nanosecond later it is not.
TEST_P(WindowTest, ScanIsServedForFiveSeconds) {
  PassStartGap();
  Scan(Oms20("1"));
  clock_->Advance(GetParam().after);
  EXPECT_EQ(Data().number, GetParam().served);
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowTest,
                         ::testing::Values(WindowCase{"AtOnce", 0ns, "1"}, WindowCase{"FourSeconds", 4s, "1"},
                                           WindowCase{"ExactlyFive", 5s, "1"},
                                           WindowCase{"JustAfterFive", 5s + 1ns, ""}, WindowCase{"SixSeconds", 6s, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reading the policy neither clears it nor changes it: a second call 2 s later, within the window,
// gives an equal policy.
TEST_F(ScannerHandlerTest, ServingDoesNotConsumeTheScan) {
  PassStartGap();
  Scan(Oms20("1"));
  const Policy first = Data();
  clock_->Advance(2s);
  EXPECT_EQ(Data(), first);
}

struct ErrorRuleCase {
  const char* name;
  std::vector<std::string> events;  // an error text, or "" for a good message
  std::vector<std::string> lines;
};

class ReadErrorRuleTest : public ScannerHandlerTest, public ::testing::WithParamInterface<ErrorRuleCase> {};

// Each event gets its own pass. The 2 s after it keep a good message from falling into the gap of
// an earlier one, so that it is a real accepted scan between two errors.
TEST_P(ReadErrorRuleTest, AnErrorIsLoggedOnlyWhenItDiffersFromTheLastOne) {
  PassStartGap();
  for (const std::string& event : GetParam().events) {
    if (event.empty())
      line_->Message(Oms20("1"));
    else
      line_->Error(event);
    Pass();
    clock_->Advance(2s);
  }
  std::vector<std::string> want;
  for (const std::string& text : GetParam().lines) want.push_back("Barcode scanner read error: \"" + text + "\"");
  EXPECT_EQ(log_.Lines(), want);
}

// The comparison is with the last error only: in A, A, B, A the final A is logged again because B
// came between. A good message does not reset it, so A, good, A gives one line, even though the
// status shown to callers is cleared by a good read.
INSTANTIATE_TEST_SUITE_P(Rules, ReadErrorRuleTest,
                         ::testing::Values(ErrorRuleCase{"AABA", {"A", "A", "B", "A"}, {"A", "B", "A"}},
                                           ErrorRuleCase{"ErrorGoodSameError", {"A", "", "A"}, {"A"}},
                                           ErrorRuleCase{"ErrorGoodOtherError", {"A", "", "B"}, {"A", "B"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The port is tried at each pass without a limit: two failures and then a success make three
// opens. The equal texts give one log line, and as the port had not worked before, its first
// success is not logged as a return.
TEST_F(ScannerHandlerTest, FailedOpenIsLoggedOnceAndRetriedEveryPass) {
  opener_.FailNext("open /dev/ttyFAKE: no such file or directory");
  opener_.FailNext("open /dev/ttyFAKE: no such file or directory");
  Pass();
  Pass();
  EXPECT_TRUE(Readers().empty());
  Pass();
  EXPECT_EQ(Readers(), SCANNER);
  EXPECT_EQ(opener_.Opens(), 3);
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"Barcode scanner read error: \"open /dev/ttyFAKE: no such file or directory\""});
}

struct NameCase {
  const char* name;
  std::string field;  // the full-name field, parts separated by "|"
  std::string surname;
  std::string givenName;
  std::string patronymic;
};

class NameSplitTest : public ScannerHandlerTest, public ::testing::WithParamInterface<NameCase> {};

// The encoded name is written over the name field of a finished barcode, since Encode takes three
// separate parts and could not give fewer or more separators. 68 characters of 6 bits are 51
// bytes, which fill bytes 9 to 59 and leave the fields around them as they were.
TEST_P(NameSplitTest, SplitsTheFullNameAtSingleSpaces) {
  Bytes barcode = Oms20("1");
  const auto field = barcode_encoder::EncodeFullName(GetParam().field, 68);
  ASSERT_TRUE(field.has_value()) << field.error().text;
  std::copy(field->begin(), field->end(), barcode.begin() + 9);
  PassStartGap();
  Scan(barcode);
  const Policy data = Data();
  EXPECT_EQ(data.surname, GetParam().surname);
  EXPECT_EQ(data.name, GetParam().givenName);
  EXPECT_EQ(data.patronymic, GetParam().patronymic);
}

// Parts are taken by position: a fourth one is dropped, missing ones stay empty, and two
// separators in a row give an empty part instead of being merged. "ИВАНОВ||ИВАНОВИЧ" therefore
// keeps the patronymic in its place and has no name.
INSTANTIATE_TEST_SUITE_P(
    Names, NameSplitTest,
    ::testing::Values(NameCase{"ThreeWords", "ИВАНОВ|ИВАН|ИВАНОВИЧ", "ИВАНОВ", "ИВАН", "ИВАНОВИЧ"},
                      NameCase{"TwoWords", "ИВАНОВ|ИВАН", "ИВАНОВ", "ИВАН", ""},
                      NameCase{"TwoWordsAndTrailingSpace", "ИВАНОВ|ИВАН|", "ИВАНОВ", "ИВАН", ""},
                      NameCase{"FourWords", "ИВАНОВ|ИВАН|ИВАНОВИЧ|ЛИШНИЙ", "ИВАНОВ", "ИВАН", "ИВАНОВИЧ"},
                      NameCase{"TwoSpacesGiveAnEmptyPart", "ИВАНОВ||ИВАНОВИЧ", "ИВАНОВ", "", "ИВАНОВИЧ"},
                      NameCase{"LeadingSpace", "|ИВАН|ИВАНОВИЧ", "", "ИВАН", "ИВАНОВИЧ"},
                      NameCase{"OneWordIsTheSurname", "ИВАНОВ", "ИВАНОВ", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScannerHandlerTest, EmptyNameStillServesTheNumber) {
  Bytes barcode = Oms20("1");
  // Clears the 51 bytes of the name field and nothing else; the number lies outside them.
  std::fill(barcode.begin() + 9, barcode.begin() + 60, 0);
  PassStartGap();
  Scan(barcode);
  const Policy data = Data();
  EXPECT_EQ(data.number, "1");
  EXPECT_EQ(data.surname, "");
  EXPECT_EQ(data.name, "");
}

// After Destroy a pass still reads the port it holds and gets the closed-port error, logged once
// for two passes. That error does not count as a loss, so the port is neither removed from the
// list nor opened again.
TEST_F(ScannerHandlerTest, DestroyClosesThePortAndKeepsTheScannerListed) {
  Pass();
  handler_->Destroy();
  EXPECT_TRUE(line_->Closed());
  EXPECT_EQ(Readers(), SCANNER);
  Pass();
  Pass();
  EXPECT_EQ(opener_.Opens(), 1);
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"Barcode scanner read error: \"read /dev/ttyFAKE: port is closed\""});
}

// With no port held, Destroy must stop the open itself: the opener is not called, and the error
// comes from the receiver.
TEST_F(ScannerHandlerTest, DestroyBeforeTheFirstOpenStopsOpening) {
  handler_->Destroy();
  Pass();
  Pass();
  EXPECT_EQ(opener_.Opens(), 0);
  EXPECT_TRUE(Readers().empty());
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"Barcode scanner read error: \"open /dev/ttyFAKE: the scanner is shut down\""});
}

// The pages are told at once of what GetData gives anew: each scan stored, and the end of its window.
TEST_F(ScannerHandlerTest, ListenerHearsOfEachStoredScanAndOfTheEndOfItsWindow) {
  // A plain int is enough because with the manual task the listener is called inside Pass, on the
  // test's own thread.
  int calls = 0;
  handler_->SetChangeListener([&] { ++calls; });
  PassStartGap();
  Scan(Oms20("1234567890123456"));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(Data().number.empty());
  clock_->Advance(5s);
  Pass();
  EXPECT_EQ(calls, 1);  // still served at exactly 5 seconds
  EXPECT_FALSE(Data().number.empty());
  // One millisecond past the 5 s ends the window. The listener is told by the pass that notices
  // it, not by the clock moving, so a pass has to follow.
  clock_->Advance(1ms);
  Pass();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(Data().number.empty());
  Pass();
  EXPECT_EQ(calls, 2);  // told once
}

struct UntoldCase {
  const char* name;
  Bytes (*message)();
};

class UntoldMessageTest : public ScannerHandlerTest, public ::testing::WithParamInterface<UntoldCase> {};

// What changes nothing for GetData is not told.
TEST_P(UntoldMessageTest, ListenerHearsNothing) {
  int calls = 0;
  handler_->SetChangeListener([&] { ++calls; });
  PassStartGap();
  Scan(GetParam().message());
  // Ten seconds would outlast the window of a stored scan, so a wrongly stored one would show up
  // here as a call.
  clock_->Advance(10s);
  Pass();
  EXPECT_EQ(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, UntoldMessageTest,
                         ::testing::Values(UntoldCase{"TooShort", [] { return Text("short"); }},
                                           UntoldCase{"UnknownKind",
                                                      [] {
                                                        Bytes unknown(70, 0);
                                                        unknown[0] = 3;
                                                        return unknown;
                                                      }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Counted from the first scan, the repeat at 1 s is dropped and the other scan at 2 s is stored.
// At 6.5 s the first window would be over, but the second lasts until 7 s, so nothing is told
// until the pass at 7.001 s. The dropped repeat does not extend the gap either, or the scan at 2 s
// would be lost.
TEST_F(ScannerHandlerTest, RepeatWithinTheGapIsNotTold) {
  int calls = 0;
  handler_->SetChangeListener([&] { ++calls; });
  PassStartGap();
  Scan(Oms20("1234567890123456"));
  clock_->Advance(1s);
  Scan(Oms20("1234567890123456"));  // the trigger held: dropped
  EXPECT_EQ(calls, 1);
  clock_->Advance(1s);
  Scan(Oms20("6543210987654321"));  // another scan moves the window's end with it
  EXPECT_EQ(calls, 2);
  clock_->Advance(4500ms);  // past the first scan's window, within the second's
  Pass();
  EXPECT_EQ(calls, 2);
  clock_->Advance(501ms);
  Pass();
  EXPECT_EQ(calls, 3);
}

// The text must be well formed with no field set: the two dates print as the first day of year 1,
// while the last change has the word "unset" instead of a date.
TEST(ScanInfoTextTest, UnsetLastChange) {
  EXPECT_EQ(::testing::PrintToString(model::ScanInfo{}),
            "Full name - , Gender - 0, Policy type - , Policy number - , Birth date - 0001-01-01 00:00:00 +0000 UTC, "
            "Policy expire date - 0001-01-01 00:00:00 +0000 UTC, Last Change - unset");
}

// The real reading task on a fake clock: it opens the port by itself and stops when the handler goes.
class BackgroundReadingTest : public ::testing::Test {
 protected:
  // There is no handler here: each test makes its own as a local, so the handler and its reading
  // task are gone before the clock, line, opener and log they use.
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<testing::PortScript> line_ = std::make_shared<testing::PortScript>();
  testing::FakeOpener opener_{line_};
  testing_log::CapturedLog log_;
};

TEST_F(BackgroundReadingTest, InitStartsTheTaskThatFindsAScannerPluggedInLater) {
  // Scripted before Init, since the task may open the port as soon as Init has started it.
  opener_.FailNext("open /dev/ttyFAKE: no such file or directory");
  BarcodeScannerHandler handler(log_, ReceiverOptions{.clock = *clock_, .opener = opener_.AsOpener()});
  handler.Init({.serialPort = "/dev/ttyFAKE"});
  // The port is kept before it is first read: once read, the scanner is listed.
  ASSERT_TRUE(line_->AwaitReads(1));
  EXPECT_EQ(*handler.GetReaders(), SCANNER);
  // A successful read proves that the failed open was followed by another attempt, with no pass
  // made by the test. The open that works adds no line to the log.
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"Barcode scanner read error: \"open /dev/ttyFAKE: no such file or directory\""});
}

// The reading task breaks its pause where the window ends: the end is told then, not a read later.
TEST_F(BackgroundReadingTest, EndOfTheWindowIsToldWhenItComes) {
  // The listener runs on the reading task's thread, so the call times need a lock. These three
  // stand before the handler and so outlive it, as the listener refers to them.
  std::mutex mutex;
  std::condition_variable told;
  std::vector<api::Clock::TimePoint> calls;
  BarcodeScannerHandler handler(log_, ReceiverOptions{.clock = *clock_, .opener = opener_.AsOpener()});
  handler.SetChangeListener([&] {
    const auto now = clock_->Now();
    std::lock_guard lock(mutex);
    calls.push_back(now);
    told.notify_all();
  });
  // The gap starts when the handler is built, and the message is queued before Init, so the clock
  // has to be moved first or the very first read would drop the scan.
  clock_->Advance(2s);  // past the gap after start
  line_->Message(Oms20("1234567890123456"));
  handler.Init({.serialPort = "/dev/ttyFAKE"});
  // Declared after the handler, so it is released before the handler is destroyed, even when the
  // assertion below returns early. A listener call waiting for the mutex can then finish.
  std::unique_lock lock(mutex);
  // The first call is the stored scan, the second the end of its window. The 10 s are real time
  // and only bound the wait.
  ASSERT_TRUE(told.wait_for(lock, 10s, [&] { return calls.size() >= 2; }));
  const auto served = calls[1] - calls[0];
  // The fake clock gives exact times: the end must be told after the full window, as the scan is
  // still served at its last instant, but at most 1 ms later. A task that slept through its usual
  // pause could overshoot this.
  EXPECT_GT(served, SCAN_INFO_RELEVANT_FOR);
  EXPECT_LE(served, SCAN_INFO_RELEVANT_FOR + 1ms);
}

// The line has no silence, so the message never ends, and the task has to notice the shutdown in
// the middle of it and not only between messages.
TEST_F(BackgroundReadingTest, HandlerGoesWhileTheLineNeverFallsSilent) {
  line_->Drip();
  auto handler =
      std::make_unique<BarcodeScannerHandler>(log_, ReceiverOptions{.clock = *clock_, .opener = opener_.AsOpener()});
  handler->Init({.serialPort = "/dev/ttyFAKE"});
  // A thousand reads of 32 bytes are far beyond the message ceiling, so the task is by then
  // reading bytes of a message it can only refuse.
  ASSERT_TRUE(line_->AwaitReads(1000));
  // Measured on the real clock, since the fake one says nothing about how long the destructor
  // blocks.
  const auto start = std::chrono::steady_clock::now();
  handler.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(line_->Closed());
}

}  // namespace
}  // namespace extension::scanner
