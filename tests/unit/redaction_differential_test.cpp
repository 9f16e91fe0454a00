// redact_log_text against its first, plain implementation: the same bytes for every input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "log/redaction.hpp"
#include "support/reference_redaction.hpp"
#include "support/sample_log.hpp"
#include "support/temp_home.hpp"

namespace mirval {
namespace {

using test::ScopedEnv;

// Profile folders: none, the usual shapes, and ones whose first character folds outside ASCII, that
// hold the special folding partners, or that the replacement text itself can match again.
struct Profile {
  std::optional<std::string> userprofile;
  std::optional<std::string> home;
};
const Profile kProfiles[] = {
    {std::nullopt, std::nullopt},
    {"C:\\Users\\someone\\", std::nullopt},
    {std::nullopt, "/home/ann"},
    {"/srv/ma\u017Fk/", std::nullopt},
    {"/data/\u00C4rger", std::nullopt},
    {"\u00C4/x", std::nullopt},
    {"\u212Aey", std::nullopt},
    {"d:\\\\k s\\", std::nullopt},
    {"r", std::nullopt},
    {"%userprofile%", std::nullopt},
    {"\\/", "/home/x"},
};

std::string escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// Compares both implementations (and the filter after them) on every text under every profile folder; stops at the
// first few differences so that a fault does not flood the output.
void expect_same(const std::vector<std::string>& texts, std::span<const Profile> profiles = kProfiles) {
  int differences = 0;
  for (const Profile& profile : profiles) {
    ScopedEnv userprofile("USERPROFILE", profile.userprofile);
    ScopedEnv home("HOME", profile.home);
    for (const std::string& text : texts) {
      const std::string expected = test::reference_redact_log_text(text);
      const std::string actual = redact_log_text(text);
      EXPECT_EQ(filter_log_message(actual), test::reference_filter_log_message(expected)) << escaped(text);
      if (actual == expected) continue;
      ADD_FAILURE() << "profile " << escaped(profile.userprofile.value_or("-")) << " / "
                    << escaped(profile.home.value_or("-")) << "\n  text     " << escaped(text) << "\n  expected "
                    << escaped(expected) << "\n  actual   " << escaped(actual);
      if (++differences == 5) return;
    }
  }
}

// Pieces that start, end, break or almost make a match of some step, and characters whose class or
// case folding is easy to get wrong.
const std::vector<std::string>& fragments() {
  static const std::vector<std::string> pieces = {
      // credential words and their look-alikes
      "token",
      "TOKEN",
      "Token",
      "tokens",
      "to\u212Aen",
      "key",
      "KEY",
      "\u212Aey",
      "monkey",
      "api_key",
      "api key",
      "Api-Key",
      "apikey",
      "access_token",
      "refresh token",
      "client-secret",
      "client_\u017Fecret",
      "private key",
      "password",
      "PASSWD",
      "pa\u017F\u017Fword",
      "secret",
      "authorization",
      "cookie",
      "set-cookie",
      "Set-Cookie",
      // schemes, token prefixes, key blocks
      "Bearer",
      "bearer",
      "BASIC",
      "Basic",
      "ba\u017Fic",
      "eyJ",
      "EYJ",
      "eyJhbGciOi",
      "sk-",
      "SK-",
      "\u017Fk-",
      "s\u212A-",
      "ghp_",
      "GHP_",
      "github_pat_",
      "xoxb-",
      "xoxs-",
      "xox\u017F-",
      "xoxz-",
      "AKIA",
      "akia",
      "a\u212Aia",
      "-----BEGIN ",
      "-----begin ",
      "-----BEGIN",
      "RSA ",
      "OPENSSH ",
      "PRIVATE KEY-----",
      "private \u212Aey-----",
      "PUBLIC KEY-----",
      "-----END PRIVATE KEY-----",
      "-----",
      // paths
      "C:",
      "c:",
      "\u212A:",
      "\u017F:",
      "\\\\?\\",
      "\\",
      "/",
      "//",
      "Users",
      "users",
      "u\u017Fers",
      "USERS",
      "Documents and Settings",
      "documents and \u017Fettings",
      "home",
      "/home/",
      "/Users/",
      "/HOME/",
      "ann",
      "Ann Smith",
      "someone",
      "someone2",
      "C:\\Users\\someone",
      "/home/ann",
      "/srv/ma\u017Fk",
      "/SRV/MASK",
      "/data/\u00E4rger",
      "\u00E4/X",
      "KEY",
      "k s",
      "%USERPROFILE%",
      "userprofile",
      "%",
      "R",
      // addresses and domains
      "@",
      "a@b",
      "ann.smith",
      "example.org",
      ".de",
      ".c",
      ".\u0440\u0444",
      ".\u00E9\u00E9",
      "x@y.z\u00E9",
      // separators, quotes, escapes
      " ",
      "  ",
      "\t",
      "\u00A0",
      "\u2003",
      "\u3000",
      "\u0085",
      "\u1680",
      "\u205F",
      "\u202F",
      "\u2028",
      ",",
      ";",
      ":",
      "=",
      ": ",
      " = ",
      "\"",
      "'",
      "\\\"",
      "\\'",
      "\\\\",
      "<",
      ">",
      "(",
      ")",
      "|",
      ".",
      "-",
      "_",
      "~",
      "+",
      "[",
      "]",
      // word and non-word characters beyond ASCII
      "\u00E9",
      "\u00C4",
      "\u0300",
      "\u0663",
      "\u203F",
      "\u2014",
      "\u20AC",
      "\U0001F600",
      "\u212A",
      "\u017F",
      "\u00B2",
      "\u2160",
      "\u01C5",
      "\u0440\u0444",
      // controls and ill-formed bytes
      "\r",
      "\n",
      "\r\n",
      std::string("\0", 1),
      "\xFF",
      "\xC3",
      "\xE2\x84",
      "\xC5",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      // messages of allowed shapes
      "App started; version=0.3.6; Windows=unknown; CPU cores=8; RAM MB=1; GPU present=no",
      "Application server ready",
      "Update available; version=1.2.3",
      "Process cleanup unavailable",
      "; code=-3",
      "Diagnostics export failed",
      "Legacy log cleanup failed",
      "Local model files unavailable",
      "Local model server failed; elapsed ms=5; ",
      // token bodies
      "abcdef",
      "ABCDEF123",
      "a1",
      "x",
      "Zm9vYmFy",
      "a.b.c",
      "sig-nature",
      "0",
      "123456",
      "a-b",
      "a_b",
  };
  return pieces;
}

std::string random_run(std::mt19937& rng) {
  static constexpr std::string_view chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.";
  std::string s(rng() % 12, 'a');
  for (char& c : s) c = chars[rng() % chars.size()];
  return s;
}

// A text of up to 16 pieces: fragments, runs of token characters, now and then a random byte or a
// whole sample line.
std::string random_text(std::mt19937& rng) {
  const auto& pieces = fragments();
  std::string text;
  const int count = static_cast<int>(rng() % 17);
  for (int i = 0; i < count; ++i) {
    const auto roll = rng() % 100;
    if (roll < 70) {
      text += pieces[rng() % pieces.size()];
    } else if (roll < 90) {
      text += random_run(rng);
    } else if (roll < 96) {
      text += static_cast<char>(rng());
    } else {
      const auto& lines = rng() % 2 ? test::secret_log_messages() : test::plain_log_messages();
      text += lines[rng() % lines.size()];
    }
  }
  return text;
}

TEST(RedactionDifferential, TheSampleLog) {
  auto texts = test::sample_log(64 * 1024);
  for (const auto& line : test::secret_log_messages()) texts.push_back(line);
  expect_same(texts);
}

// Under three folders only: the reference takes its time over these.
TEST(RedactionDifferential, HostileTexts) {
  expect_same(test::hostile_log_texts(128 * 1024), std::span(kProfiles).first(3));
}

// MIRVAL_REDACTION_CASES and MIRVAL_REDACTION_SEED run a longer or another search by hand.
TEST(RedactionDifferential, GeneratedTexts) {
  const char* cases = std::getenv("MIRVAL_REDACTION_CASES");
  const char* seed = std::getenv("MIRVAL_REDACTION_SEED");
  const long count = cases ? std::atol(cases) : 10000;
  std::mt19937 rng(seed ? static_cast<unsigned>(std::atol(seed)) : 10u);
  std::vector<std::string> texts;
  for (long i = 0; i < count; ++i) {
    texts.push_back(random_text(rng));
    if (texts.size() == 10000 || i + 1 == count) {
      expect_same(texts);
      if (HasFailure()) return;
      texts.clear();
    }
  }
}

}  // namespace
}  // namespace mirval
