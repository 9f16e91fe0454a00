/*
 * Builds a mailto link with subject and body filled in and passes it to the given link opener. The
 * body is first put together as plain text and then percent-encoded as a whole, so an ampersand or
 * line break inside an answer cannot end or split a field of the link.
 */
#include "base/utf8.hpp"
#include "commands/app_commands.hpp"

namespace mirval {
namespace {

constexpr std::string_view kSubject = "MIRVAL \xE2\x80\x93 report answer";
constexpr std::size_t kExcerptLimit = 300;

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    if (is_unreserved(c)) {
      out += c;
      continue;
    }
    // Taken as unsigned, because a negative char would give a negative index into kHex. The first
    // byte of the subject's dash, 0xE2, becomes %E2.
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string report_mail_link(std::string_view support_address, std::string_view version, std::string_view brain,
                             std::string_view answer) {
  std::string_view brain_text = trim_unicode_space(brain);
  // A brain of nothing but white space counts as missing too, since it is trimmed first.
  if (brain_text.empty()) brain_text = "unknown";
  std::string body = "MIRVAL version: ";
  body.append(version).append("\nAnswered via: ").append(brain_text);
  body.append("\n\nAnswer (excerpt):\n").append(utf8_prefix(answer, kExcerptLimit));
  body.append("\n\nWhat is wrong with this answer:\n\n\n(Nothing is sent automatically. You choose what to send.)");
  return "mailto:" + std::string(support_address) + "?subject=" + percent_encode(kSubject) +
         "&body=" + percent_encode(body);
}

Status report_answer(const OpenLink& open_link, std::string_view support_address, std::string_view version,
                     std::string_view brain, std::string_view answer) {
  // Calling an empty std::function would throw, so an absent opener becomes an error text.
  if (!open_link) return fail("No program is set up to open mail links.");
  return open_link(report_mail_link(support_address, version, brain, answer));
}

}  // namespace mirval
