/*
 * Answers a request from the asset table with a body, a content type and, for an HTML page under a
 * configured policy, a policy header made for that one response. serve_asset leads: it decodes the
 * path, tries a fixed list of candidates, fills the placeholders in its own body and hands the
 * drawn numbers to merge_policy along with the table's hashes. Body and header must get their
 * nonces from the same fill_nonces calls, or the browser would refuse the elements that carry
 * them.
 */
#include "package/serve_asset.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "base/retry_on_eintr.hpp"
#include "base/utf8.hpp"
#include "package/page_scan.hpp"

namespace mirval {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parts are trimmed of spaces and tabs, and empty ones are dropped: "a;; b ;" split at ';' gives
// "a" and "b".
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) parts.emplace_back(part);
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

using Directive = std::vector<std::string>;  // name, then sources

void add_sources(std::vector<Directive>& directives, const std::string& name, const std::vector<std::string>& nonces,
                 const std::vector<std::string>& hashes) {
  // Leaves the policy alone when there is nothing to add: a new directive would end the browser's
  // fall-back to default-src for that kind.
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(), [&](const Directive& d) { return d[0] == name; });
  if (it == directives.end()) it = directives.insert(directives.end(), Directive{name});
  // A directive added here takes over from default-src, so without 'self' the program's own files
  // of that kind would no longer be admitted by it.
  if (std::find(it->begin() + 1, it->end(), "'self'") == it->end()) it->push_back("'self'");
  for (const auto& nonce : nonces) it->push_back("'nonce-" + nonce + "'");
  it->insert(it->end(), hashes.begin(), hashes.end());
}

// Replaces each occurrence of the placeholder by a fresh number; returns the numbers in order.
std::vector<std::string> fill_nonces(std::string& text, std::string_view placeholder, const NonceSource& nonce) {
  std::vector<std::string> numbers;
  for (std::size_t at = 0; (at = text.find(placeholder, at)) != std::string::npos;) {
    numbers.push_back(std::to_string(nonce()));
    text.replace(at, placeholder.size(), numbers.back());
    // Steps over the number just written and goes on behind it. Each occurrence draws its own
    // number.
    at += numbers.back().size();
  }
  return numbers;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::uint64_t system_random_u64() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop goes on until all eight are
  // filled. A failure throws, so a partly random value is never returned.
  while (filled < sizeof value) {
    const ssize_t n = retry_on_eintr([&] { return getrandom(bytes + filled, sizeof value - filled, 0); });
    if (n <= 0) throw std::runtime_error("the system's random source failed");
    filled += static_cast<std::size_t>(n);
  }
  return value;
}

std::string percent_decode_path(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // An escape needs two hex digits after the '%'; anything else stays as written, such as "%zz"
    // or a "%4" at the end. Decoded bytes are not looked at again, so "%2541" gives "%41".
    if (path[i] == '%' && i + 2 < path.size()) {
      const int high = hex_value(path[i + 1]), low = hex_value(path[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(path[i]);
  }
  // Checked only once all bytes are joined, because one character can span several escapes:
  // "%C3%A9" is a single letter.
  return to_valid_utf8(bytes);
}

// With the policy "default-src 'self'" and one style nonce 7, the result is "default-src 'self';
// style-src 'self' 'nonce-7'".
std::string merge_policy(std::string_view policy, const PolicySources& sources) {
  std::vector<Directive> directives;
  // split drops empty parts, so each directive has at least its name and d[0] in add_sources
  // exists.
  for (const auto& text : split(policy, ';')) directives.push_back(split(text, ' '));
  add_sources(directives, "script-src", sources.script_nonces, sources.script_hashes);
  add_sources(directives, "style-src", sources.style_nonces, sources.style_hashes);
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    for (std::size_t i = 0; i < directive.size(); ++i) out += (i ? " " : "") + directive[i];
  }
  return out;
}

std::string content_type_for(std::string_view path) {
  if (ends_with(path, ".html") || ends_with(path, ".htm")) return "text/html; charset=utf-8";
  if (ends_with(path, ".txt")) return "text/plain; charset=utf-8";
  if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript; charset=utf-8";
  if (ends_with(path, ".css")) return "text/css; charset=utf-8";
  if (ends_with(path, ".json")) return "application/json";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".png")) return "image/png";
  return "application/octet-stream";
}

Result<AssetResponse> serve_asset(std::string_view request_path, const EmbeddedAssets& assets,
                                  const std::optional<std::string>& csp, const NonceSource& nonce) {
  // Takes off one trailing slash before decoding, so "/notes/" is looked up like "/notes", and "/"
  // becomes empty and then index.html.
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode_path(request_path);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);
  std::replace(path.begin(), path.end(), '\\', '/');

  AssetResponse response;
  std::optional<std::string> body;
  // The exact path wins, then the path with ".html", then an index.html in a folder of that name.
  // The last candidate gives the page itself for any unknown path.
  for (const std::string& candidate :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    if ((body = assets.get(candidate))) {
      response.path = candidate;
      break;
    }
  }
  if (!body) return fail("asset not found: " + path);
  response.body = std::move(*body);
  // Judged by the path that matched: "/notes" answered from "/notes.html" is sent as HTML.
  response.content_type = content_type_for(response.path);

  if (ends_with(response.path, ".html") && csp) {
    PolicySources sources;
    sources.style_nonces = fill_nonces(response.body, kStyleNoncePlaceholder, nonce);
    sources.script_nonces = fill_nonces(response.body, kScriptNoncePlaceholder, nonce);
    sources.script_hashes = assets.hashes(response.path);
    response.content_security_policy = merge_policy(*csp, sources);
  }
  return response;
}

}  // namespace mirval
