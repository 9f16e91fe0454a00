#pragma once

#include <optional>
#include <string>

#include "program_runs.hpp"
#include "screen_watch.hpp"

namespace mirval::bench {

// The title of the bare windows the benchmarks compare the program with.
inline constexpr const char* kBareTitle = "bare page";

// What one start showed, in milliseconds from exec.
struct BootedRun {
  double first_paint = 0;              // the first frame with anything on it (the program's boot screen)
  double final_paint = 0;              // the first frame of the picture it settled on (the booted page)
  std::optional<double> engine_ready;  // the engine's ready line in app.log (the program only)
};

// The real program (stand-in engine, fresh home) from exec to its settled picture; the process is
// handed to `then` while it still runs, before it is stopped. Empty when it never showed one.
std::optional<BootedRun> run_program_until_booted(ScreenWatch& x, const std::string& program, bool focus,
                                                  const std::function<void(pid_t)>& then = {});
// The same for a bare window that this benchmark starts as `argv`.
std::optional<BootedRun> run_bare_until_painted(ScreenWatch& x, const std::vector<std::string>& argv, bool focus,
                                                const std::function<void(pid_t)>& then = {});

}  // namespace mirval::bench
