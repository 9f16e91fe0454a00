#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mirval::test {

// Realistic log messages: the program's own, engine and system texts with paths and accents, and
// lines carrying secrets of every kind that redaction removes.
const std::vector<std::string>& plain_log_messages();
const std::vector<std::string>& secret_log_messages();

// About `bytes` of messages drawn from them with a fixed seed; every third one carries a secret
// unless `secrets` is false.
std::vector<std::string> sample_log(std::size_t bytes, bool secrets = true);

// Texts of about `bytes` built to make a backtracking or quadratic matcher slow: random bytes, and
// long runs of the fragments that start or almost make a match.
std::vector<std::string> hostile_log_texts(std::size_t bytes);

}  // namespace mirval::test
