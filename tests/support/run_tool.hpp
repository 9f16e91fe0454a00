#pragma once

#include <string>
#include <utility>
#include <vector>

namespace mirval::test {

// Runs a program found on PATH with the arguments, its stdin and stdout on /dev/null, and waits
// for it. Its exit code; -1 when it could not be run or did not exit normally.
int run_tool(std::vector<std::string> args);

// Runs a shell command line and gives its standard output and exit code (-1 when it could not be
// run or did not exit normally).
std::pair<std::string, int> run_command_output(const std::string& command);

}  // namespace mirval::test
