// A test-only winscard.dll for Wine: each WinSCard call the agent makes is relayed over loopback to
// relay.py, which makes it on pcsc-lite (the daemon with the virtual readers and cards). Wine's own
// winscard is a stub, so without this the Windows card path never meets a card.
//
// The buffer rules of the API (length queries, SCARD_AUTOALLOCATE, too small a buffer) are kept here, in
// Windows' own types; names and codes are converted on the Linux side. The wire: little-endian, a request
// is u32 size, u32 operation, fields; an answer u32 size, i32 code, fields; one connection per call.
#define WINSCARDAPI __declspec(dllexport)
#define WINSCARDDATA __declspec(dllexport)
#include <windows.h>
#include <winscard.h>
#include <winsock2.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};
}

namespace {

enum Operation : std::uint32_t {
  ESTABLISH = 1,
  RELEASE = 2,
  CANCEL = 3,
  IS_VALID = 4,
  LIST_READERS = 5,
  CONNECT = 6,
  TRANSMIT = 7,
  DISCONNECT = 8,
  GET_STATUS_CHANGE = 9,
};

// How a reader list is asked for: the length only, or the whole list.
enum ListMode : std::uint32_t { LIST_LENGTH = 0, LIST_NAMES = 1 };

// Answers larger than this are not a relay speaking.
constexpr std::uint32_t ANSWER_MAX = 1 << 20;

class Writer {
 public:
  explicit Writer(Operation operation) { U32(0), U32(operation); }
  Writer& U32(std::uint32_t value) { return Raw(&value, 4); }
  Writer& U64(std::uint64_t value) { return Raw(&value, 8); }
  Writer& Raw(const void* data, std::size_t size) {
    bytes_.append(static_cast<const char*>(data), size);
    return *this;
  }
  std::string Done() {
    const auto size = static_cast<std::uint32_t>(bytes_.size() - 4);
    std::memcpy(bytes_.data(), &size, 4);
    return bytes_;
  }

 private:
  std::string bytes_;
};

// Reads the fields of an answer; a short answer reads as zeros and marks the reader broken.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  std::uint32_t U32() { return Fixed<std::uint32_t>(); }
  std::uint64_t U64() { return Fixed<std::uint64_t>(); }
  const char* Take(std::size_t size) {
    if (bytes_.size() - at_ < size) {
      broken_ = true;
      return nullptr;
    }
    const char* data = bytes_.data() + at_;
    at_ += size;
    return data;
  }
  bool Broken() const { return broken_; }

 private:
  template <typename T>
  T Fixed() {
    T value = 0;
    if (const char* data = Take(sizeof(T))) std::memcpy(&value, data, sizeof(T));
    return value;
  }
  const std::string& bytes_;
  std::size_t at_ = 0;
  bool broken_ = false;
};

bool SendAll(SOCKET socket, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const int n = send(socket, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
    if (n <= 0) return false;
    sent += n;
  }
  return true;
}

bool ReceiveAll(SOCKET socket, char* data, std::size_t size) {
  for (std::size_t got = 0; got < size;) {
    const int n = recv(socket, data + got, static_cast<int>(size - got), 0);
    if (n <= 0) return false;
    got += n;
  }
  return true;
}

// The relay's port: WINSCARD_RELAY_PORT in the environment, else the value RelayPort of the registry key
// HKLM\Software\WineWinSCard. A service's environment is the service manager's, not its starter's: services
// find the port in the registry.
unsigned short RelayPort() {
  char text[16] = {};
  DWORD size = sizeof text - 1;
  if (!GetEnvironmentVariableA("WINSCARD_RELAY_PORT", text, sizeof text) &&
      RegGetValueA(HKEY_LOCAL_MACHINE, "Software\\WineWinSCard", "RelayPort", RRF_RT_REG_SZ, nullptr, text, &size) !=
          ERROR_SUCCESS) {
    return 0;
  }
  const long port = std::strtol(text, nullptr, 10);
  return port > 0 && port < 65536 ? static_cast<unsigned short>(port) : 0;
}

