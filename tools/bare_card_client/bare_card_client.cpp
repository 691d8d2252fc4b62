// The least a program can do to read a card, as a yardstick for the agent's card reads
// (scripts/bench-card): with one context kept, each read connects to the card in READER, sends the given
// commands, and disconnects leaving the card as it is. Prints each read's wall time in microseconds.
// With --watch, the least a program can do to notice a card put in and read it (scripts/bench-screen): for
// each of CARDS cards it waits for the daemon to report a card in READER, reads it once, prints the
// monotonic clock's reading in seconds (CLOCK_MONOTONIC, as Python's time.monotonic) and waits for the
// card to go.
//
//   bare_card_client READER READS APDU_HEX...
//   bare_card_client --watch READER CARDS APDU_HEX...
#include <PCSC/winscard.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<BYTE> FromHex(const std::string& hex) {
  std::vector<BYTE> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

bool Check(LONG rv, const char* call) {
  if (rv == SCARD_S_SUCCESS) return true;
  std::fprintf(stderr, "bare_card_client: %s: %s\n", call, pcsc_stringify_error(rv));
  return false;
}

bool ReadOnce(SCARDCONTEXT context, const char* reader, const std::vector<std::vector<BYTE>>& commands) {
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  if (!Check(SCardConnect(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
             "SCardConnect")) {
    return false;
  }
  const SCARD_IO_REQUEST* header = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  bool ok = true;
  for (const auto& command : commands) {
    BYTE answer[MAX_BUFFER_SIZE];
    DWORD length = sizeof answer;
    ok =
        Check(SCardTransmit(card, header, command.data(), static_cast<DWORD>(command.size()), nullptr, answer, &length),
              "SCardTransmit");
    if (!ok) break;
  }
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  return ok;
}

// Waits until the daemon reports READER with a card (`present`) or without one.
bool AwaitCard(SCARDCONTEXT context, const char* reader, bool present) {
  SCARD_READERSTATE state{};
  state.szReader = reader;
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  for (;;) {
    if (!Check(SCardGetStatusChange(context, INFINITE, &state, 1), "SCardGetStatusChange")) return false;
    if (((state.dwEventState & SCARD_STATE_PRESENT) != 0) == present) return true;
    state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
  }
}

int Watch(SCARDCONTEXT context, const char* reader, int cards, const std::vector<std::vector<BYTE>>& commands) {
  for (int i = 0; i < cards; ++i) {
    if (!AwaitCard(context, reader, true) || !ReadOnce(context, reader, commands)) return 1;
    const auto read = std::chrono::steady_clock::now().time_since_epoch();
    std::printf("%.6f\n", std::chrono::duration<double>(read).count());
    std::fflush(stdout);
    if (!AwaitCard(context, reader, false)) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool watch = argc > 1 && std::string(argv[1]) == "--watch";
  if (watch) {
    ++argv;
    --argc;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: bare_card_client [--watch] READER READS|CARDS APDU_HEX...\n");
    return 2;
  }
  const char* reader = argv[1];
  const int reads = std::atoi(argv[2]);
  std::vector<std::vector<BYTE>> commands;
  for (int i = 3; i < argc; ++i) commands.push_back(FromHex(argv[i]));

  SCARDCONTEXT context = 0;
  if (!Check(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), "SCardEstablishContext")) {
    return 1;
  }
  if (watch) {
    const int status = Watch(context, reader, reads, commands);
    SCardReleaseContext(context);
    return status;
  }
  int status = 0;
  for (int i = 0; i < reads; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!ReadOnce(context, reader, commands)) {
      status = 1;
      break;
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(spent).count()));
  }
  SCardReleaseContext(context);
  return status;
}
