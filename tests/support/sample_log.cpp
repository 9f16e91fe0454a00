#include "support/sample_log.hpp"

#include <random>
#include <string_view>

namespace mirval::test {

const std::vector<std::string>& plain_log_messages() {
  static const std::vector<std::string> lines = {
      "Application server ready",
      "Local model server ready; time to ready ms=1834",
      "Application error; kind=engine_exited; where=engine_event_loop",
      "Update check complete",
      "request to http://127.0.0.1:51234/converse failed: connection refused (os error 111)",
      "loaded model from C:\\Users\\Ann Smith\\AppData\\Local\\com.mirval.desktop\\models\\small.gguf",
      "cache at /home/ann/.local/state/com.mirval.desktop/updater-cache is 12 MB",
      "conversation 42 finished after 317 tokens in 5.2 s with temperature=0.7",
      "R\u00e9sum\u00e9 des \u00e9v\u00e9nements: 3 fen\u00eatres ouvertes, m\u00e9moire 512 Mo",
  };
  return lines;
}

const std::vector<std::string>& secret_log_messages() {
  static const std::vector<std::string> lines = {
      "engine call with Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.sIgNaTuRe-abc_123",
      "config {\"api_key\": \"sk-proj-abcdefghijklmnop1234567890\", \"model\": \"small\"}",
      "mail from ann.smith@example.org about token=Zm9vYmFyYmF6; retry later",
      "aws AKIAIOSFODNN7EXAMPLE secret=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
      "key file -----BEGIN OPENSSH PRIVATE KEY----- b3BlbnNzaC1rZXktdjEAAAAA -----END OPENSSH PRIVATE KEY-----",
      "github push with ghp_16C7e42F292c6912E7710c838347Ae178B4a and password='hunter 2'",
  };
  return lines;
}

std::vector<std::string> sample_log(std::size_t bytes, bool secrets) {
  std::vector<std::string> out;
  std::mt19937 rng(1);
  std::size_t total = 0;
  for (std::size_t i = 0; total < bytes; ++i) {
    const auto& pool = secrets && i % 3 == 2 ? secret_log_messages() : plain_log_messages();
    out.push_back(pool[rng() % pool.size()]);
    total += out.back().size() + 1;
  }
  return out;
}

std::vector<std::string> hostile_log_texts(std::size_t bytes) {
  const auto repeat = [&](std::string_view unit, std::string_view tail = "") {
    std::string s;
    while (s.size() < bytes) s += unit;
    return s + std::string(tail);
  };
  std::mt19937 rng(7);
  std::string noise(bytes, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  return {
      noise,
      repeat("AKIA", "\u00E9"),
      repeat("eyJ-", "a.b.c\u00E9"),
      repeat("eyJa.", "\u00E9"),
      repeat("a@"),
      repeat("a@b.c@"),
      repeat("token="),
      repeat("\"token\"=\"\\"),
      repeat("token \u2003"),
      "key" + repeat(" \u2003\u00A0", "=x"),
      repeat("Bearer "),
      repeat("C:\\Users\\"),
      repeat("/home/"),
      repeat("sk-abcdef-"),
      repeat("\u017Fk-\u212A"),
      repeat("-----BEGIN "),
      repeat(std::string_view("\r\n\0", 3), "-----BEGIN PRIVATE KEY-----"),
  };
}

}  // namespace mirval::test
