#pragma once

#include <cstddef>

namespace mirval {

// How far a producer may run ahead of the one that takes its output, in items and in bytes handed
// over and not yet taken: a child's output events ahead of their reader, a conversation stream's
// events ahead of the page. Past either the producer waits, so memory stays bounded.
inline constexpr std::size_t kBackPressureEvents = 1024;
inline constexpr std::size_t kBackPressureBytes = std::size_t{1} << 20;

}  // namespace mirval
