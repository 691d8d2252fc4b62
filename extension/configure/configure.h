#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace extension::configure {

// Exit statuses of clinic-agent-configure.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 1;  // a file could not be written, systemctl failed
inline constexpr int EXIT_USAGE = 2;   // a bad option or value: nothing was written

// The whole program: checks the options (the arguments after the program name), writes the agent's file and
// the browser policies, enables the service. A report of what was done goes to `out`; a failure is one line
// on `err`, "clinic-agent-configure: " and what went wrong.
int Run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace extension::configure
