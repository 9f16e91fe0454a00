// The update road in the real window: the program under test checks the test's loopback HTTPS
// endpoint from an empty home, downloads, verifies and caches the installer, offers it in the
// band, and installs it when the person clicks "Restart now".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <sstream>
#include <thread>

#include "e2e/program_harness.hpp"
#include "support/test_signer.hpp"
#include "support/update_server.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test::eventually;
using testing::Contains;

// The band under the header of the 900x640 window: a spot of "Restart now" above and below its
// label, a spot of the band's own background left of its text, and one of the page far below.
constexpr int kRestartX = 230, kRestartTopY = 54, kRestartBottomY = 76;
constexpr int kBandX = 5, kPageY = 630;

// The stand-in installer after its two paths: waits until the shell and the engine named in the
// pids file have ended (a zombie counts as ended), then records how it was started (from its
// descriptor 3, the file the shell verified) and what it found.
constexpr const char* kInstallerBody = R"sh(
alive() { s=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1); [ -n "$s" ] && [ "$s" != Z ]; }
read shell engine < "$pids"
i=0
while { alive "$shell" || alive "$engine"; } && [ $i -lt 900 ]; do sleep 0.1; i=$((i + 1)); done
{
  echo "argv $0|$*"
  file=$(readlink /proc/$$/fd/3)
  echo "file $file"
  if alive "$shell"; then echo 'shell running'; else echo 'shell ended'; fi
  if alive "$engine"; then echo 'engine running'; else echo 'engine ended'; fi
  echo "modes $(stat -c %a "$(dirname "$(dirname "$file")")") $(stat -c %a "$(dirname "$file")") $(stat -c %a "$file")"
} > "$record.tmp"
mv "$record.tmp" "$record"
)sh";

