// The C++ test binaries' main: GoogleTest's, with OpenSSL told not to tear itself down at exit.
// The program ends with _Exit while detached tasks may still run; a test binary returns from main,
// and OpenSSL's exit handler would free its per-thread records under the task pool's workers,
// which the sanitizers then report as a race or a leak that the program never has.
#include <openssl/crypto.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
