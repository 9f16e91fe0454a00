// A bare shell for the tests that kill the shell itself: starts the engine, waits until it is
// ready, prints its process id and then waits to be killed. With "backup FILE" it then backs the
// being up into FILE, as the page's command would, and is killed in the middle of it; with
// "restore FILE" it restores the being from FILE.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "being/being_flow.hpp"
#include "engine/launch.hpp"
#include "engine/output.hpp"
#include "engine/process.hpp"

int main(int argc, char** argv) {
  using namespace mirval;
  const std::string action = argc == 4 ? argv[2] : "";
  const bool being_work = action == "backup" || action == "restore";
  if (argc != 2 && !being_work) return 2;
  AppPaths paths = resolve_app_paths("com.mirval.desktop");
  paths.exe_dir = argv[1];
  paths.resource_dir = paths.exe_dir / "resources";
  auto state = make_engine_state();
  if (!start_engine(paths, state).ok() || !wait_for_engine_ready(*state, std::chrono::seconds(20))) return 1;
  const pid_t engine = state->with([](EngineState& s) { return s.child->pid(); });
  std::printf("%d\n", static_cast<int>(engine));
  std::fflush(stdout);
  if (being_work) (void)run_being_flow(BeingWork{paths, state, "0.3.6", {}}, action, argv[3]);
  for (;;) ::pause();
}