// One call to the relay: the answer's fields after its code, or false when there is no relay to ask (as
// when the smart-card service is not running).
bool Exchange(const std::string& request, std::string& answer) {
  const unsigned short port = RelayPort();
  WSADATA data;
  if (port == 0 || WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  bool done = false;
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket != INVALID_SOCKET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::uint32_t size = 0;
    if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && SendAll(socket, request) &&
        ReceiveAll(socket, reinterpret_cast<char*>(&size), 4) && size >= 4 && size <= ANSWER_MAX) {
      answer.assign(size, '\0');
      done = ReceiveAll(socket, answer.data(), size);
    }
    closesocket(socket);
  }
  WSACleanup();
  return done;
}

// Sends a request; the answer's code (SCARD_E_NO_SERVICE without a relay), the rest left in `answer`.
LONG Call(Writer& request, std::string& answer) {
  if (!Exchange(request.Done(), answer)) return SCARD_E_NO_SERVICE;
  Reader reader(answer);
  const auto code = static_cast<LONG>(reader.U32());
  answer.erase(0, 4);
  return code;
}

LONG HandleCall(Operation operation, std::uint64_t handle) {
  Writer request(operation);
  request.U64(handle);
  std::string answer;
  return Call(request, answer);
}

// Stores a whole list of `count` wide characters under the API's buffer rules.
LONG DeliverList(const char* units, DWORD count, LPWSTR buffer, LPDWORD length) {
  const DWORD capacity = *length;
  *length = count;
  if (buffer == nullptr) return SCARD_S_SUCCESS;
  if (capacity == SCARD_AUTOALLOCATE) {
    auto* copy = static_cast<WCHAR*>(HeapAlloc(GetProcessHeap(), 0, count * sizeof(WCHAR)));
    if (copy == nullptr) return SCARD_E_NO_MEMORY;
    std::memcpy(copy, units, count * sizeof(WCHAR));
    *reinterpret_cast<LPWSTR*>(buffer) = copy;
    return SCARD_S_SUCCESS;
  }
  if (capacity < count) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(buffer, units, count * sizeof(WCHAR));
  return SCARD_S_SUCCESS;
}

}  // namespace

