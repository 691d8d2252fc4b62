// The origin check from both sides: the first line of the input is the configured allowed_hosts text, every
// further line one Origin value of the handshake.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "extension/webserver/allowed_hosts.h"

namespace webserver = extension::webserver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto end = text.find('\n');
  const extension::config::AllowedHosts allowed(text.substr(0, end));
  (void)allowed.Warnings();
  std::vector<std::string> origins;
  if (end != std::string_view::npos) text.remove_prefix(end + 1);
  while (end != std::string_view::npos && !text.empty()) {
    const auto next = text.find('\n');
    origins.emplace_back(text.substr(0, next));
    (void)webserver::ParseOrigin(origins.back());
    text.remove_prefix(next == std::string_view::npos ? text.size() : next + 1);
  }
  (void)webserver::AdmitsOrigin(allowed, origins);
  return 0;
}
