#include "core/engine_state.hpp"

#include <gtest/gtest.h>

namespace mirval {
namespace {

TEST(EngineBaseUrl, ChecksInOrder) {
  auto state = make_engine_state();
  EXPECT_EQ(engine_base_url(*state).error(), "engine not ready");
  state->with([](EngineState& s) { s.handshake = Handshake{8080, "t"}; });
  auto ready = engine_base_url(*state);
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(ready.value().base_url, "http://127.0.0.1:8080");
  state->with([](EngineState& s) { s.error = "broken"; });
  EXPECT_EQ(engine_base_url(*state).error(), "broken");
  state->with([](EngineState& s) { s.closing = true; });
  EXPECT_EQ(engine_base_url(*state).error(), "engine is closing");
}

}  // namespace
}  // namespace mirval
