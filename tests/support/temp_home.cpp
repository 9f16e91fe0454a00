#include "support/temp_home.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace mirval::test {
namespace {

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    setenv(name.c_str(), value->c_str(), 1);
  else
    unsetenv(name.c_str());
}

}  // namespace

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mirval-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  const std::pair<const char*, std::filesystem::path> vars[] = {
      {"HOME", root_ / "home"},
      {"XDG_DATA_HOME", data_home()},
      {"XDG_STATE_HOME", state_home()},
      {"XDG_CONFIG_HOME", root_ / "config"},
      {"XDG_CACHE_HOME", root_ / "cache"},
      {"XDG_RUNTIME_DIR", runtime_dir()},
  };
  for (const auto& [name, dir] : vars) {
    std::filesystem::create_directories(dir);
    saved_.emplace_back(name, get_env(name));
    set_env(name, dir.string());
  }
  std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) set_env(name, value);
  std::error_code ec;
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(root_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), saved_(get_env(name_)) {
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, saved_); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace mirval::test
