// Under `ctest --resource-spec-file` (tools/with_displays) each window test is given an X server of
// its own as a "displays" resource, so that several can run at once; without one, DISPLAY stays.
#include <cstdlib>
#include <string>

namespace {

// CTest hands the resource over as "id:ID,slots:1"; the id is the display number.
const bool display_chosen = [] {
  const char* given = std::getenv("CTEST_RESOURCE_GROUP_0_DISPLAYS");
  if (!given) return false;
  const std::string text = given;
  const auto start = text.find("id:");
  if (start == std::string::npos) return false;
  const auto end = text.find(',', start);
  const auto length = end == std::string::npos ? std::string::npos : end - start - 3;
  const std::string display = ":" + text.substr(start + 3, length);
  return setenv("DISPLAY", display.c_str(), 1) == 0;
}();

}  // namespace
