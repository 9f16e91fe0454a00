#include <cstdio>
#include <cstdlib>

#include "desktop/run.hpp"

int main() {
  const int code = mirval::run_desktop();
  // A task that has not ended by now is detached and must not meet the static destructors.
  std::fflush(nullptr);
  std::_Exit(code);
}
