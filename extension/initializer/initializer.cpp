#include "extension/initializer/initializer.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "extension/config/command_line.h"
#include "extension/config/settings.h"
#include "extension/initializer/web_front.h"
#include "extension/logger/rotating_writer.h"
#include "extension/platform/files.h"
#include "extension/platform/process.h"
#include "extension/text/ascii.h"
#include "extension/text/quote.h"
#include "extension/text/system_error.h"

namespace extension::initializer {
namespace {

constexpr std::int64_t MEGABYTE = 1024 * 1024;
constexpr int BAD_COMMAND_LINE = 2;
constexpr int START_UP_FAILED = 1;

class RunningAgent final : public Agent {
 public:
  RunningAgent(api::Handler& handler, std::unique_ptr<WebFront> webFront)
      : handler_(handler), webFront_(std::move(webFront)) {}
  ~RunningAgent() override { Stop(); }

  bool Stop() override {
    bool finished = true;
    std::call_once(stopped_, [this, &finished] {
      webFront_->Stop();
      handler_.Cancel();
      finished = webFront_->JoinDeviceCalls(DEVICE_CALLS_BOUND);
      handler_.Destroy();
      if (finished) {
        webFront_.reset();
      } else {
        // A device call still runs on the web front's pool and may yet touch its parts and the handler: the
        // parts are not destroyed, and the handler stays alive because the program's entry, which owns it,
        // ends the process (platform::EndProcess) on this answer without returning, so it is never destroyed.
        (void)webFront_.release();
      }
    });
    return finished;
  }

 private:
  // How long the stop waits for device calls after cancelling them; with the rest of the stop it stays well
  // within the 2 seconds a stop may take.
  static constexpr auto DEVICE_CALLS_BOUND = std::chrono::milliseconds(1000);

  api::Handler& handler_;  // the program's
  std::unique_ptr<WebFront> webFront_;
  std::once_flag stopped_;
};

// The parser's message and usage, as they are, with no date: they are for the person who typed the command.
void WriteToStandardError(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Proves that the log file can be opened (creating it when missing) before anything is logged to it.
// The handle is closed at once rather than held for the life of the process, so that it can never stand
// in the way of renaming the file on rotation.
api::Status CheckLogFile(const std::string& path) {
  // Created owner and group only, as the writer creates every later file; an existing file keeps its bits.
  const auto file = platform::OpenFile(platform::PathFromUtf8(path), O_RDWR | O_CREAT | platform::OPEN_PRIVATE, 0640);
  if (!file) return api::Fail("open " + path + ": " + text::SystemErrorText(file.error().SystemCode()));
  return {};
}

api::Status SetUpLogging(logger::Logger& log, const model::config::LogConfig& logConfig, api::Clock& clock) {
  if (!logConfig.writeToFile) return {};
  if (auto checked = CheckLogFile(logConfig.logFilePath); !checked) return checked;
  log.SetSink(std::make_unique<logger::RotatingWriter>(platform::PathFromUtf8(logConfig.logFilePath),
                                                       std::int64_t{logConfig.maxSize} * MEGABYTE, logConfig.maxBackups,
                                                       logConfig.maxAge, clock));
  return {};
}

// The program's file name without folder or ".exe", as /status names it: "mix_console".
std::string ProgramName(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return {};
  std::string name = arguments.front().substr(arguments.front().find_last_of("/\\") + 1);
  constexpr std::string_view EXE = ".exe";
  if (name.size() > EXE.size() &&
      text::EqualsIgnoringAsciiCase(std::string_view(name).substr(name.size() - EXE.size()), EXE)) {
    name.resize(name.size() - EXE.size());
  }
  return name;
}

}  // namespace

std::expected<std::unique_ptr<Agent>, int> StartAgent(logger::Logger& log, api::Handler& handler, api::Clock& clock,
                                                      const std::vector<std::string>& arguments) {
  platform::IgnoreBrokenPipes();
  const auto path = config::ParseCommandLine(arguments);
  if (!path) {
    WriteToStandardError(config::StandardErrorText(path.error()));
    return std::unexpected(BAD_COMMAND_LINE);
  }
  const auto settings = config::ReadSettingsFile(*path);
  if (!settings) {
    log.Print("Config read error: " + settings.error().text);
    return std::unexpected(START_UP_FAILED);
  }
  const model::config::Config& config = settings->values;
  if (auto logging = SetUpLogging(log, config.log, clock); !logging) {
    log.Print("Error opening log file: " + logging.error().text);
    return std::unexpected(START_UP_FAILED);
  }
  log.Print(std::string("Application: ") + APPLICATION + ". Version: " + text::Quote(VERSION));
  log.Print("Config: " + model::config::String(config));
  for (const std::string& warning : settings->warnings) log.Print(warning);
  // In push mode the device is told where to report its changes before it starts; the push channel, made later,
  // listens. Polling pages ask when they ask, so a device watching for changes would only cost them.
  std::shared_ptr<ChangeRelay> changes;
  if (settings->server.push) {
    changes = std::make_shared<ChangeRelay>();
    handler.SetChangeListener([changes] { changes->Notify(); });
  }
  handler.Init(config.device);
  auto webFront =
      WebFront::Start(log, handler, clock, settings->server, APPLICATION, VERSION, ProgramName(arguments), changes);
  if (!webFront) {
    log.Print("Web server run error: " + webFront.error().text);
    handler.Destroy();  // the device was prepared: let it go before the program ends
    return std::unexpected(START_UP_FAILED);
  }
  return std::make_unique<RunningAgent>(handler, std::move(*webFront));
}

}  // namespace extension::initializer
