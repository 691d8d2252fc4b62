/*
 * Checks CallService against scripted call tables, so no smart-card library or reader is needed. A
 * test sets the fake's fields, passes its Table() to a CallService, calls the service and then
 * compares both the result and what the fake recorded. The tables' lambdas point back into the
 * fake or the test's locals, so these must stay in place and outlive the service. Wide-name tables
 * come from FakeWinScard. Narrow ones are filled in by hand or come from BlockingWait, which adds
 * threads to check that reader lists and status waits take turns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "extension/card_reader/pcsc/call_service.h"

namespace extension::card_reader::pcsc {
namespace {

using Code = Calls<char16_t>::Code;
// The cast brings a value with its top bit set into Code. The tests expect the same eight
// hexadecimal digits back in the error text, with no sign and no widening.
constexpr Code NO_READERS = static_cast<Code>(0x8010002E);
constexpr Code NO_SMARTCARD = static_cast<Code>(0x8010000C);
constexpr Code NO_SERVICE = static_cast<Code>(0x8010001D);

// A scripted WinSCard: answers from its fields and records what it was passed.
struct FakeWinScard {
  // Table() copies this flag, so it has to be set before Table() is called. The lambdas read the
  // other scripted fields at call time.
  bool asksListSizeFirst = true;  // as the Windows table; false runs the list as pcsc-lite's table does
  Code establishCode = 0;
  // The length is given because the text holds NULs: 8 letters, the NUL that ends the name and the
  // NUL that ends the list make 10. Built from the pointer alone, the string would stop at the
  // first NUL.
  std::u16string readers{u"Reader A\0\0", 10};
  std::u16string grownReaders;  // when set, the list grows to this between the size query and the fetch
  Code listCode = 0;
  std::map<std::u16string, std::uint32_t> cards;  // reader -> active protocol of its card
  std::vector<std::uint8_t> answer{0x90, 0x00};
  Code transmitCode = 0;
  // Used only while `states` is unset.
  std::uint32_t eventBits = STATE_CHANGED | STATE_PRESENT;  // what a wait reports of each reader
  std::vector<std::u16string> waitedReaders;
  std::vector<std::uint32_t> waitedStates;
  std::uint32_t waitedTimeout = 0;

  // Shared by establish, connect, disconnect, status, cancel and release, so a test can check
  // their order as well. Lists and transmissions are recorded in fields of their own.
  std::vector<std::string> calls;
  int listCalls = 0;
  std::u16string connectedReader;
  std::uint32_t transmitProtocol = 0;
  // The room offered for the answer, taken before the same variable is overwritten with the
  // answer's length.
  std::uint32_t receiveRoom = 0;
  std::vector<std::uint8_t> sent;
  // Reader -> the event state a status-change call reports, any other reader being unknown; without it every
  // reader reports its current state with `eventBits`.
  std::optional<std::map<std::u16string, std::uint32_t>> states;

  // Each lambda captures `this`, so a copied or moved fake would leave the table pointing at the
  // old one. All returns within one lambda must have the same type, hence Code{0} and not a plain
  // 0.
  Calls<char16_t> Table() {
    return Calls<char16_t>{
        .asksListSizeFirst = asksListSizeFirst,
        .establishContext =
            [this](std::uint32_t scope, Calls<char16_t>::Handle* context) {
              calls.push_back("establish scope " + std::to_string(scope));
              *context = 7;
              // The context is written even when a failure is scripted, so the service has to go
              // by the code and not by the handle.
              return establishCode;
            },
        .listReaders =
            [this](Calls<char16_t>::Handle, char16_t* names, std::uint32_t* length) {
              // Counted before the scripted failure is returned, so a refused call counts too.
              ++listCalls;
              if (listCode != 0) return listCode;
              // A null buffer is the size query. The size is in characters and includes the
              // closing NULs.
              if (names == nullptr) {
                *length = static_cast<std::uint32_t>(readers.size());
                return Code{0};
              }
              // The exchange empties grownReaders, so the list grows once, at the first fetch, and
              // a retry meets a stable list. A size query never triggers the growth.
              if (!grownReaders.empty()) readers = std::exchange(grownReaders, {});
              const std::u16string& list = readers;
              // Too little room gives the needed size along with the failure, which is what a
              // retry without a new size query depends on.
              if (*length < list.size()) {
                *length = static_cast<std::uint32_t>(list.size());
                return scard::E_INSUFFICIENT_BUFFER;
              }
              std::copy(list.begin(), list.end(), names);
              *length = static_cast<std::uint32_t>(list.size());
              return Code{0};
            },
        .connect =
            [this](Calls<char16_t>::Handle context, const char16_t* reader, std::uint32_t share,
                   std::uint32_t protocols, Calls<char16_t>::Handle* card, std::uint32_t* active) {
              connectedReader = reader;
              calls.push_back("connect " + std::to_string(context) + " share " + std::to_string(share) + " protocols " +
                              std::to_string(protocols));
              // A reader absent from `cards` counts as a reader without a card, not as an unknown
              // reader.
              const auto found = cards.find(reader);
              if (found == cards.end()) return NO_SMARTCARD;
              *card = 11;
              *active = found->second;
              return Code{0};
            },
        .transmit =
            [this](Calls<char16_t>::Handle, std::uint32_t protocol, const std::uint8_t* command, std::uint32_t length,
                   std::uint8_t* out, std::uint32_t* outLength) {
              // The protocol, room and command are recorded before the scripted failure, so a test
              // can check them for a failed transmission as well.
              transmitProtocol = protocol;
              receiveRoom = *outLength;
              sent.assign(command, command + length);
              if (transmitCode != 0) return transmitCode;
              std::copy(answer.begin(), answer.end(), out);
              *outLength = static_cast<std::uint32_t>(answer.size());
              return Code{0};
            },
        .disconnect =
            [this](Calls<char16_t>::Handle card, std::uint32_t disposition) {
              calls.push_back("disconnect " + std::to_string(card) + " " + std::to_string(disposition));
              return Code{0};
            },
        .getStatusChange =
            [this](Calls<char16_t>::Handle context, std::uint32_t timeout, Calls<char16_t>::ReaderState* readers,
                   std::uint32_t count) {
              calls.push_back("status " + std::to_string(context) + " " + std::to_string(timeout) + " ms");
              waitedTimeout = timeout;
              // Here `readers` is the parameter, which hides the fake's own list of names.
              for (std::uint32_t i = 0; i < count; ++i) {
                waitedReaders.emplace_back(readers[i].reader);
                waitedStates.push_back(readers[i].currentState);
                if (!states) {
                  // The reader's current state stays in the answer: 0x10010 passed in comes back
                  // as 0x10010 with the event bits added.
                  readers[i].eventState = readers[i].currentState | eventBits;
                  continue;
                }
                const auto state = states->find(readers[i].reader);
                // The first unknown reader ends the call, so readers after it are neither recorded
                // nor given a state.
                if (state == states->end()) return static_cast<Code>(0x80100009);  // SCARD_E_UNKNOWN_READER
                readers[i].eventState = state->second;
              }
              return Code{0};
            },
        .cancel =
            [this](Calls<char16_t>::Handle context) {
              calls.push_back("cancel " + std::to_string(context));
              return Code{0};
            },
        .release =
            [this](Calls<char16_t>::Handle context) {
              calls.push_back("release " + std::to_string(context));
              return Code{0};
            },
    };
  }
};

// GoogleTest makes a new fixture for each test, so no records carry over. The fake is a member and
// therefore outlives the service that a test body creates.
class WinScardServiceTest : public ::testing::Test {
 protected:
  FakeWinScard fake_;
};

TEST_F(WinScardServiceTest, EstablishesASystemScopeContext) {
  CallService<char16_t> service(fake_.Table());
  EXPECT_EQ(service.EstablishContext().value(), 7);
  EXPECT_EQ(fake_.calls, std::vector<std::string>{"establish scope 2"});
}

TEST_F(WinScardServiceTest, FailedEstablishCarriesTheCodeInHexadecimal) {
  fake_.establishCode = NO_SERVICE;
  CallService<char16_t> service(fake_.Table());
  const auto context = service.EstablishContext();
  ASSERT_FALSE(context.has_value());
  // The text is compared only up to the bracket, which leaves the wording after the code open.
  EXPECT_TRUE(context.error().text.starts_with("SCardEstablishContext failed: 0x8010001D (")) << context.error().text;
}

// The list's two flows: the Windows table asks the size before each fetch, pcsc-lite's fetches at once into
// a buffer that usually fits and fetches again at the size it is told.
struct ListFlow {
  const char* name;
  bool asksListSizeFirst;
  int plainCalls;     // calls for a short list
  int grownCalls;     // calls for a list that grows past the size first given
  int longCalls;      // calls for a list longer than the usual buffer
  int outgrownCalls;  // calls for a list that outgrows every buffer
};

class ListFlowTest : public WinScardServiceTest, public ::testing::WithParamInterface<ListFlow> {
 protected:
  // Runs before the test body, and so before Table() copies the flag.
  void SetUp() override { fake_.asksListSizeFirst = GetParam().asksListSizeFirst; }
};

TEST_P(ListFlowTest, ListsReaderNamesAsUtf8InTheServicesOrder) {
  // 13 characters and a NUL, then 16 characters and two NULs, make 32. The Cyrillic name shows
  // that the length counts UTF-16 units, not UTF-8 bytes.
  fake_.readers = std::u16string(u"Считыватель 1\0ACS ACR38U 00 00\0\0", 32);
  CallService<char16_t> service(fake_.Table());
  EXPECT_EQ(service.ListReaders(7).value(), (std::vector<std::string>{"Считыватель 1", "ACS ACR38U 00 00"}));
  EXPECT_EQ(fake_.listCalls, GetParam().plainCalls);
}

// Size first: the query says 3, the fetch finds 17 and is refused, then a second query and fetch
// succeed, 4 calls in all. Buffer first: the usual buffer already holds 17, so 1 call is enough.
TEST_P(ListFlowTest, AListThatGrowsBetweenSizeAndFetchIsAskedForAgain) {
  fake_.readers = std::u16string(u"A\0\0", 3);
  fake_.grownReaders = std::u16string(u"A\0Longer reader\0\0", 17);
  CallService<char16_t> service(fake_.Table());
  EXPECT_EQ(service.ListReaders(7).value(), (std::vector<std::string>{"A", "Longer reader"}));
  EXPECT_EQ(fake_.listCalls, GetParam().grownCalls);
}

TEST_P(ListFlowTest, AListLongerThanTheUsualBufferIsWhole) {
  const std::u16string name(1500, u'R');
  // 1500 letters, a NUL, "B" and two NULs make 1504 characters. The buffer-first flow needs 2
  // calls, so its usual buffer must be smaller than that.
  fake_.readers = name + u'\0' + u"B" + u'\0' + u'\0';
  CallService<char16_t> service(fake_.Table());
  EXPECT_EQ(service.ListReaders(7).value(), (std::vector<std::string>{std::string(1500, 'R'), "B"}));
  EXPECT_EQ(fake_.listCalls, GetParam().longCalls);
}

TEST_P(ListFlowTest, NoReadersIsAFailureWithItsCode) {
  fake_.listCode = NO_READERS;
  CallService<char16_t> service(fake_.Table());
  const auto readers = service.ListReaders(7);
  ASSERT_FALSE(readers.has_value());
  EXPECT_TRUE(readers.error().text.starts_with("SCardListReaders failed: 0x8010002E (")) << readers.error().text;
  // Only a buffer that is too small is worth another attempt. Any other failure would show here as
  // a second call.
  EXPECT_EQ(fake_.listCalls, 1);
}

TEST_P(ListFlowTest, AListThatKeepsOutgrowingTheBufferFailsAfterThreeAttempts) {
  int calls = 0;
  Calls<char16_t> table;
  table.asksListSizeFirst = GetParam().asksListSizeFirst;
  table.listReaders = [&](Calls<char16_t>::Handle, char16_t* names, std::uint32_t* length) {
    // The size named grows by one with every call, so a buffer made to the last answer is always
    // one step behind. Without a limit on attempts the service would never return.
    ++calls;
    *length = 5000 + static_cast<std::uint32_t>(calls);
    return names == nullptr ? Code{0} : scard::E_INSUFFICIENT_BUFFER;
  };
  CallService<char16_t> service(std::move(table));
  const auto readers = service.ListReaders(7);
  ASSERT_FALSE(readers.has_value());
  EXPECT_TRUE(readers.error().text.starts_with("SCardListReaders failed: 0x80100008 (")) << readers.error().text;
  EXPECT_EQ(calls, GetParam().outgrownCalls);
}

// The last number is three attempts in both flows: 3 × (query + fetch) = 6 with the size asked
// first, 3 fetches without. The lambda puts the flow's name into the test's name, where GoogleTest
// accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Flows, ListFlowTest,
                         ::testing::Values(ListFlow{"size_first", true, 2, 4, 2, 6},
                                           ListFlow{"buffer_first", false, 1, 1, 2, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WinScardServiceTest, ConnectsSharedWithEitherProtocolToTheWideName) {
  fake_.cards[u"Считыватель 1"] = scard::PROTOCOL_T0;
  CallService<char16_t> service(fake_.Table());
  const auto card = service.Connect(7, "Считыватель 1");
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->handle, 11);
  EXPECT_EQ(card->activeProtocol, Protocol::T0);
  EXPECT_EQ(fake_.connectedReader, u"Считыватель 1");
  // Protocols 3 is T0 and T1 offered together (1 | 2). The card's own choice comes back as the
  // active protocol.
  EXPECT_EQ(fake_.calls, std::vector<std::string>{"connect 7 share 2 protocols 3"});
}

TEST_F(WinScardServiceTest, ConnectWithoutACardFails) {
  CallService<char16_t> service(fake_.Table());
  const auto card = service.Connect(7, "Reader A");
  ASSERT_FALSE(card.has_value());
  EXPECT_TRUE(card.error().text.starts_with("SCardConnect failed: 0x8010000C (")) << card.error().text;
}

TEST_F(WinScardServiceTest, TransmitsWithTheActiveProtocolsHeaderAndGivesTheAnswerUnchanged) {
  // In ISO 7816 an answer ending in 61 10 says that more data is waiting. The service must pass it
  // on and send nothing further itself: `sent` holds the last command, so a follow-up would
  // replace the one compared below.
  fake_.answer = {0x01, 0x02, 0x61, 0x10};
  CallService<char16_t> service(fake_.Table());
  const std::vector<std::uint8_t> command{0x00, 0xA4, 0x04, 0x00};
  const auto answer = service.Transmit(Card{11, Protocol::T1}, command);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, fake_.answer);
  EXPECT_EQ(fake_.sent, command);
  EXPECT_EQ(fake_.transmitProtocol, scard::PROTOCOL_T1);
  // Room for the longest extended answer, 65536 data bytes and 2 status bytes, with some to spare.
  EXPECT_EQ(fake_.receiveRoom, 65548u);
}

TEST_F(WinScardServiceTest, FailedTransmitCarriesTheCode) {
  fake_.transmitCode = static_cast<Code>(0x80100016);
  CallService<char16_t> service(fake_.Table());
  const auto answer = service.Transmit(Card{11, Protocol::T0}, std::vector<std::uint8_t>{0x00});
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().text.starts_with("SCardTransmit failed: 0x80100016 (")) << answer.error().text;
  EXPECT_EQ(fake_.transmitProtocol, scard::PROTOCOL_T0);
}

TEST_F(WinScardServiceTest, DisconnectLeavesTheCardCancelAndReleaseNameTheContext) {
  CallService<char16_t> service(fake_.Table());
  service.Disconnect(Card{11, Protocol::T1});
  service.Cancel(7);
  service.Release(7);
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"disconnect 11 0", "cancel 7", "release 7"}));
}

TEST_F(WinScardServiceTest, StatusChangeWaitPassesNamesStatesAndTimeoutAndGivesTheEvents) {
  CallService<char16_t> service(fake_.Table());
  // C3 A9 is é in UTF-8 and must arrive as the single unit 00E9. The state 0x10010 must arrive
  // whole, its upper half included.
  std::vector<ReaderState> readers{{.reader = "R\xC3\xA9", .currentState = 0x10010},
                                   {.reader = std::string(PNP_NOTIFICATION), .currentState = 0}};
  ASSERT_TRUE(service.GetStatusChange(7, readers, std::chrono::seconds(60)));
  EXPECT_EQ(fake_.waitedReaders, (std::vector<std::u16string>{u"R\u00E9", u"\\\\?PnP?\\Notification"}));
  EXPECT_EQ(fake_.waitedStates, (std::vector<std::uint32_t>{0x10010, 0}));
  EXPECT_EQ(fake_.waitedTimeout, 60'000u);
  EXPECT_EQ(readers[0].eventState, 0x10010u | STATE_CHANGED | STATE_PRESENT);
  EXPECT_EQ(readers[1].eventState, STATE_CHANGED | STATE_PRESENT);
}

// A wait that holds the reader-state table until it is cancelled, for lists on the same table.
struct BlockingWait {
  // Guards both flags. The one condition variable signals the start of a wait as well as its
  // cancellation, so notify_all is used to reach whichever side is waiting.
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;
  bool cancelled = false;

  Calls<char> Table() {
    Calls<char> table;
    table.getStatusChange = [this](Calls<char>::Handle, std::uint32_t timeout, Calls<char>::ReaderState*,
                                   std::uint32_t) {
      std::unique_lock lock(mutex);
      // Set under the lock that wait_for then releases, so whoever sees the flag knows that a
      // cancel from now on will reach this wait.
      waiting = true;
      changed.notify_all();
      // Gives the predicate's value: true when cancelled, false when the timeout ran out first.
      const bool ended = changed.wait_for(lock, std::chrono::milliseconds(timeout), [this] { return cancelled; });
      // Both are cleared before the lock is released, so a cancel meant for this wait cannot end
      // the next one.
      waiting = cancelled = false;
      return ended ? static_cast<Code>(CANCELLED) : static_cast<Code>(TIMEOUT);
    };
    table.cancel = [this](Calls<char>::Handle) {
      std::lock_guard lock(mutex);
      cancelled = waiting;  // a cancel before the wait is lost, as with pcsc-lite's daemon
      changed.notify_all();
      return Code{0};
    };
    table.listReaders = [this](Calls<char>::Handle, char* names, std::uint32_t* length) {
      std::lock_guard lock(mutex);
      // wait_for gives up the mutex while it sleeps, so the lock alone would let a list in. The
      // flag is what reveals a list that is called during a wait.
      EXPECT_FALSE(waiting) << "a list met a wait on the table";
      const std::string list("R1\0\0", 4);
      std::copy(list.begin(), list.end(), names);
      *length = static_cast<std::uint32_t>(list.size());
      return Code{0};
    };
    return table;
  }

  // Gives false after 5 seconds instead of hanging the test when no wait begins.
  bool Waiting() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [this] { return waiting; });
  }
};

TEST(StatusWaitTurns, AListDuringAWaitCancelsItAndIsServedAtOnce) {
  BlockingWait fake;
  CallService<char> service(fake.Table());
  std::vector<ReaderState> readers{{.reader = "R1"}};
  api::Status waited;
  std::thread waiter([&] { waited = service.GetStatusChange(7, readers, std::chrono::seconds(30)); });
  ASSERT_TRUE(fake.Waiting());
  // The clock starts once the wait is known to be on. That wait would last 30 seconds, so a list
  // served within 2 can only have had it cancelled.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(service.ListReaders(8).value(), std::vector<std::string>{"R1"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  waiter.join();
  // Read after the join, because the waiter thread writes it. The interrupted wait is reported to
  // its caller as cancelled, not hidden.
  ASSERT_FALSE(waited);
  EXPECT_EQ(ResultCode(waited.error()), CANCELLED);
}

// Four threads of 50 lists each run against a waiter that keeps starting new waits. The real check
// is the expectation inside the fake's list call.
TEST(StatusWaitTurns, ListsBackToBackNeverMeetAWait) {
  BlockingWait fake;
  CallService<char> service(fake.Table());
  std::atomic<bool> stop = false;
  std::atomic<bool> ended = false;
  std::thread waiter([&] {
    std::vector<ReaderState> readers{{.reader = "R1"}};
    while (!stop) (void)service.GetStatusChange(7, readers, std::chrono::seconds(30));
    ended = true;
  });
  std::vector<std::thread> listers;
  for (int i = 0; i < 4; ++i) {
    listers.emplace_back([&] {
      for (int j = 0; j < 50; ++j) EXPECT_TRUE(service.ListReaders(8));
    });
  }
  for (auto& lister : listers) lister.join();
  // Set after the last list, when nothing else will cancel the waiter any more.
  stop = true;
  while (!ended) {  // the waiter's last wait
    // Repeated because a cancel that falls between two waits is lost. A single one could leave the
    // waiter in a fresh 30-second wait.
    service.Cancel(7);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  waiter.join();
}

// pcsc-lite's table: narrow names.

TEST_F(WinScardServiceTest, StatusChangeGivesEachReadersStateByItsWideName) {
  fake_.states = {{u"Lecteur é 00", 0x00030022}, {u"Reader B", 0x0010}};
  CallService<char16_t> service(fake_.Table());
  std::vector<ReaderState> readers{{.reader = "Lecteur é 00"}, {.reader = "Reader B"}};
  ASSERT_TRUE(service.GetStatusChange(7, readers, std::chrono::milliseconds(0)).has_value());
  EXPECT_EQ(readers[0].eventState, 0x00030022u);
  EXPECT_EQ(readers[1].eventState, 0x0010u);
  EXPECT_EQ(fake_.calls, std::vector<std::string>{"status 7 0 ms"});
}

TEST_F(WinScardServiceTest, FailedStatusChangeCarriesTheCode) {
  // An engaged but empty map makes every reader unknown. Left unset, the fake would report each
  // reader as present.
  fake_.states.emplace();
  CallService<char16_t> service(fake_.Table());
  std::vector<ReaderState> readers{{.reader = "Gone"}};
  const auto status = service.GetStatusChange(7, readers, std::chrono::milliseconds(0));
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().text.starts_with("SCardGetStatusChange failed: 0x80100009 (")) << status.error().text;
}

TEST(NarrowCalls, ListAndConnectPassNamesUnchanged) {
  std::string connected;
  Calls<char> table;
  // This call answers no size query and writes to `names` at once, so it fits only the flow that
  // fetches first. The length 10 is 5 bytes and a NUL, then "R2" and two NULs.
  table.listReaders = [](Calls<char>::Handle, char* names, std::uint32_t* length) {
    const std::string list("R\xC3\xA9 1\0R2\0\0", 10);
    std::copy(list.begin(), list.end(), names);
    *length = static_cast<std::uint32_t>(list.size());
    return Code{0};
  };
  table.connect = [&](Calls<char>::Handle, const char* reader, std::uint32_t, std::uint32_t, Calls<char>::Handle* card,
                      std::uint32_t* active) {
    connected = reader;
    *card = 11;
    *active = scard::PROTOCOL_T1;
    return Code{0};
  };
  CallService<char> service(std::move(table));
  EXPECT_EQ(service.ListReaders(7).value(), (std::vector<std::string>{"R\xC3\xA9 1", "R2"}));
  EXPECT_EQ(service.Connect(7, "R\xC3\xA9 1").value().activeProtocol, Protocol::T1);
  // The two bytes of é come through as they are: narrow names are not converted in either
  // direction.
  EXPECT_EQ(connected, "R\xC3\xA9 1");
}

TEST(WideText, MultiStringSplitsAtEachNulAndStopsAtTheEmptyName) {
  // The empty name between the two NULs ends the list, so "C" after it is ignored even though it
  // lies within the 7 characters.
  EXPECT_EQ(SplitNames(std::u16string(u"A\0B\0\0C\0", 7)), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(SplitNames(std::u16string(u"\0", 1)), std::vector<std::string>{});
  EXPECT_EQ(SplitNames(u""), std::vector<std::string>{});
  // A list cut short still gives its last name.
  EXPECT_EQ(SplitNames(u"A"), std::vector<std::string>{"A"});
}

}  // namespace
}  // namespace extension::card_reader::pcsc
