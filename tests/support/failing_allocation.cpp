// Replaces the global operator new and delete of the binary it is linked into with versions over
// malloc and free that FailingAllocation can count and fail. A definition in the executable takes
// precedence over the C++ library's and over a sanitizer runtime's; the sanitizers still see every
// block through malloc.
#include "support/failing_allocation.hpp"

#include <cstdlib>
#include <new>

namespace mirval::test {
namespace {

struct Arming {
  bool armed = false;
  bool failed = false;
  std::uint64_t seen = 0;     // allocations since arming
  std::uint64_t fail_at = 0;  // 0: none
};

// Constant-initialised, so that reading it needs no allocation of its own, on any thread.
constinit thread_local Arming arming;

}  // namespace

FailingAllocation::FailingAllocation(std::uint64_t nth) {
  if (arming.armed) std::abort();  // nested scopes would count each other's allocations
  arming = {true, false, 0, nth};
}

FailingAllocation::~FailingAllocation() { arming = {}; }

std::uint64_t FailingAllocation::count() const { return arming.seen; }

bool FailingAllocation::failed() const { return arming.failed; }

namespace {

// Whether this allocation is the one to fail; counts it when armed.
bool fails_now() noexcept {
  if (!arming.armed) return false;
  if (++arming.seen != arming.fail_at) return false;
  arming.failed = true;
  return true;
}

// As the library's own operator new: retries through the new-handler while there is one.
template <class TryOnce>
void* allocate_with(TryOnce try_once) {
  if (fails_now()) throw std::bad_alloc();
  for (;;) {
    if (void* block = try_once()) return block;
    const std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* allocate(std::size_t size) {
  return allocate_with([size] { return std::malloc(size == 0 ? 1 : size); });
}

void* allocate(std::size_t size, std::align_val_t alignment) {
  const auto align =
      static_cast<std::size_t>(alignment) < sizeof(void*) ? sizeof(void*) : static_cast<std::size_t>(alignment);
  return allocate_with([size, align]() -> void* {
    void* block = nullptr;
    return ::posix_memalign(&block, align, size == 0 ? 1 : size) == 0 ? block : nullptr;
  });
}

template <class... Args>
void* allocate_or_null(Args... args) noexcept {
  try {
    return allocate(args...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace
}  // namespace mirval::test

using mirval::test::allocate;
using mirval::test::allocate_or_null;

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, alignment);
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
