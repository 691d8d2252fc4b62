/*
 * Checks that an owned handle is closed exactly once, through moves, assignment, release and
 * failing closes. The descriptor tests use real pipes and ask the kernel what is still open; the
 * OwnedHandle tests put in traits that record each close, so order and number can be compared.
 * That record is static and shared, so each test using it clears it first.
 */
#include "extension/platform/handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace extension::platform {
namespace {

// Asks the kernel instead of the wrapper: fcntl fails for a number that is not open.
bool IsOpen(int descriptor) { return ::fcntl(descriptor, F_GETFD) != -1; }

struct Pipe {
  Pipe() {
    std::array<int, 2> ends{};
    // EXPECT is used since the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_EQ(::pipe(ends.data()), 0);
    reading = FileDescriptor(ends[0]);
    writing = FileDescriptor(ends[1]);
  }
  FileDescriptor reading;
  FileDescriptor writing;
};

TEST(FileDescriptorTest, WritesEverythingAndReadsItBackThenTheEnd) {
  Pipe pipe;
  const auto written = pipe.writing.WriteAll("hello");
  EXPECT_EQ(written.count, 5u);
  EXPECT_EQ(written.error, 0);
  // The writing end has to be closed before the second read; with a writer still open, reading the
  // empty pipe would block instead of giving the end, a count of 0 with no error.
  EXPECT_EQ(pipe.writing.Close(), 0);

  std::array<char, 16> buffer{};
  const auto got = pipe.reading.Read(buffer.data(), buffer.size());
  EXPECT_EQ(got.error, 0);
  EXPECT_EQ(std::string(buffer.data(), got.count), "hello");
  const auto end = pipe.reading.Read(buffer.data(), buffer.size());
  EXPECT_EQ(end.count, 0u);
  EXPECT_EQ(end.error, 0);
}

TEST(FileDescriptorTest, FailuresGiveTheirErrno) {
  Pipe pipe;
  std::array<char, 4> buffer{};
  EXPECT_EQ(pipe.writing.Read(buffer.data(), buffer.size()).error, EBADF);
  EXPECT_EQ(pipe.reading.WriteAll("x").error, EBADF);
  EXPECT_EQ(FileDescriptor().Close(), 0);
}

TEST(FileDescriptorTest, ClosesWhatItOwnsExactlyOnce) {
  Pipe pipe;
  const int reading = pipe.reading.Get();
  const int writing = pipe.writing.Get();

  FileDescriptor moved(std::move(pipe.reading));
  EXPECT_FALSE(pipe.reading.IsOpen());
  EXPECT_TRUE(IsOpen(reading));

  moved = std::move(pipe.writing);  // the reading end goes with the old value
  EXPECT_FALSE(IsOpen(reading));
  EXPECT_EQ(moved.Get(), writing);

  // Release gives the number up without closing it, so the new owner below is the one that closes
  // it.
  const int released = moved.Release();
  EXPECT_FALSE(moved.IsOpen());
  { FileDescriptor owner(released); }
  EXPECT_FALSE(IsOpen(writing));
}

// Handles are small numbers; closing one records it and fails for the number 13.
struct RecordingTraits {
  using Native = int;
  static inline std::vector<int> closed;
  // Zero means no handle here, though it is a valid file descriptor number, so the template must
  // ask the traits and not assume -1.
  static constexpr int None() { return 0; }
  static constexpr bool IsOpen(int handle) { return handle != 0; }
  static int Close(int handle) {
    closed.push_back(handle);
    return handle == 13 ? EIO : 0;
  }
};
using RecordingHandle = OwnedHandle<RecordingTraits>;

TEST(OwnedHandleTest, ClosesEachHandleOnceWhateverTheNoneValue) {
  RecordingTraits::closed.clear();
  {
    RecordingHandle first(7);
    RecordingHandle second(std::move(first));
    EXPECT_FALSE(first.IsOpen());
    EXPECT_EQ(first.Get(), 0);
    RecordingHandle third(9);
    third = std::move(second);  // 9 goes here
    RecordingHandle none;
    EXPECT_EQ(none.Close(), 0);
  }  // 7 goes with third
  EXPECT_EQ(RecordingTraits::closed, (std::vector<int>{9, 7}));
}

TEST(OwnedHandleTest, CloseGivesTheFailureAndLeavesNoneOpen) {
  RecordingTraits::closed.clear();
  // The handle counts as gone even when its close fails. The second Close and the destructor then
  // do nothing, and 13 is recorded once.
  RecordingHandle failing(13);
  EXPECT_EQ(failing.Close(), EIO);
  EXPECT_FALSE(failing.IsOpen());
  EXPECT_EQ(failing.Close(), 0);
  EXPECT_EQ(failing.Release(), 0);
  EXPECT_EQ(RecordingTraits::closed, std::vector<int>{13});
}

}  // namespace
}  // namespace extension::platform
