#pragma once
// The engine program's command line: output options, then one mode chosen by
// the argument count and the first argument. Exit statuses: 0 success, 1 the
// mode failed, 2 an instrument test heard nothing, 64 no mode matched or an
// output option was refused.
#include <string>
#include <vector>

namespace qm::rt {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_SILENT = 2;
inline constexpr int EXIT_USAGE = 64;

extern const char* const USAGE_TEXT;

// Runs the program for `args` (program name first) and answers its exit
// status; results go to stdout, failures to stderr.
int run_command_line(const std::vector<std::string>& args);

}  // namespace qm::rt
