#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "extension/configure/options.h"

namespace extension::configure {

// `text` as a web origin, "scheme://host" or "scheme://host:port" with scheme http or https and nothing after
// (one closing slash is dropped): the scheme and host in lower case. The error names the option.
std::expected<std::string, UsageError> CheckBrowserOrigin(const std::string& text);

// The managed-policy file that lets pages of `origin` reach the agent on this machine.
std::string PolicyText(const std::string& origin);

// Where Chromium and Chrome read managed policies on Linux, under `root` ("/" on a workstation).
std::vector<std::filesystem::path> PolicyFiles(const std::filesystem::path& root);

}  // namespace extension::configure
