/*
 * Tests the serial port against a pseudo-terminal instead of real hardware. The fixture creates
 * the terminal pair, the port under test opens the slave by its path, and bytes written to the
 * master arrive as the port's input. Tests that need a read to be under way run it on a second
 * thread and watch that thread until it sleeps in poll(), then send a signal or close the port.
 * The remaining cases check the error texts for paths and speeds that cannot be opened.
 */
#include "extension/scanner/serial/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "extension/platform/handle.h"

namespace extension::scanner::serial {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits until the thread `thread` of this process sleeps in poll(), as the system tells it
// (/proc/self/task/<thread>/syscall names the call a blocked thread is in). False after 10 s: only a guard
// against a hang.
bool AwaitInPoll(pid_t thread) {
  const std::string file = "/proc/self/task/" + std::to_string(thread) + "/syscall";
  const auto giveUp = Clock::now() + 10s;
  while (Clock::now() < giveUp) {
    // The file is opened anew each round to get the current state. For a running thread it holds
    // the word "running" instead of a number, so the extraction fails and the loop tries again.
    long call = -1;
    if (std::ifstream(file) >> call && (call == SYS_poll || call == SYS_ppoll)) return true;
    std::this_thread::yield();
  }
  return false;
}

// A pseudo-terminal whose master side plays the scanner; the slave side is the "serial device".
class PseudoTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int masterEnd = -1;
    int slaveEnd = -1;
    // A fatal failure in SetUp keeps the test body from running without a terminal.
    ASSERT_EQ(::openpty(&masterEnd, &slaveEnd, nullptr, nullptr, nullptr), 0);
    master_ = platform::FileDescriptor(masterEnd);
    slave_ = platform::FileDescriptor(slaveEnd);
    path_ = ::ttyname(slave_.Get());
  }

  // A failed open is recorded with EXPECT_TRUE and gives null, because the ASSERT macros can only
  // be used in functions that return void.
  std::unique_ptr<Port> OpenPort(std::chrono::milliseconds timeout = 100ms) {
    auto port = Open(path_, {.baud = 115200, .readTimeout = timeout});
    EXPECT_TRUE(port.has_value()) << port.error().text;
    return port ? std::move(*port) : nullptr;
  }
  void Send(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(::write(master_.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Everything that arrives until a silent time-out, and the size of the largest single read.
  std::pair<std::vector<std::uint8_t>, std::size_t> ReadAll(Port& port) {
    std::vector<std::uint8_t> all;
    std::size_t largest = 0;
    for (;;) {
      // With 100 bytes waiting, full chunks would come as 32, 32, 32 and 4, and one more read then
      // waits out the time-out and ends the loop with a count of 0.
      std::array<std::uint8_t, 32> chunk{};
      const auto read = port.Read(chunk);
      EXPECT_TRUE(read.has_value()) << read.error().text;
      if (!read || read->count == 0) return {all, largest};
      largest = std::max(largest, read->count);
      all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(read->count));
    }
  }

  platform::FileDescriptor master_;
  platform::FileDescriptor slave_;
  std::string path_;
};

TEST_F(PseudoTerminalTest, OpensAlthoughItHasNoModemLines) { EXPECT_NE(OpenPort(), nullptr); }

TEST_F(PseudoTerminalTest, SetsTheLineTo115200RawEightNOne) {
  const auto port = OpenPort();
  termios tio{};
  // Terminal settings belong to the device, not to a descriptor, so the fixture's slave handle
  // shows what the port has set.
  ASSERT_EQ(::tcgetattr(slave_.Get(), &tio), 0);
  EXPECT_EQ(::cfgetispeed(&tio), B115200);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  // These flags would alter the data: flow control swallows 0x11 and 0x13, ICRNL turns 0x0D into
  // 0x0A, and ISTRIP clears the top bit.
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
}

TEST_F(PseudoTerminalTest, EveryByteValuePassesUnchanged) {
  // The port must be open before sending, as the terminal would otherwise still treat some of
  // these values as control characters.
  const auto port = OpenPort();
  std::vector<std::uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  Send(bytes);
  EXPECT_EQ(ReadAll(*port).first, bytes);
}

TEST_F(PseudoTerminalTest, ReadGivesAtMostTheBufferSize) {
  const auto port = OpenPort();
  Send(std::vector<std::uint8_t>(100, 0x41));
  const auto [all, largest] = ReadAll(*port);
  EXPECT_EQ(all.size(), 100u);
  // 32 is the size of the chunk that ReadAll passes to Read.
  EXPECT_LE(largest, 32u);
}

TEST_F(PseudoTerminalTest, SilenceGivesACountOfZeroAfterTheTimeOut) {
  const auto port = OpenPort(500ms);
  std::array<std::uint8_t, 32> chunk{};
  const auto start = Clock::now();
  const auto read = port->Read(chunk);
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(read->count, 0u);
  EXPECT_FALSE(read->endOfStream);
  EXPECT_GE(elapsed, 490ms);
  EXPECT_LT(elapsed, 5s);
}

// An empty handler is needed: the default action of SIGUSR1 ends the process, and an ignored
// signal would not interrupt poll().
void IgnoreSignal(int) {}

TEST_F(PseudoTerminalTest, SignalDuringTheWaitDoesNotEndItEarlyOrLateOrFail) {
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;  // no SA_RESTART: poll() is interrupted with EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  const auto port = OpenPort(1000ms);
  // Carries both identities of the reader: pthread_kill takes the pthread_t, while the path under
  // /proc needs the kernel's thread id.
  std::promise<std::pair<pthread_t, pid_t>> reader;
  auto result = std::async(std::launch::async, [&] {
    reader.set_value({::pthread_self(), ::gettid()});
    std::array<std::uint8_t, 32> chunk{};
    const auto start = Clock::now();
    const auto read = port->Read(chunk);
    return std::make_pair(read, Clock::now() - start);
  });
  const auto [thread, id] = reader.get_future().get();
  ASSERT_TRUE(AwaitInPoll(id));  // the signal comes in the middle of the wait, not before it
  ::pthread_kill(thread, SIGUSR1);
  // Waiting for the reader first keeps the handler installed until the signal has been dealt with.
  const auto [read, elapsed] = result.get();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(read->count, 0u);
  EXPECT_GE(elapsed, 990ms);
  // Waiting the whole time-out again after the signal would take 2 s.
  EXPECT_LT(elapsed, 1400ms);
}

// Closing the master hangs up the line, which Read reports through endOfStream; plain silence
// leaves that flag false.
TEST_F(PseudoTerminalTest, ClosedMasterIsEndOfStream) {
  const auto port = OpenPort();
  (void)master_.Close();
  std::array<std::uint8_t, 32> chunk{};
  const auto read = port->Read(chunk);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_TRUE(read->endOfStream);
}

// The fixture's own slave handle does not count as a holder, since the first open succeeds beside
// it.
TEST_F(PseudoTerminalTest, SecondOpenWhileHeldFails) {
  const auto port = OpenPort();
  const auto second = Open(path_, {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, "open " + path_ + ": port is in use by another program");
}

TEST_F(PseudoTerminalTest, OpensAgainAfterClose) {
  auto port = OpenPort();
  // Close alone must release the device, as the Port object still exists during the second open.
  port->Close();
  EXPECT_NE(OpenPort(), nullptr);
}

TEST_F(PseudoTerminalTest, ReadAfterCloseFails) {
  const auto port = OpenPort();
  port->Close();
  // A repeated Close is allowed and changes nothing for the read that follows.
  port->Close();
  std::array<std::uint8_t, 32> chunk{};
  const auto read = port->Read(chunk);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text, "read " + path_ + ": port is closed");
}

TEST_F(PseudoTerminalTest, CloseWaitsForAReadInProgress) {
  const auto port = OpenPort(500ms);
  std::promise<pid_t> reader;
  auto reading = std::async(std::launch::async, [&] {
    reader.set_value(::gettid());
    std::array<std::uint8_t, 32> chunk{};
    return port->Read(chunk);
  });
  // Without this wait Close could run first, and the read would fail with the closed-port error
  // instead of ending as silence with a count of 0.
  ASSERT_TRUE(AwaitInPoll(reader.get_future().get()));
  port->Close();
  const auto read = reading.get();
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(read->count, 0u);
}

struct OpenErrorCase {
  const char* name;
  std::string path;
  std::string want;
};

class OpenErrorTest : public ::testing::TestWithParam<OpenErrorCase> {};

TEST_P(OpenErrorTest, GivesTheSystemsError) {
  const auto port = Open(GetParam().path, {});
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().text, GetParam().want);
}

// /dev/null exists and can be opened, but it rejects terminal requests, hence the ioctl text. An
// empty path leaves nothing between "open " and the colon.
INSTANTIATE_TEST_SUITE_P(Errors, OpenErrorTest,
                         ::testing::Values(OpenErrorCase{"Missing", "/dev/no-such-scanner",
                                                         "open /dev/no-such-scanner: No such file or directory"},
                                           OpenErrorCase{"Empty", "", "open : No such file or directory"},
                                           OpenErrorCase{"NotATerminal", "/dev/null",
                                                         "open /dev/null: Inappropriate ioctl for device"}),
                         [](const auto& info) { return std::string(info.param.name); });

// /dev/null is no terminal either, so getting the speed error here shows that the speed is checked
// before any terminal request.
TEST(OpenSettingsTest, UnsupportedSpeedFails) {
  const auto port = Open("/dev/null", {.baud = 12345});
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().text, "open /dev/null: unsupported line speed 12345");
}

}  // namespace
}  // namespace extension::scanner::serial
