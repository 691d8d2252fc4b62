// scanner_simulator: a stand-in for the serial barcode scanner, for page developers and end-to-end tests.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "barcode_options.h"

namespace scanner_simulator {
namespace {

using extension::api::Fail;
using extension::api::Result;
using extension::api::Status;
using Bytes = std::vector<std::uint8_t>;

// Ends with an empty line because Run() prints the field options' usage straight after it.
constexpr std::string_view USAGE =
    "Usage: scanner_simulator [field options] [--device PATH | --print-hex]\n"
    "\n"
    "Builds a policy barcode from readable fields and sends it the way the scanner does.\n"
    "\n"
    "Modes:\n"
    "  (default)        create a pseudo-terminal, print its device path on the first line, then read\n"
    "                   commands from standard input, one per line:\n"
    "                     scan [field options]   send the barcode (options change this scan only)\n"
    "                     (empty line)           the same as scan\n"
    "                     hex HEXDIGITS          send raw bytes, e.g. hex 0102ff\n"
    "                     quit                   close the terminal and exit\n"
    "                   Each command is answered with \"sent N bytes\" or \"error: ...\". At the end of the\n"
    "                   input the terminal stays open until the program is ended.\n"
    "  --device PATH    write the barcode once to that serial device and exit\n"
    "  --print-hex      print the barcode in hexadecimal and exit\n"
    "\n";

// Owns one file descriptor.
class FileDescriptor {
 public:
  // A negative descriptor means nothing is owned, so the result of a failed open can be stored
  // here and tested with Get().
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after its number had been given
  // to another file.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Reads errno, so call it before anything else can overwrite the failed call's value.
std::string SystemError(std::string_view step) { return fmt::format("{}: {}", step, std::strerror(errno)); }

// Raw 8N1 at the scanner's speed, so that no byte of a barcode is translated or swallowed on the way.
Status MakeRaw(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return Fail(SystemError("tcgetattr"));
  ::cfmakeraw(&tio);
  // CLOCAL ignores the modem control lines, so a missing carrier does not matter; CREAD enables
  // the receiver.
  tio.c_cflag |= CLOCAL | CREAD;
  if (::cfsetispeed(&tio, B115200) != 0 || ::cfsetospeed(&tio, B115200) != 0 || ::tcsetattr(fd, TCSANOW, &tio) != 0) {
    return Fail(SystemError("tcsetattr"));
  }
  return {};
}

// write() may take fewer bytes than offered, so the loop goes on from where it stopped: if 60 of
// 100 bytes are taken, the next call offers 40 from offset 60. An empty list succeeds without a
// write.
Status WriteAll(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      // A signal came before any byte was written; `done` has not moved, so the same bytes are
      // offered again.
      if (errno == EINTR) continue;
      return Fail(SystemError("write"));
    }
    done += static_cast<std::size_t>(written);
  }
  return {};
}

std::string Hex(const Bytes& bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

// Each pair of digits becomes one byte: "0102ff" gives 1, 2 and 255. An empty text gives an empty
// list, not an error.
Result<Bytes> ParseHex(std::string_view text) {
  if (text.size() % 2 != 0) return Fail("hex needs an even number of digits");
  Bytes bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    // The check of `end` catches a pair with one good digit: "1g" parses as 1 but stops before the
    // g.
    if (error != std::errc{} || end != text.data() + i + 2) return Fail(fmt::format("\"{}\" is not hexadecimal", text));
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

Result<Bytes> EncodeBarcode(const barcode_encoder::Fields& fields) { return barcode_encoder::Encode(fields); }

// The path must exist, as open() is not asked to create it. O_NOCTTY keeps the device from
// becoming this process's controlling terminal. Terminal settings are made only for a terminal, so
// another writable file gets the bytes as they are.
Status SendToDevice(const std::string& path, const Bytes& barcode) {
  const FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (fd.Get() < 0) return Fail(SystemError("open " + path));
  if (::isatty(fd.Get()) == 1) {
    if (auto status = MakeRaw(fd.Get()); !status) return status;
  }
  if (auto status = WriteAll(fd.Get(), barcode); !status) return status;
  // Waits until the line has sent everything, before the descriptor is closed on return.
  if (::isatty(fd.Get()) == 1) ::tcdrain(fd.Get());
  return {};
}

// One command line of the pseudo-terminal mode; gives the answer line, or nothing for "quit".
std::optional<std::string> RunCommand(const std::string& line, const barcode_encoder::Fields& defaults, int master) {
  std::istringstream words(line);
  std::vector<std::string> tokens;
  for (std::string word; words >> word;) tokens.push_back(word);
  // A placeholder: the scan and hex branches replace it, and the other branches return before it
  // is read.
  Result<Bytes> bytes = Fail("");
  if (tokens.empty() || tokens[0] == "scan") {
    // Works on a copy, so that the options of one scan do not carry over to the next.
    auto fields = defaults;
    std::vector<std::string> rest;
    // With an empty line there is no command word to skip, and begin() + 1 would go past the end;
    // the range is then empty and the defaults are sent.
    const std::vector<std::string> options(tokens.empty() ? tokens.end() : tokens.begin() + 1, tokens.end());
    if (auto status = ApplyFieldOptions(options, fields, rest); !status) return "error: " + status.error().text;
    if (!rest.empty()) return "error: unknown option " + rest.front();
    bytes = EncodeBarcode(fields);
  } else if (tokens[0] == "hex") {
    // Joins the words, so "hex 01 02 ff" sends the same bytes as "hex 0102ff".
    std::string digits;
    for (std::size_t i = 1; i < tokens.size(); ++i) digits += tokens[i];
    bytes = ParseHex(digits);
  } else if (tokens[0] == "quit") {
    return std::nullopt;
  } else {
    return "error: unknown command " + tokens[0] + " (scan, hex or quit)";
  }
  if (!bytes) return "error: " + bytes.error().text;
  if (auto status = WriteAll(master, *bytes); !status) return "error: " + status.error().text;
  return fmt::format("sent {} bytes", bytes->size());
}

// Returns 1 when the terminal cannot be set up and 0 on "quit"; after the end of the input it does
// not return. grantpt() and unlockpt() must come before the slave side is opened.
int RunPseudoTerminal(const barcode_encoder::Fields& defaults) {
  const FileDescriptor master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.Get() < 0 || ::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0) {
    std::cerr << "scanner_simulator: " << SystemError("pseudo-terminal") << "\n";
    return 1;
  }
  const std::string path = ::ptsname(master.Get());
  // Holding the slave side keeps the terminal usable before the agent opens it and after it lets go,
  // and lets the line be made raw before the first byte is written.
  const FileDescriptor slave(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.Get() < 0) {
    std::cerr << "scanner_simulator: " << SystemError("open " + path) << "\n";
    return 1;
  }
  if (auto status = MakeRaw(slave.Get()); !status) {
    std::cerr << "scanner_simulator: " << status.error().text << "\n";
    return 1;
  }
  // The path is printed once the line is raw, so whoever waits for it finds the terminal ready.
  // std::endl flushes, without which a program reading through a pipe could wait for a line still
  // held in the buffer.
  std::cout << path << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    const auto answer = RunCommand(line, defaults, master.Get());
    // Returning destroys both descriptors, which closes the terminal.
    if (!answer) return 0;
    std::cout << *answer << std::endl;
  }
  // Input ended (run in the background, say): keep the terminal until the program is ended.
  for (;;) ::pause();
}

// Exit codes: 0 for success, 1 when the device or terminal fails, 2 for bad arguments or fields
// that cannot be encoded. Help is looked for first, so it wins wherever it stands, even beside
// wrong arguments.
int Run(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  for (const std::string& argument : arguments) {
    if (argument == "--help" || argument == "-h") {
      std::cout << USAGE << FieldOptionsUsage();
      return 0;
    }
  }
  auto fields = DefaultFields();
  std::vector<std::string> rest;
  std::optional<std::string> device;
  bool printHex = false;
  auto status = ApplyFieldOptions(arguments, fields, rest);
  // Runs only if the field options were good and stops at the first unknown argument, so the
  // earliest error is the one reported.
  for (std::size_t i = 0; status && i < rest.size(); ++i) {
    if (rest[i] == "--print-hex")
      printHex = true;
    else if (rest[i] == "--device" && i + 1 < rest.size())
      device = rest[++i];
    else
      status = Fail("unknown argument " + rest[i] + " (see --help)");
  }
  // Brings argument and encoding errors to one exit. Encoding comes before the choice of mode, so
  // bad fields are refused before a device or terminal is opened.
  const auto barcode = status ? EncodeBarcode(fields) : Result<Bytes>(std::unexpected(status.error()));
  if (!barcode) {
    std::cerr << "scanner_simulator: " << barcode.error().text << "\n";
    return 2;
  }
  // Tested before the device, so --print-hex wins when both are given and nothing is sent.
  if (printHex) {
    std::cout << Hex(*barcode) << "\n";
    return 0;
  }
  if (device) {
    if (auto sent = SendToDevice(*device, *barcode); !sent) {
      std::cerr << "scanner_simulator: " << sent.error().text << "\n";
      return 1;
    }
    std::cout << "sent " << barcode->size() << " bytes\n";
    return 0;
  }
  // Passes the fields, not the encoded barcode, because a scan command may change some of them and
  // encodes anew.
  return RunPseudoTerminal(fields);
}

}  // namespace
}  // namespace scanner_simulator

int main(int argc, char** argv) { return scanner_simulator::Run(argc, argv); }
