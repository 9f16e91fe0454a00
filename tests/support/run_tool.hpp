#pragma once

#include <string>
#include <vector>

namespace mirval::test {

// Runs a program found on PATH with the arguments, its stdin and stdout on /dev/null, and waits
// for it. Its exit code; -1 when it could not be run or did not exit normally.
int run_tool(std::vector<std::string> args);

}  // namespace mirval::test
