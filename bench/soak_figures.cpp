/*
 * Counts what the running process holds, using /proc, the allocator's statistics and a process
 * table. A single sample reads these sources one after another, so its figures are not an atomic
 * snapshot. The settled sample trims the heap, then repeats the single sample for about a second
 * and merges the results.
 */
#include "soak_figures.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "core/tasks.hpp"
#include "support/engine_host.hpp"

namespace mirval::bench {
namespace {

namespace fs = std::filesystem;

int entries(const fs::path& folder) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
  return n;
}

// The value in kB of the first line of `file` that starts with `key` (e.g. "VmRSS:").
long kib_field(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  // For "VmRSS:   1234 kB", stol skips the blanks after the key and stops at the unit, giving
  // 1234.
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  // A file that cannot be opened also ends here, so 0 can mean unreadable as well as absent.
  return 0;
}

}  // namespace

ProcessFigures sample_process() {
  ProcessFigures f;
  f.fds = entries("/proc/self/fd") - 1;  // the descriptor that lists the folder
  f.threads = entries("/proc/self/task") - static_cast<int>(task_pool_figures().idle);
  const pid_t self = ::getpid();
  std::multimap<pid_t, test::ProcessEntry> by_parent;
  // Keyed by parent, so one reading of the table serves the whole walk below.
  for (const auto& p : test::process_table()) by_parent.emplace(p.ppid, p);
  std::vector<pid_t> open{self};
  while (!open.empty()) {
    const pid_t parent = open.back();
    open.pop_back();
    const auto [first, last] = by_parent.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      // A grandchild adds 0 here and 1 to descendants.
      f.children += parent == self;
      ++f.descendants;
      f.zombies += it->second.state == 'Z';
      open.push_back(it->second.pid);
    }
  }
  f.rss_kib = kib_field("/proc/self/status", "VmRSS:");
  f.pss_kib = kib_field("/proc/self/smaps_rollup", "Pss:");
  const struct mallinfo2 heap = ::mallinfo2();
  f.heap_kib = static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
  return f;
}

ProcessFigures settled_sample() {
  // Heap that was freed but that the allocator keeps in its arenas is no leak.
  ::malloc_trim(0);
  ProcessFigures low = sample_process();
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const ProcessFigures f = sample_process();
    // Each count keeps its own minimum, so the result can mix readings: fds 9 then 8 with threads
    // 4 then 5 gives 8 and 4.
    low.fds = std::min(low.fds, f.fds);
    low.threads = std::min(low.threads, f.threads);
    low.children = std::min(low.children, f.children);
    low.descendants = std::min(low.descendants, f.descendants);
    low.zombies = std::min(low.zombies, f.zombies);
    low.rss_kib = f.rss_kib;
    low.pss_kib = f.pss_kib;
    low.heap_kib = f.heap_kib;
  }
  return low;
}

}  // namespace mirval::bench
