// clinic-agent-configure: writes the configuration file of the chosen agent service from options, so that a
// workstation is set up by one command (or an installer's custom action) instead of by editing JSON.
#include <iostream>
#include <string>
#include <vector>

#include "extension/configure/configure.h"

#ifdef _WIN32
#include <windows.h>
// clang-format off
#include <shellapi.h>
// clang-format on

#include "extension/text/utf16.h"

// Windows hands main its arguments in the ANSI code page; folder names outside it come through only in UTF-16.
int main() {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 1; wide != nullptr && i < count; ++i) arguments.push_back(extension::text::Narrow(wide[i]));
  ::LocalFree(wide);
  return extension::configure::Run(arguments, std::cout, std::cerr);
}
#else
int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return extension::configure::Run(arguments, std::cout, std::cerr);
}
#endif
