/*
 * Turns a std::system_error into one ERROR entry of the app log, keeping its numeric code but not
 * its message text.
 */
#include <string>

#include "log/app_log.hpp"

namespace mirval {

void write_thread_unavailable_log(SharedState& state, std::string_view where, const std::system_error& error) {
  write_app_log(state, "ERROR",
                "Application error; kind=thread_unavailable; where=" + std::string(where) +
                    "; code=" + std::to_string(error.code().value()));
}

}  // namespace mirval
