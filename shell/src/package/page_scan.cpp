/*
 * Goes through HTML text in one forward pass, collecting inline script bodies and, on request,
 * marking style tags with the nonce placeholder. scan moves from one '<' to the next, skips
 * comments, reads tags with read_start_tag and jumps over script and style bodies, so that text
 * inside them is not mistaken for markup. prepare_page runs it with marking on, inline_scripts
 * with marking off. Apart from the inserted attributes the page's text is copied unchanged.
 */
#include "package/page_scan.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace mirval {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The word must already be lower-case, since only the text is folded. The position must not lie
// past the end of the text, or the unsigned subtraction wraps round.
bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(text[at + i]) != word[i]) return false;
  return true;
}

std::size_t find_ci(std::string_view text, std::size_t from, std::string_view word) {
  for (std::size_t i = from; i + word.size() <= text.size(); ++i)
    if (starts_with_ci(text, i, word)) return i;
  return std::string_view::npos;
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// One start tag: its lower-case name, attribute names, and where it and its name end.
struct StartTag {
  std::string name;
  std::vector<std::string> attributes;
  std::size_t name_end = 0;
  std::size_t end = 0;  // just past '>'
};

// Expects `at` on the '<' and gives nothing when the text ends before the closing '>'.
std::optional<StartTag> read_start_tag(std::string_view html, std::size_t at) {
  StartTag tag;
  std::size_t i = at + 1;
  while (i < html.size() && is_name_char(html[i])) tag.name += lower(html[i++]);
  tag.name_end = i;
  while (i < html.size()) {
    while (i < html.size() && (is_space(html[i]) || html[i] == '/')) ++i;
    if (i >= html.size()) return std::nullopt;
    if (html[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    std::string attribute;
    while (i < html.size() && !is_space(html[i]) && html[i] != '>' && html[i] != '=' && html[i] != '/')
      attribute += lower(html[i++]);
    while (i < html.size() && is_space(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        // Looks for the same quote that opened the value, so a '>' or the other kind of quote
        // inside it does not end the tag: in title="it's > that" the value ends at the second
        // double quote.
        const std::size_t close = html.find(html[i], i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        i = close + 1;
      } else {
        while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
      }
    }
    // The name is empty only when a '=' stands where a name should. That sign has been consumed by
    // now, so the loop still moves forward.
    if (!attribute.empty()) tag.attributes.push_back(std::move(attribute));
  }
  return std::nullopt;
}

bool has_attribute(const StartTag& tag, std::string_view name) {
  return std::find(tag.attributes.begin(), tag.attributes.end(), name) != tag.attributes.end();
}

// Walks the page once; `insert_nonces` decides whether style tags get the placeholder.
Result<PreparedPage> scan(std::string_view html, bool insert_nonces) {
  PreparedPage out;
  // Everything before this offset is already in out.html; the rest is appended at the next
  // insertion or at the end.
  std::size_t copied = 0;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.compare(i, 4, "<!--") == 0) {
      const std::size_t close = html.find("-->", i + 4);
      if (close == std::string_view::npos) return fail("the page has an unclosed comment");
      i = close + 3;
      continue;
    }
    // Closing tags, a doctype and a bare '<' in text need no reading, so the search resumes one
    // character on.
    if (i + 1 >= html.size() || !std::isalpha(static_cast<unsigned char>(html[i + 1]))) {
      ++i;
      continue;
    }
    auto tag = read_start_tag(html, i);
    if (!tag) return fail("the page has an unclosed tag");
    if (tag->name != "script" && tag->name != "style") {
      i = tag->end;
      continue;
    }
    const std::string closing = "</" + tag->name;
    const std::size_t body_end = find_ci(html, tag->end, closing);
    if (body_end == std::string_view::npos) return fail("the page has an unclosed <" + tag->name + "> element");
    if (tag->name == "script") {
      if (has_attribute(*tag, "src")) return fail("the page loads a script by address; only inline scripts are hashed");
      // Kept byte for byte, because a browser hashes the exact text between the tags.
      out.scripts.emplace_back(html.substr(tag->end, body_end - tag->end));
    } else {
      if (insert_nonces) {
        if (has_attribute(*tag, "nonce")) return fail("a <style> element of the page already carries a nonce");
        // Inserts straight after the tag's name: <style media="x"> becomes <style nonce="..."
        // media="x">. Moving `copied` to the name's end lets the old attributes follow with the
        // next copy.
        out.html.append(html.substr(copied, tag->name_end - copied));
        out.html.append(" nonce=\"").append(kStyleNoncePlaceholder).append("\"");
        copied = tag->name_end;
      }
    }
    i = body_end + closing.size();
  }
  out.html.append(html.substr(copied));
  return out;
}

}  // namespace

Result<PreparedPage> prepare_page(std::string_view html) {
  // Serving replaces every occurrence of a placeholder and admits each number in the policy, so
  // one in the source text would be filled as well.
  for (auto placeholder : {kStyleNoncePlaceholder, kScriptNoncePlaceholder})
    if (html.find(placeholder) != std::string_view::npos)
      return fail("the page already contains the nonce placeholder " + std::string(placeholder));
  return scan(html, true);
}

Result<std::vector<std::string>> inline_scripts(std::string_view html) {
  auto page = scan(html, false);
  if (!page) return fail(page.error());
  return std::move(page.value().scripts);
}

}  // namespace mirval
