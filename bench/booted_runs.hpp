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
  std::vector<std::uint32_t> picture;  // the settled picture's sampled pixels
};

// The real program (stand-in engine, fresh home) from exec to its settled picture; the process is
// handed to `then` while it still runs, before it is stopped. Empty when it never showed one.
std::optional<BootedRun> run_program_until_booted(ScreenWatch& x, const std::string& program, bool focus,
                                                  const std::function<void(pid_t)>& then = {});
// The same for a bare window that this benchmark starts as `argv`.
std::optional<BootedRun> run_bare_until_painted(ScreenWatch& x, const std::vector<std::string>& argv, bool focus,
                                                const std::function<void(pid_t)>& then = {});

// The bare windows the program is measured against, each showing a static copy of the page the
// program settles on (its birth screen in a fresh home: the document with its scripts taken out,
// the focused control marked to take the focus again), kept in a file for the run.
class BareArms {
 public:
  // Starts the test build of the program once, with its page probe, to copy its settled page;
  // `self` is this benchmark, started as "`self` static FILE [painting]". ok() is false when no
  // copy could be made.
  BareArms(ScreenWatch& x, const std::string& self);
  ~BareArms();
  BareArms(const BareArms&) = delete;
  BareArms& operator=(const BareArms&) = delete;

  bool ok() const { return !file_.empty(); }
  // Painting as the program does on this computer.
  std::vector<std::string> alike() const;
  // Painting as WebKitGTK does by default; only when that differs from the program's.
  std::optional<std::vector<std::string>> by_default() const;
  // The program's settled picture when the copy was made.
  const std::vector<std::uint32_t>& program_picture() const { return picture_; }

 private:
  std::string self_;
  std::string file_;
  std::vector<std::uint32_t> picture_;
};

// Runs a bare window's process: "static FILE [painting]" as BareArms starts it. Empty when the
// arguments are not those.
std::optional<int> run_bare_arm(int argc, char** argv);

}  // namespace mirval::bench
