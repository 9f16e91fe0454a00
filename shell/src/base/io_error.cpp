/*
 * Builds the failures the file helpers return, each pairing an error code with a text: the
 * system's own for errno values, a fixed or given one otherwise.
 */
#include "base/io_error.hpp"

namespace mirval {

Failure<IoError> io_failure(int error_number) {
  std::error_code code(error_number, std::system_category());
  return {IoError{code, code.message()}};
}

Failure<IoError> not_a_regular_file() {
  return {IoError{std::make_error_code(std::errc::invalid_argument), std::string(kNotRegularFileText)}};
}

Failure<IoError> invalid_data(std::string message) {
  return {IoError{std::make_error_code(std::errc::illegal_byte_sequence), std::move(message)}};
}

}  // namespace mirval
