#pragma once

#include <string>

namespace mirval::bench {

// What this process holds at one moment, from /proc.
struct ProcessFigures {
  int fds = 0;          // open descriptors
  int threads = 0;      // threads of this process, less the task pool's idle workers (kept on purpose)
  int children = 0;     // processes whose parent is this one
  int descendants = 0;  // children, their children and so on
  int zombies = 0;      // descendants that ended and were not reaped
  long rss_kib = 0;     // VmRSS
  long pss_kib = 0;     // Pss of smaps_rollup
  long heap_kib = 0;    // allocated and not freed (mallinfo2: in use, and mapped blocks)
};

ProcessFigures sample_process();

// The smallest of each count and the memory of the last of a few readings a moment apart, so
// that a task thread that answered and is about to end is not counted as held; the heap is
// trimmed first.
ProcessFigures settled_sample();

}  // namespace mirval::bench
