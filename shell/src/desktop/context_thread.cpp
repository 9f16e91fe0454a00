/*
 * Runs generated_context() on a helper thread with a stack size of its own and moves the result
 * out. The job lives on the caller's stack without a lock, which works because the caller joins
 * the thread before it reads the job or leaves.
 */
#include "desktop/context_thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "desktop/run.hpp"

namespace mirval {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// An empty context is what marks failure; the text merely explains it.
struct ContextJob {
  std::optional<AppContext> context;
  std::string failure;
};

// An exception that left a thread's start function would terminate the process without the
// message, so it is turned into text here.
void* context_thread_body(void* data) {
  auto& job = *static_cast<ContextJob*>(data);
  try {
    job.context.emplace(generated_context());
  } catch (const std::exception& e) {
    job.failure = e.what();
  } catch (...) {
    job.failure = "unknown error";
  }
  return nullptr;
}

}  // namespace

AppContext build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attributes;
  pthread_t thread;
  bool started = pthread_attr_init(&attributes) == 0;
  started = started && pthread_attr_setstacksize(&attributes, kContextStack) == 0 &&
            pthread_create(&thread, &attributes, &context_thread_body, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(kAbnormalExit);
  }
  pthread_setname_np(thread, "context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "building the application context failed: %s\n", job.failure.c_str());
    std::exit(kAbnormalExit);
  }
  return std::move(*job.context);
}

}  // namespace mirval
