#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirval::test {

// A test certificate authority and a leaf certificate for 127.0.0.1 signed by it, made with the
// openssl tool in `dir`. Only a client given ca_file() trusts the leaf.
struct TestCertificates {
  explicit TestCertificates(const std::filesystem::path& dir);
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

// One certificate authority for the whole test process, in a folder of its own under /tmp.
const TestCertificates& process_certificates();

// The loopback HTTPS update endpoint of tests/update_server, scripted by a routes object (see the
// script) that set_routes can change while it runs. Killed when it goes out of scope.
class UpdateServer {
 public:
  UpdateServer(const std::filesystem::path& dir, const TestCertificates& certificates,
               const nlohmann::json& routes = nlohmann::json::object());
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  void set_routes(const nlohmann::json& routes);
  std::string url(const std::string& path) const;  // "https://127.0.0.1:PORT" + path
  std::vector<nlohmann::json> requests() const;    // {"path", "headers"} in order
  std::size_t count(const std::string& path) const;

 private:
  std::filesystem::path routes_;
  std::filesystem::path record_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace mirval::test
