#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "engine/process.hpp"

namespace mirval {

// A start that failed in the system's words: "what: reason", with the errno.
Failure<SpawnError> system_failure(std::string_view what, int error);

// What an exec that failed with `error` means for the program at `path`. A script whose
// interpreter is missing fails as if it were missing itself; the interpreter is named then.
SpawnError exec_failure(const std::string& path, int error);

}  // namespace mirval