class UpdateWindow : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(openbox.managing());
    installer = "#!/bin/sh\npids='" + pids.string() + "'\nrecord='" + ran.string() + "'\n" + kInstallerBody;
    test::write_file(rig.home.root() / "installer.bin", installer);
    server.set_routes(
        {{"/latest.json",
          {{"status", 200},
           {"body",
            json{{"version", "0.4.0"},
                 {"platforms",
                  {{"linux-x86_64",
                    {{"url", server.url("/installer")}, {"signature", signer.signature(installer, "version:0.4.0")}}}}}}
                .dump()}}},
         {"/installer", {{"status", 200}, {"body_file", (rig.home.root() / "installer.bin").string()}}}});
  }
  void TearDown() override {
    if (program && program->running() && window) {
      x.request_close(window);
      program->wait_exit(60s);
    }
    // The web view's helpers and the installer end on their own.
    eventually([&] { return test::processes_of_home(rig.home.root(), openbox.pid()).empty(); }, 60s);
  }

  // The button's colour above and below its label, unlike the band's, which is unlike the
  // page's; the same twice in a row, so that a page still being painted is not taken for it.
  bool band_offers_restart() {
    const auto read = [&] {
      return std::array{x.pixel(window, kRestartX, kRestartTopY), x.pixel(window, kRestartX, kRestartBottomY),
                        x.pixel(window, kBandX, kRestartTopY), x.pixel(window, kBandX, kPageY)};
    };
    const auto first = read();
    std::this_thread::sleep_for(300ms);
    const auto second = read();
    const auto [top, bottom, band, page] = second;
    return first == second && top && top == bottom && top != band && band != page;
  }
  // The update log's lines without their time stamps.
  std::vector<std::string> update_log() const {
    std::istringstream in(test::read_file(storage / "updates.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 21 ? line.substr(21) : line);
    return lines;
  }
  bool logged(const std::string& line) const {
    return eventually(
        [&] {
          const auto lines = update_log();
          return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        60s);
  }

  // The server's own home comes first: started outside the program's home, it is none of the
  // processes that must have ended with the program.
  test::TempHome server_home;
  test::UpdateServer server{server_home.root(), test::process_certificates()};
  test::StandInRig rig;
  test::Openbox openbox;
  test::XView x;
  test::TestSigner signer;
  const fs::path storage = rig.home.state_home() / "com.mirval.desktop";
  const fs::path pids = rig.home.root() / "pids";
  const fs::path ran = rig.home.root() / "installer-ran";
  std::string installer;
  std::unique_ptr<test::Process> program;
  test::Window window = 0;
};

TEST_F(UpdateWindow, AnOfferedUpdateIsInstalledWhenThePersonRestarts) {
  program = std::make_unique<test::Process>(test::program_under_test_argv(
      {server.url("/latest.json"), signer.public_key(), test::process_certificates().ca_file}));
  window = x.wait_for("MIRVAL").value_or(0);
  ASSERT_TRUE(window) << "the window did not appear";

  // The start-up check finds, downloads, verifies and caches 0.4.0, and the band offers it.
  ASSERT_TRUE(logged("signature ok"));
  EXPECT_TRUE(eventually([&] { return fs::exists(storage / "updater-cache" / "installer.json"); }));
  ASSERT_TRUE(eventually([&] { return band_offers_restart(); }, 60s)) << "the band did not offer the update";
  test::save_screen("update-offered");
  const pid_t engine = rig.engine_pid();
  ASSERT_GT(engine, 0);
  test::write_file(pids, std::to_string(program->pid()) + " " + std::to_string(engine) + "\n");

  // The person clicks "Restart now". An install that meets one of the page's own engine requests
  // in flight is refused as not ready, and the band comes back: the person clicks again.
  int clicks = 0;
  while (program->running() && clicks < 3) {
    // A later click can find the window already gone with the install under way: what the
    // install did is checked below.
    const bool clicked = test::xdotool({"mousemove", "--window", std::to_string(window), std::to_string(kRestartX),
                                        std::to_string(kRestartTopY), "click", "1"});
    ASSERT_TRUE(clicked || clicks > 0) << "the click on \"Restart now\" did not reach the window";
    if (!clicked) break;
    ++clicks;
    std::this_thread::sleep_for(1s);  // for the band to hide on the click
    eventually([&] { return !program->running() || band_offers_restart(); }, 120s);
  }
  if (clicks > 1) std::cout << "installed after " << clicks << " clicks on \"Restart now\"\n";
  const auto exited = program->wait_exit(60s);
  if (!exited) test::save_screen("update-not-installed");
  EXPECT_EQ(exited, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(ran); }, 120s)) << "the installer did not run";

  std::istringstream record(test::read_file(ran));
  std::vector<std::string> lines;
  for (std::string line; std::getline(record, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << test::read_file(ran);
  EXPECT_EQ(lines[0], "argv /dev/fd/3|--passive");
  const std::string folder = (storage / "updater-install" / "mirval-update-").string();
  EXPECT_TRUE(lines[1].starts_with("file " + folder)) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("/mirval-installer")) << lines[1];
  EXPECT_EQ(lines[2], "shell ended");
  EXPECT_EQ(lines[3], "engine ended");
  EXPECT_EQ(lines[4], "modes 700 700 700");

  EXPECT_EQ(update_log(),
            (std::vector<std::string>{"check started", "update available 0.4.0", "download started",
                                      "download finished", "signature ok", "signature ok", "install started"}));
  EXPECT_EQ(server.count("/latest.json"), 1u);
  EXPECT_EQ(server.count("/installer"), 1u);
  // The engine was asked to shut down, and its last event still reached the log.
  size_t shutdowns = 0;
  for (auto& r : rig.requests())
    if (r["method"] == "POST" && r["path"] == "/shutdown") ++shutdowns;
  EXPECT_EQ(shutdowns, 1u);
  EXPECT_FALSE(test::process_alive(engine));
  EXPECT_THAT(rig.log_lines(), Contains("INFO Application server stopped"));
}

}  // namespace
}  // namespace mirval
