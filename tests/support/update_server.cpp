/*
 * Runs a scripted HTTPS endpoint as a child Python process and makes the certificates it serves
 * with. The constructor writes the routes file, starts the script and waits for a port file, so a
 * built object has its port. After that the test and the child share two files: set_routes
 * replaces the routes, and requests and count read back what was recorded. The destructor kills
 * the child.
 */
#include "support/update_server.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/stand_in.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace mirval::test {
namespace {

namespace fs = std::filesystem;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

const TestCertificates& process_certificates() {
  // Built at the first call and never deleted, so the reference stays good until the process ends.
  // The process id in the folder name keeps test programs that run at the same time apart.
  static const auto* made =
      new TestCertificates(fs::temp_directory_path() / ("mirval-update-certs-" + std::to_string(getpid())));
  return *made;
}

TestCertificates::TestCertificates(const fs::path& dir)
    : ca_file(dir / "ca.pem"), cert_file(dir / "leaf.pem"), key_file(dir / "leaf.key") {
  fs::create_directories(dir);
  const std::string d = dir.string();
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=mirval-test-ca "
      "-keyout " +
      d + "/ca.key -out " + ca_file.string() +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1");
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " +
      key_file.string() + " -out " + d + "/leaf.csr >/dev/null 2>&1");
  // Clients match an IP address against subjectAltName, not the common name. The temporary stream
  // closes at the end of this statement, so the text is in the file before openssl reads it.
  std::ofstream(dir / "leaf.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  run("openssl x509 -req -in " + d + "/leaf.csr -CA " + ca_file.string() + " -CAkey " + d +
      "/ca.key -CAcreateserial -days 2 -extfile " + d + "/leaf.ext -out " + cert_file.string() + " >/dev/null 2>&1");
}

UpdateServer::UpdateServer(const fs::path& dir, const TestCertificates& certificates, const nlohmann::json& routes)
    : routes_(dir / "routes.json"), record_(dir / "requests.jsonl") {
  fs::create_directories(dir);
  set_routes(routes);
  const fs::path port_file = dir / "port";
  // A port file left in the same folder would end the wait below at once and give an old port.
  fs::remove(port_file);
  const std::string script = std::string(MIRVAL_SOURCE_DIR) + "/tests/update_server/update_server.py";
  std::vector<std::string> args = {"python3",     script,
                                   "--cert",      certificates.cert_file.string(),
                                   "--key",       certificates.key_file.string(),
                                   "--routes",    routes_.string(),
                                   "--record",    record_.string(),
                                   "--port-file", port_file.string()};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start the update server");
  // Up to a minute: Python with its TLS module can take many seconds to start on a loaded machine.
  for (int i = 0; i < 1200 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!fs::exists(port_file)) throw std::runtime_error("the update server did not start");
  port_ = static_cast<std::uint16_t>(std::stoi(read_file(port_file)));
}

UpdateServer::~UpdateServer() {
  // kill with the initial -1 would signal every process this one may signal. waitpid collects the
  // dead child, so no zombie is left.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void UpdateServer::set_routes(const nlohmann::json& routes) {
  // The rename puts the finished file in place in one step, so a reader gets the old routes or the
  // new ones, never half of them.
  const fs::path tmp = routes_.string() + ".tmp";
  write_file(tmp, routes.dump());
  fs::rename(tmp, routes_);
}

std::string UpdateServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<nlohmann::json> UpdateServer::requests() const { return read_record(record_); }

std::size_t UpdateServer::count(const std::string& path) const {
  std::size_t n = 0;
  for (const auto& r : requests())
    if (r.value("path", "") == path) ++n;
  return n;
}

}  // namespace mirval::test
