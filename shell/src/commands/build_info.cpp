/*
 * Turns two build macros into typed constants for the commands.
 */
#include "built_at.hpp"
#include "commands/dispatcher.hpp"

namespace mirval {

const std::string_view kSupportAddress = MIRVAL_SUPPORT_ADDRESS;
const std::int64_t kBuiltAt = MIRVAL_BUILT_AT;

}  // namespace mirval
