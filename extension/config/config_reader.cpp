#include "extension/config/config_reader.h"

#include <array>
#include <optional>
#include <utility>

#include "extension/config/settings.h"
#include "extension/platform/files.h"
#include "extension/platform/handle.h"
#include "extension/text/system_error.h"

namespace extension::config {
namespace {

// The configuration file as a stream for the decoder. A read failure looks like the end of the input to the
// stream, so it is remembered here and reported instead of the decoder's error.
class FileInput final : public std::streambuf {
 public:
  explicit FileInput(platform::FileDescriptor file) : file_(std::move(file)) {}

  // The errno of the failed read, if one failed.
  std::optional<int> ReadError() const { return readError_; }

 protected:
  int_type underflow() override {
    if (readError_) return traits_type::eof();
    const auto got = file_.Read(buffer_.data(), buffer_.size());
    if (got.error != 0) readError_ = got.error;
    if (got.count == 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got.count);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  platform::FileDescriptor file_;
  std::array<char, 4096> buffer_{};
  std::optional<int> readError_;
};

}  // namespace

api::Result<model::config::Config> ReadConfigFile(const std::string& path) {
  auto descriptor = platform::OpenFile(platform::PathFromUtf8(path), O_RDONLY | platform::OPEN_PRIVATE);
  if (!descriptor) return api::Fail("open " + path + ": " + text::SystemErrorText(descriptor.error().SystemCode()));
  FileInput file(std::move(*descriptor));
  std::istream input(&file);
  auto config = DecodeConfig(input);
  if (const auto error = file.ReadError()) return api::Fail("read " + path + ": " + text::SystemErrorText(*error));
  return config;
}

api::Result<model::config::Config> GetConfig(const std::string& path) {
  auto settings = ReadSettingsFile(path);
  if (!settings) return std::unexpected(settings.error());
  return std::move(settings->values);
}

void RedefineConfig(model::config::Config& config) {
  auto& server = config.server;
  if (server.port < 1) server.port = DEFAULT_PORT;
  if (server.certFilePath.empty()) server.certFilePath = DEFAULT_CERT_FILE;
  if (server.keyFilePath.empty()) server.keyFilePath = DEFAULT_KEY_FILE;
  if (server.allowedHosts.empty()) server.allowedHosts = "*";
  auto& log = config.log;
  // Only zero takes the default: a negative number means something to the log writer.
  if (log.maxSize == 0) log.maxSize = DEFAULT_LOG_MAX_SIZE;
  if (log.maxBackups == 0) log.maxBackups = DEFAULT_LOG_MAX_BACKUPS;
  if (log.maxAge == 0) log.maxAge = DEFAULT_LOG_MAX_AGE;
}

}  // namespace extension::config
