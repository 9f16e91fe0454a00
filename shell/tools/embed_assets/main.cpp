// Build-time tool: turns the page folder and the packaged configuration into the compiled-in
// asset table. Fails the build when the page breaks what the content security policy relies on.
//
//   embed_assets --out FILE.cpp --config app.json --capabilities capabilities.json
//                [--define NAME=VALUE]... ASSET...
//
// A --define puts a setting of the build into the page: every "@NAME@" in an .html asset becomes
// VALUE before its scripts are hashed, so the program and the page share one value.

#include <brotli/encode.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "package/packaged_config.hpp"
#include "package/page_scan.hpp"
#include "package/permissions.hpp"
#include "package/script_hash.hpp"

namespace {

namespace fs = std::filesystem;

struct Options {
  fs::path out, config, capabilities;
  std::vector<std::pair<std::string, std::string>> defines;
  std::vector<fs::path> assets;
};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "embed_assets: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

// The value lands inside a script's string literal and the markup: only characters that mean
// nothing in either are taken.
std::pair<std::string, std::string> parse_define(const std::string& text) {
  const auto equals = text.find('=');
  if (equals == std::string::npos || equals == 0) die("--define needs NAME=VALUE, not " + text);
  std::string value = text.substr(equals + 1);
  for (char c : value)
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("@._+-").find(c) == std::string_view::npos)
      die("--define " + text.substr(0, equals) + ": the value may hold only letters, digits and @ . _ + -");
  return {text.substr(0, equals), std::move(value)};
}

void put_defines(std::string& page, const std::vector<std::pair<std::string, std::string>>& defines) {
  for (const auto& [name, value] : defines) {
    const std::string token = "@" + name + "@";
    for (auto at = page.find(token); at != std::string::npos; at = page.find(token, at + value.size()))
      page.replace(at, token.size(), value);
  }
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> fs::path {
      if (i + 1 >= argc) die(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--out")
      options.out = value();
    else if (arg == "--config")
      options.config = value();
    else if (arg == "--capabilities")
      options.capabilities = value();
    else if (arg == "--define")
      options.defines.push_back(parse_define(value().string()));
    else
      options.assets.emplace_back(arg);
  }
  if (options.out.empty() || options.config.empty() || options.capabilities.empty() || options.assets.empty())
    die("usage: embed_assets --out FILE.cpp --config app.json --capabilities capabilities.json ASSET...");
  return options;
}

std::string brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    die("Brotli compression failed");
  out.resize(size);
  return out;
}

// A byte array definition, so that every byte is kept exactly (no escapes, no encodings).
std::string byte_array(const std::string& name, const std::string& bytes) {
  std::ostringstream out;
  out << "constexpr unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n";
  return out.str();
}

std::string text_view(const std::string& name, std::size_t size) {
  return "std::string_view(reinterpret_cast<const char*>(" + name + "), " + std::to_string(size) + ")";
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const std::string config_text = read_file(options.config);
  const std::string capabilities_text = read_file(options.capabilities);
  if (auto config = mirval::parse_packaged_config(config_text); !config) die(config.error());
  if (auto permissions = mirval::parse_window_permissions(capabilities_text); !permissions) die(permissions.error());

  std::ostringstream arrays, entries, page_hashes;
  std::string notes;
  bool have_notes = false;
  for (std::size_t i = 0; i < options.assets.size(); ++i) {
    const fs::path& file = options.assets[i];
    const std::string table_path = "/" + file.filename().string();
    std::string bytes = read_file(file);
    if (file.filename() == "whats-new.txt") {
      notes = bytes;
      have_notes = true;
    }
    if (file.extension() == ".html") {
      put_defines(bytes, options.defines);
      auto page = mirval::prepare_page(bytes);
      if (!page) die(file.string() + ": " + page.error());
      const std::string hashes_name = "kHashes" + std::to_string(i);
      arrays << "constexpr std::string_view " << hashes_name << "[] = {";
      for (const auto& script : page.value().scripts)
        arrays << "\n    " << quoted(mirval::script_hash_source(script)) << ",";
      if (page.value().scripts.empty()) die(file.string() + ": the page has no inline script");
      arrays << "\n};\n";
      page_hashes << "    {" << quoted(table_path) << ", " << hashes_name << "},\n";
      bytes = std::move(page.value().html);
    }
    const std::string name = "kAsset" + std::to_string(i);
    arrays << byte_array(name, brotli(bytes));
    entries << "    {" << quoted(table_path) << ", " << name << "},\n";
  }
  if (!have_notes) die("the release notes whats-new.txt are not among the assets");

  std::ostringstream out;
  out << "// Generated by shell/tools/embed_assets; do not edit.\n"
      << "#include <string_view>\n\n#include \"package/embedded_assets.hpp\"\n\n"
      << "namespace mirval {\nnamespace {\n\n"
      << arrays.str() << byte_array("kReleaseNotes", notes) << byte_array("kAppConfig", config_text)
      << byte_array("kCapabilities", capabilities_text) << "\nconstexpr AssetEntry kEntries[] = {\n"
      << entries.str() << "};\n\nconstexpr PageHashes kPageHashes[] = {\n"
      << page_hashes.str() << "};\n\n}  // namespace\n\n"
      << "const GeneratedAssets& generated_assets() {\n"
      << "  static const GeneratedAssets assets{kEntries, {}, kPageHashes,\n"
      << "      " << text_view("kReleaseNotes", notes.size()) << ",\n"
      << "      " << text_view("kAppConfig", config_text.size()) << ",\n"
      << "      " << text_view("kCapabilities", capabilities_text.size()) << "};\n"
      << "  return assets;\n}\n\n}  // namespace mirval\n";

  const fs::path temporary = options.out.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.flush()) die("cannot write " + temporary.string());
  }
  fs::rename(temporary, options.out);
  return 0;
}
