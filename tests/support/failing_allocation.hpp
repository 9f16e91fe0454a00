#pragma once

#include <cstdint>

namespace mirval::test {

// Counts the C++ allocations (operator new in every form) that this thread makes while it lives
// and, given n, makes the nth of them fail the way memory running out does: std::bad_alloc, or
// null from the nothrow forms. Other threads, and the C libraries' own malloc, are never touched.
// Only a test binary built with failing_allocation.cpp replaces operator new (the integration
// tests); one at a time per thread.
class FailingAllocation {
 public:
  explicit FailingAllocation(std::uint64_t nth = 0);  // 0: none fails, they are only counted
  ~FailingAllocation();
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;

  std::uint64_t count() const;  // allocations so far, the failed one included
  bool failed() const;          // whether the nth came
};

}  // namespace mirval::test
