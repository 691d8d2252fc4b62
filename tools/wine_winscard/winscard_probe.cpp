// Calls the tests' winscard.dll as a Windows program does, through the API's own types, and prints what each
// call gave, one line each: "<step> <code as LONG> <values...>". The tests compare the lines with what the
// daemon holds, so that the DLL's half of the conversions (widths, signs, buffer rules) is checked on its own
// and not only through the agent.
//
//   winscard_probe.exe READER_WITH_A_T1_CARD EMPTY_READER
#include <windows.h>
#include <winscard.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Hex(const void* data, std::size_t size) {
  std::string text;
  char digits[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", static_cast<const unsigned char*>(data)[i]);
    text += digits;
  }
  return text.empty() ? "-" : text;
}

void Print(const char* step, LONG code, const std::string& values = "") {
  std::printf("%s %ld %s\n", step, code, values.c_str());
}

std::wstring Wide(const char* utf8) {
  std::wstring wide(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide.data(), static_cast<int>(wide.size()));
  wide.pop_back();
  return wide;
}

void ListSteps(SCARDCONTEXT context) {
  // Each call is made before its values are printed: the order in which arguments are evaluated is not.
  DWORD length = 0;
  LONG code = SCardListReadersW(context, nullptr, nullptr, &length);
  Print("list-length", code, std::to_string(length));
  std::vector<WCHAR> names(length + 1);
  DWORD shorter = length - 1;
  code = SCardListReadersW(context, nullptr, names.data(), &shorter);
  Print("list-short", code, std::to_string(shorter));
  DWORD exact = length;
  code = SCardListReadersW(context, nullptr, names.data(), &exact);
  Print("list", code, std::to_string(exact) + " " + Hex(names.data(), exact * sizeof(WCHAR)));
  LPWSTR allocated = nullptr;
  DWORD automatic = SCARD_AUTOALLOCATE;
  const LONG autoCode = SCardListReadersW(context, nullptr, reinterpret_cast<LPWSTR>(&allocated), &automatic);
  Print("list-auto", autoCode, std::to_string(automatic) + " " + Hex(allocated, automatic * sizeof(WCHAR)));
  Print("free", SCardFreeMemory(context, allocated));
  Print("list-null-length", SCardListReadersW(context, nullptr, nullptr, nullptr));
}

void CardSteps(SCARDCONTEXT context, const std::wstring& reader, const std::wstring& emptyReader) {
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  Print("connect-empty", SCardConnectW(context, emptyReader.c_str(), SCARD_SHARE_SHARED,
                                       SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol));
  const LONG code = SCardConnectW(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                  &card, &protocol);
  Print("connect", code, std::to_string(protocol) + " " + (card > 0xFFFFFFFFu ? "wide" : "narrow"));
  const BYTE select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
  BYTE answer[258];
  DWORD length = sizeof answer;
  Print("transmit-t0-header", SCardTransmit(card, SCARD_PCI_T0, select, sizeof select, nullptr, answer, &length));
  length = 1;
  const LONG cut = SCardTransmit(card, SCARD_PCI_T1, select, sizeof select, nullptr, answer, &length);
  Print("transmit-short", cut, std::to_string(length));
  length = sizeof answer;
  const LONG sent = SCardTransmit(card, SCARD_PCI_T1, select, sizeof select, nullptr, answer, &length);
  Print("transmit", sent, std::to_string(length) + " " + Hex(answer, length));
  Print("disconnect", SCardDisconnect(card, SCARD_LEAVE_CARD));
  Print("transmit-after-disconnect",
        SCardTransmit(card, SCARD_PCI_T1, select, sizeof select, nullptr, answer, &length));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: winscard_probe.exe READER_WITH_A_T1_CARD EMPTY_READER\n");
    return 2;
  }
  std::printf("headers %lu %lu %lu %lu\n", SCARD_PCI_T0->dwProtocol, SCARD_PCI_T0->cbPciLength,
              SCARD_PCI_T1->dwProtocol, SCARD_PCI_T1->cbPciLength);
  SCARDCONTEXT context = 0;
  const LONG code = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
  Print("establish", code, context > 0xFFFFFFFFu ? "wide" : "narrow");
  ListSteps(context);
  CardSteps(context, Wide(argv[1]), Wide(argv[2]));
  Print("release", SCardReleaseContext(context));
  DWORD length = 0;
  Print("list-after-release", SCardListReadersW(context, nullptr, nullptr, &length));
  return 0;
}
