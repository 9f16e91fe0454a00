// sha256_hex and prehashed signature verification of a 300 MB installer, each beside the tool that
// does the same digest on the same file in the same run: `openssl dgst -sha256` and `b2sum`; then
// the peak resident memory of this process while a whole update check downloads, verifies and
// caches that installer from the loopback update server and the update then waits, against the
// process's idle figure just before.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/engine_state.hpp"
#include "support/run_tool.hpp"
#include "support/temp_home.hpp"
#include "support/test_signer.hpp"
#include "support/update_server.hpp"
#include "update/signature.hpp"
#include "update/update_check.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kInstallerBytes = 300u * 1000 * 1000;

double seconds_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void must_run(std::vector<std::string> args) {
  const std::string name = args.front();
  if (mirval::test::run_tool(std::move(args)) != 0) {
    std::fprintf(stderr, "%s failed\n", name.c_str());
    std::exit(1);
  }
}

// A line of /proc/self/status ("VmRSS", "VmHWM") in KiB.
long status_kib(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  return -1;
}

// The peak resident memory over the idle figure, in MiB, while one update check obtains the
// installer at `file` and the update then waits for a second; below 0 when the check failed.
double download_peak_over_idle(const fs::path& file, const std::string& signature,
                               const mirval::test::TestSigner& signer) {
  namespace test = mirval::test;
  test::TempHome home;
  test::UpdateServer server(home.root() / "server", test::process_certificates());
  server.set_routes(
      {{"/latest.json",
        {{"status", 200},
         {"body", nlohmann::json{{"version", "1.5.0"},
                                 {"platforms",
                                  {{"linux-x86_64", {{"url", server.url("/installer")}, {"signature", signature}}}}}}
                      .dump()}}},
       {"/installer", {{"status", 200}, {"body_file", file.string()}}}});
  auto app = std::make_shared<mirval::UpdateApp>();
  app->storage = home.root() / "local";
  fs::create_directories(*app->storage);
  app->feed = mirval::UpdateFeed{{server.url("/latest.json")}, signer.public_key(), "passive", false};
  app->running_version = "0.3.6";
  app->lock_file = home.root() / "update.lock";
  app->ca_file = test::process_certificates().ca_file;
  auto state = mirval::make_engine_state();

  const long idle = status_kib("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  auto result = mirval::check_for_updates_locked({app, state, false});
  if (!result || result.value().status != "ready") return -1;  // the server and the home go first
  std::this_thread::sleep_for(std::chrono::seconds(1));        // the update waits
  return static_cast<double>(status_kib("VmHWM") - idle) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path dir = fs::temp_directory_path() / ("mirval-update-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "installer.bin";

  std::string installer(kInstallerBytes, '\0');
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i + 8 <= installer.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(installer.data() + i, &word, 8);
  }
  std::ofstream(file, std::ios::binary).write(installer.data(), static_cast<std::streamsize>(installer.size()));

  mirval::test::TestSigner signer;
  const std::string key = signer.public_key();
  const std::string signature = signer.signature(installer, "timestamp:1700000000\tfile:installer.bin\tversion:1.5.0");

  // Warm the page cache and the code paths once.
  must_run({"openssl", "dgst", "-sha256", file.string()});
  must_run({"b2sum", file.string()});
  (void)mirval::sha256_hex(installer);

  std::vector<double> sha, openssl, verify, b2sum;
  for (int i = 0; i < runs; ++i) {
    sha.push_back(seconds_of([&] { (void)mirval::sha256_hex(installer); }));
    openssl.push_back(seconds_of([&] { must_run({"openssl", "dgst", "-sha256", file.string()}); }));
    verify.push_back(seconds_of([&] {
      if (!mirval::verify_installer_signature(installer, signature, key, "1.5.0", true)) std::exit(1);
    }));
    b2sum.push_back(seconds_of([&] { must_run({"b2sum", file.string()}); }));
  }
  installer = std::string();  // given back, so that only the check's own memory counts below
  const double peak_mib = download_peak_over_idle(file, signature, signer);
  if (peak_mib < 0) {
    std::fprintf(stderr, "the update check failed\n");
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);

  const double mb = static_cast<double>(kInstallerBytes) / 1e6;
  auto row = [&](const char* name, const std::vector<double>& t) {
    std::printf("%-34s %8.3f s  %8.0f MB/s\n", name, median(t), mb / median(t));
  };
  std::printf("300 MB installer, median of %d runs\n", runs);
  row("sha256_hex", sha);
  row("openssl dgst -sha256 (process)", openssl);
  row("verify_installer_signature (ED)", verify);
  row("b2sum (process)", b2sum);
  std::printf("sha256_hex speed / openssl:     %.2fx\n", median(openssl) / median(sha));
  std::printf("verification speed / b2sum:     %.2fx\n", median(b2sum) / median(verify));
  std::printf("peak RSS while a 300 MB update downloads and waits, over idle: %.1f MiB\n", peak_mib);
  std::printf("summary sha256_x_openssl %.3f\nsummary verify_x_b2sum %.3f\n", median(openssl) / median(sha),
              median(b2sum) / median(verify));
  std::printf("summary download_peak_over_idle_mib %.1f\n", peak_mib);
  return 0;
}
