#include "extension/initializer/initializer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "extension/config/config_reader.h"
#include "extension/logger/logger.h"
#include "extension/logger/quote.h"
#include "extension/logger/rotating_writer.h"
#include "extension/text/system_error.h"
#include "extension/webserver/init.h"

namespace extension::initializer {
namespace {

constexpr std::int64_t MEGABYTE = 1024 * 1024;

// Proves that the log file can be opened (creating it when missing) before anything is logged to it.
// The handle is closed at once rather than held for the life of the process, so that it can never stand
// in the way of renaming the file on rotation.
void checkLogFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    logger::Fatal("Error opening log file: open " + path + ": " + text::SystemErrorText(errno));
  }
  ::close(fd);
}

void setUpLogging(const model::config::LogConfig& log) {
  if (!log.WriteToFile) return;
  checkLogFile(log.LogFilePath);
  logger::SetWriter(std::make_shared<logger::RotatingWriter>(log.LogFilePath, std::int64_t{log.MaxSize} * MEGABYTE,
                                                             log.MaxBackups, log.MaxAge));
}

}  // namespace

void Initializer::Init(const std::shared_ptr<api::Handler>& handler, const std::vector<std::string>& arguments) {
  // A peer that goes away mid-write (a page, the PC/SC daemon) must cost an error value, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  const auto config = config::GetConfig(arguments);
  if (!config) logger::Fatal("Config read error: " + config.error().text);

  setUpLogging(config->Log);
  logger::Print(std::string("Application: Tavro client extension. Version: ") + logger::Quote(VERSION));
  logger::Print("Config: " + model::config::String(*config));

  handler->Init(config->Device);
  webserver::Init(handler, config->Server);
}

}  // namespace extension::initializer
