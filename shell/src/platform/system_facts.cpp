/*
 * Gathers a few facts about the machine in two steps. read_system asks the kernel, /dev/dri and
 * /sys and keeps the raw answers, failures included; system_facts_from turns such readings into
 * facts without touching the system, apart from the built-in version string. A reading that failed
 * ends as a fallback value and not as an error, so the caller has nothing to check.
 */
#include "platform/system_facts.hpp"

#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <string_view>

namespace mirval {
namespace {

namespace fs = std::filesystem;

// Drivers that render in software or not at all (virtual GEM, virtual KMS).
constexpr std::array<std::string_view, 2> kSoftwareDrivers = {"vgem", "vkms"};

// "6.1.0-18-amd64" gives "6.1.0": digits separated by single dots, no dot at the end.
std::string numeric_prefix(std::string_view release) {
  // `end` moves only past a full run of digits, so a dot with no digit after it is left out:
  // "6.1." gives "6.1", and "6..1" gives "6". Text that starts with no digit leaves it at 0, hence
  // "unknown".
  std::size_t end = 0, i = 0;
  while (i < release.size()) {
    const std::size_t start = i;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9') ++i;
    if (i == start) break;
    end = i;
    if (i == release.size() || release[i] != '.') break;
    ++i;
  }
  return end == 0 ? "unknown" : std::string(release.substr(0, end));
}

// A unit of 0 counts as 1, and a product beyond 64 bits is held at the maximum instead of wrapping
// to a small number. 4194304 units of 4096 bytes give 17179869184 bytes, shifted down to 16384.
std::uint64_t megabytes(unsigned long total, unsigned int unit) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(total), std::max(unit, 1u), &bytes))
    bytes = std::numeric_limits<std::uint64_t>::max();
  return bytes >> 20;
}

std::optional<std::string> render_node_driver(const fs::path& node) {
  struct stat st {};
  if (::stat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  // The device number leads to the driver: node 226:128 is looked up as
  // /sys/dev/char/226:128/device/driver, a link whose last part is the driver's name.
  const fs::path link =
      "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + "/device/driver";
  std::error_code ec;
  const fs::path driver = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  return driver.filename().string();
}

std::vector<std::optional<std::string>> render_node_drivers() {
  std::vector<fs::path> nodes;
  std::error_code ec;
  for (fs::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) nodes.push_back(it->path());
  }
  // A directory is read in no fixed order; sorting by path makes the result repeatable.
  std::sort(nodes.begin(), nodes.end());
  std::vector<std::optional<std::string>> drivers;
  for (const auto& node : nodes) drivers.push_back(render_node_driver(node));
  return drivers;
}

}  // namespace

SystemReadings read_system() {
  SystemReadings r;
  if (utsname u{}; ::uname(&u) == 0) r.kernel_release = u.release;
  r.online_processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (struct sysinfo si{}; ::sysinfo(&si) == 0) {
    r.total_ram = si.totalram;
    r.mem_unit = si.mem_unit;
  }
  r.render_node_drivers = render_node_drivers();
  return r;
}

SystemFacts system_facts_from(const SystemReadings& r) {
  SystemFacts facts;
  facts.app_version = MIRVAL_VERSION;
  facts.windows_version = r.kernel_release ? numeric_prefix(*r.kernel_release) : "unknown";
  facts.cpu_cores = r.online_processors > 0 ? static_cast<std::uint64_t>(r.online_processors) : 0;
  facts.ram_mb = r.total_ram ? megabytes(*r.total_ram, r.mem_unit) : 0;
  // One node with a readable driver outside the software list is enough; a node whose driver could
  // not be read does not count.
  facts.gpu_present = std::any_of(r.render_node_drivers.begin(), r.render_node_drivers.end(), [](const auto& d) {
    return d && std::find(kSoftwareDrivers.begin(), kSoftwareDrivers.end(), *d) == kSoftwareDrivers.end();
  });
  return facts;
}

SystemFacts collect_system_facts() { return system_facts_from(read_system()); }

}  // namespace mirval
