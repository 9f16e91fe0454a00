#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace mirval {

// An I/O failure of the file helpers: the OS error and its text.
struct IoError {
  std::error_code code;
  std::string message;
};
template <class T>
using IoResult = Result<T, IoError>;

inline constexpr std::string_view kNotRegularFileText = "Log path is not a regular file";

// The OS error errno names, and the invalid-input error of a path that is not a regular file.
Failure<IoError> io_failure(int error_number);
Failure<IoError> not_a_regular_file();

// An I/O error of the kind "invalid data", for content that does not read.
Failure<IoError> invalid_data(std::string message);

}  // namespace mirval