extern "C" {

LONG WINAPI SCardEstablishContext(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
  if (context == nullptr) return SCARD_E_INVALID_PARAMETER;
  Writer request(ESTABLISH);
  request.U32(scope);
  std::string answer;
  const LONG code = Call(request, answer);
  Reader reader(answer);
  const std::uint64_t handle = reader.U64();
  if (code == SCARD_S_SUCCESS && reader.Broken()) return SCARD_F_COMM_ERROR;
  if (code == SCARD_S_SUCCESS) *context = static_cast<SCARDCONTEXT>(handle);
  return code;
}

LONG WINAPI SCardReleaseContext(SCARDCONTEXT context) { return HandleCall(RELEASE, context); }

LONG WINAPI SCardCancel(SCARDCONTEXT context) { return HandleCall(CANCEL, context); }

LONG WINAPI SCardIsValidContext(SCARDCONTEXT context) { return HandleCall(IS_VALID, context); }

LONG WINAPI SCardListReadersW(SCARDCONTEXT context, LPCWSTR, LPWSTR readers, LPDWORD length) {
  if (length == nullptr) return SCARD_E_INVALID_PARAMETER;
  Writer request(LIST_READERS);
  request.U64(context).U32(readers == nullptr ? LIST_LENGTH : LIST_NAMES);
  std::string answer;
  const LONG code = Call(request, answer);
  if (code != SCARD_S_SUCCESS) return code;
  Reader reader(answer);
  const DWORD count = reader.U32();
  // A length query is answered with the length alone.
  const char* units = readers == nullptr ? nullptr : reader.Take(std::size_t{count} * sizeof(WCHAR));
  if (reader.Broken()) return SCARD_F_COMM_ERROR;
  return DeliverList(units, count, readers, length);
}

LONG WINAPI SCardConnectW(SCARDCONTEXT context, LPCWSTR reader, DWORD shareMode, DWORD protocols, LPSCARDHANDLE card,
                          LPDWORD activeProtocol) {
  if (reader == nullptr || card == nullptr || activeProtocol == nullptr) return SCARD_E_INVALID_PARAMETER;
  const auto nameBytes = static_cast<std::uint32_t>(wcslen(reader) * sizeof(WCHAR));
  Writer request(CONNECT);
  request.U64(context).U32(shareMode).U32(protocols).U32(nameBytes).Raw(reader, nameBytes);
  std::string answer;
  const LONG code = Call(request, answer);
  Reader fields(answer);
  const std::uint64_t handle = fields.U64();
  const DWORD protocol = fields.U32();
  if (code == SCARD_S_SUCCESS && fields.Broken()) return SCARD_F_COMM_ERROR;
  if (code == SCARD_S_SUCCESS) {
    *card = static_cast<SCARDHANDLE>(handle);
    *activeProtocol = protocol;
  }
  return code;
}

LONG WINAPI SCardTransmit(SCARDHANDLE card, LPCSCARD_IO_REQUEST sendHeader, LPCBYTE command, DWORD commandLength,
                          LPSCARD_IO_REQUEST, LPBYTE answerBuffer, LPDWORD answerLength) {
  if (sendHeader == nullptr || command == nullptr || answerBuffer == nullptr || answerLength == nullptr) {
    return SCARD_E_INVALID_PARAMETER;
  }
  Writer request(TRANSMIT);
  request.U64(card).U32(sendHeader->dwProtocol).U32(sendHeader->cbPciLength).U32(*answerLength);
  request.U32(commandLength).Raw(command, commandLength);
  std::string answer;
  const LONG code = Call(request, answer);
  Reader fields(answer);
  const DWORD received = fields.U32();
  if (code == SCARD_E_INSUFFICIENT_BUFFER) *answerLength = received;
  if (code != SCARD_S_SUCCESS) return code;
  const char* data = fields.Take(received);
  if (data == nullptr || received > *answerLength) return SCARD_F_COMM_ERROR;
  std::memcpy(answerBuffer, data, received);
  *answerLength = received;
  return code;
}

LONG WINAPI SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
  Writer request(DISCONNECT);
  request.U64(card).U32(disposition);
  std::string answer;
  return Call(request, answer);
}

// The wait runs in the relay, on pcsc-lite: SCardCancel from another thread ends it with SCARD_E_CANCELLED, the
// service's stop with SCARD_E_SERVICE_STOPPED, as on Windows.
LONG WINAPI SCardGetStatusChangeW(SCARDCONTEXT context, DWORD timeout, LPSCARD_READERSTATEW states, DWORD count) {
  if (states == nullptr && count > 0) return SCARD_E_INVALID_PARAMETER;
  Writer request(GET_STATUS_CHANGE);
  request.U64(context).U32(timeout).U32(count);
  for (DWORD i = 0; i < count; ++i) {
    if (states[i].szReader == nullptr) return SCARD_E_INVALID_PARAMETER;
    const auto nameBytes = static_cast<std::uint32_t>(wcslen(states[i].szReader) * sizeof(WCHAR));
    request.U32(states[i].dwCurrentState).U32(nameBytes).Raw(states[i].szReader, nameBytes);
  }
  std::string answer;
  const LONG code = Call(request, answer);
  if (code != SCARD_S_SUCCESS) return code;
  Reader fields(answer);
  if (fields.U32() != count) return SCARD_F_COMM_ERROR;
  for (DWORD i = 0; i < count; ++i) {
    const DWORD event = fields.U32();
    const DWORD atrLength = fields.U32();
    const char* atr = fields.Take(atrLength);
    if (atr == nullptr || atrLength > sizeof states[i].rgbAtr) return SCARD_F_COMM_ERROR;
    states[i].dwEventState = event;
    states[i].cbAtr = atrLength;
    std::memcpy(states[i].rgbAtr, atr, atrLength);
  }
  return SCARD_S_SUCCESS;
}

LONG WINAPI SCardFreeMemory(SCARDCONTEXT, LPCVOID memory) {
  if (memory != nullptr) HeapFree(GetProcessHeap(), 0, const_cast<LPVOID>(memory));
  return SCARD_S_SUCCESS;
}

}  // extern "C"
