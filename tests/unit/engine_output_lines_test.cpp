/*
 * Feeds single output lines to the engine's line readers and checks which they take and what they
 * get from them. Each test is a table of lines with the expected result, where an empty optional
 * means that the reader does not recognise the line. The readers differ in strictness: some
 * tolerate unknown members, while the error-line reader refuses them. The last test holds the
 * tolerant ones to the shared JSON nesting limit.
 */
#include "engine/output_lines.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json_text.hpp"

namespace mirval {
namespace {

// The port and token are compared only for accepted lines, so refused cases carry placeholders
// there.
struct HandshakeCase {
  std::string line;
  bool accepted;
  std::uint16_t port = 0;
  std::string token;
};

TEST(ReadHandshake, AcceptsOnlyTheExactShape) {
  // A handshake is an object with a port and a token, or an array of exactly those two in that
  // order. The port must be a plain integer from 0 to 65535: 70000, -0, 80.0 and 8e1 are all
  // refused. Surrounding white space is allowed, but not a byte order mark, text after the value,
  // invalid UTF-8 or a lone surrogate escape.
  const HandshakeCase cases[] = {
      {R"({"token":"t\u00e9","port":8080,"extra":{"x":[1,2]}})"
       "\r\n",
       true, 8080, "t\xC3\xA9"},
      {R"({"port":0,"token":""})", true, 0, ""},
      {R"( [65535, "abc"] )", true, 65535, "abc"},
      {R"({"port":1,"token":"a","extra":1,"extra":2})", false, 0, ""},
      {R"({"port":70000,"token":"a"})", false, 0, ""},
      {R"({"port":"8080","token":"a"})", false, 0, ""},
      {R"({"port":-1,"token":"a"})", false, 0, ""},
      {R"({"port":-0,"token":"a"})", false, 0, ""},
      {R"({"port":80.0,"token":"a"})", false, 0, ""},
      {R"({"port":8e1,"token":"a"})", false, 0, ""},
      {R"({"port":80})", false, 0, ""},
      {R"({"token":"a"})", false, 0, ""},
      {R"({"port":80,"port":81,"token":"a"})", false, 0, ""},
      {R"({"port":80,"token":"a","token":"b"})", false, 0, ""},
      {R"({"port":80,"token":7})", false, 0, ""},
      {R"([80,"a",1])", false, 0, ""},
      {R"([80])", false, 0, ""},
      {R"({"port":80,"token":"a"} x)", false, 0, ""},
      {R"({"port":80,"token":"a"}{"port":80,"token":"a"})", false, 0, ""},
      {"\xEF\xBB\xBF{\"port\":80,\"token\":\"a\"}", false, 0, ""},
      {"{\"port\":80,\"token\":\"\xFF\"}", false, 0, ""},
      {R"({"port":80,"token":"\ud800"})", false, 0, ""},
      {"", false, 0, ""},
      {"listening on 8080", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto handshake = read_handshake(c.line);
    ASSERT_EQ(handshake.has_value(), c.accepted);
    // For a refused line there is nothing more to compare, and reading through the empty optional
    // would be undefined.
    if (!handshake) continue;
    EXPECT_EQ(handshake->port, c.port);
    EXPECT_EQ(handshake->token, c.token);
  }
}

TEST(ModelDownloadNotice, ReadsTheSentenceAndAnOptionalTotal) {
  // The dash sits in an ordinary literal of its own because hex escapes are not interpreted inside
  // raw strings.
  const std::string info = R"("info":"local model not on disk yet )"
                           "\xE2\x80\x94"
                           R"( downloading in the background")";
  struct Case {
    std::string line;
    bool notice;
    std::optional<std::uint64_t> total;
  };
  // The total is kept only for a plain integer from 1 to 9007199254740991, which is 2^53 - 1. One
  // more, zero, a fraction, an exponent or a string drops the total but keeps the notice. The
  // sentence itself must match exactly, with an em dash or a hyphen; an en dash, a capital or a
  // leading space is not accepted.
  const Case cases[] = {
      {"{" + info + R"(,"bytes":1234})", true, 1234},
      {"{" + info + R"(,"bytes":9007199254740991})", true, 9007199254740991ULL},
      {"{" + info + R"(,"bytes":9007199254740992})", true, std::nullopt},
      {"{" + info + R"(,"bytes":0})", true, std::nullopt},
      {"{" + info + R"(,"bytes":12.5})", true, std::nullopt},
      {"{" + info + R"(,"bytes":1e3})", true, std::nullopt},
      {"{" + info + R"(,"bytes":"12"})", true, std::nullopt},
      {"{" + info + "}", true, std::nullopt},
      {R"({"info":"local model not on disk yet - downloading in the background"})", true, std::nullopt},
      {"{\"info\":\"local model not on disk yet \xE2\x80\x93 downloading in the background\"}", false, std::nullopt},
      {R"({"info":"Local model not on disk yet - downloading in the background"})", false, std::nullopt},
      {R"({"info":" local model not on disk yet - downloading in the background"})", false, std::nullopt},
      {R"(["local model not on disk yet - downloading in the background"])", false, std::nullopt},
      {"downloading", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto notice = model_download_notice(c.line);
    ASSERT_EQ(notice.has_value(), c.notice);
    if (notice) {
      EXPECT_EQ(notice->total, c.total);
    }
  }
}

// An unset level means that no entry is expected, and the message is then not looked at.
struct EntryCase {
  std::string line;
  std::optional<std::string> level;
  std::string message;
};

TEST(EngineDiagnosticLogEntry, BuildsTheKnownMessagesOnly) {
  // A ready event needs an elapsed time that is an unsigned integer, up to 18446744073709551615
  // (2^64 - 1). A failed event needs both the time and a reason from a known set, so "exploded"
  // gives no entry at all rather than one with the reason left out.
  const EntryCase cases[] = {
      {R"({"diagnostic_event":"local_model_start","other":1})", "INFO", "Local model server starting"},
      {R"({"diagnostic_event":"local_model_stopped"})", "INFO", "Local model server stopped"},
      {R"({"diagnostic_event":"local_model_ready","elapsed_ms":1500})", "INFO",
       "Local model server ready; time to ready ms=1500"},
      {R"({"diagnostic_event":"local_model_ready","elapsed_ms":18446744073709551615})", "INFO",
       "Local model server ready; time to ready ms=18446744073709551615"},
      {R"({"diagnostic_event":"local_model_ready","elapsed_ms":-1})", std::nullopt, ""},
      {R"({"diagnostic_event":"local_model_ready","elapsed_ms":1.5})", std::nullopt, ""},
      {R"({"diagnostic_event":"local_model_ready"})", std::nullopt, ""},
      {R"({"diagnostic_event":"local_model_failed","elapsed_ms":20,"reason":"missing_files"})", "ERROR",
       "Local model server failed; elapsed ms=20; reason=missing_files"},
      {R"({"diagnostic_event":"local_model_failed","elapsed_ms":20,"reason":"exploded"})", std::nullopt, ""},
      {R"({"diagnostic_event":"local_model_failed","reason":"blocked"})", std::nullopt, ""},
      {R"({"diagnostic_event":"local_model_exploded"})", std::nullopt, ""},
      {R"({"diagnostic_event":7})", std::nullopt, ""},
      {R"(["local_model_start"])", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto entry = engine_diagnostic_log_entry(c.line);
    ASSERT_EQ(entry.has_value(), c.level.has_value());
    if (!entry) continue;
    EXPECT_EQ(entry->level, *c.level);
    EXPECT_EQ(entry->message, c.message);
  }
}

TEST(EngineErrorLogEntry, ReadsOnlyTheStrictRecord) {
  // The same text is expected whatever the order of the members, and for the array form as well.
  const std::string expected = "Application error; kind=db_locked; where=memory_store";
  // The record has exactly three members, or three array elements in the order event, kind, where.
  // Both values must be non-empty strings; a digit, a space or an accented letter in them refuses
  // the whole line, so such text never reaches the log.
  const EntryCase cases[] = {
      {R"({"where":"memory_store","diagnostic_event":"engine_error","kind":"db_locked"})"
       "\r\n",
       "ERROR", expected},
      {R"(["engine_error","db_locked","memory_store"])", "ERROR", expected},
      {R"({"diagnostic_event":"engine_error","kind":"db_locked","where":"memory_store","x":1})", std::nullopt, ""},
      {R"({"diagnostic_event":"engine_error","kind":"db_locked","kind":"db_locked","where":"m"})", std::nullopt, ""},
      {R"({"diagnostic_event":"engine_error","kind":"db_locked"})", std::nullopt, ""},
      {R"({"diagnostic_event":"engine_error","kind":"db2_locked","where":"memory_store"})", std::nullopt, ""},
      {R"({"diagnostic_event":"engine_error","kind":"db locked","where":"memory_store"})", std::nullopt, ""},
      {R"({"diagnostic_event":"engine_error","kind":"db_locked","where":""})", std::nullopt, ""},
      {R"({"diagnostic_event":"engine_error","kind":"t\u00e9","where":"m"})", std::nullopt, ""},
      {R"({"diagnostic_event":"engine_warning","kind":"db_locked","where":"memory_store"})", std::nullopt, ""},
      {R"({"diagnostic_event":"engine_error","kind":["db_locked"],"where":"memory_store"})", std::nullopt, ""},
      {R"(["engine_error","db_locked"])", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto entry = engine_error_log_entry(c.line);
    ASSERT_EQ(entry.has_value(), c.level.has_value());
    if (!entry) continue;
    EXPECT_EQ(entry->level, *c.level);
    EXPECT_EQ(entry->message, c.message);
  }
}

// The readers of the engine's lines that take nested members (the handshake, notices and diagnostic
// events) take a line nested as deep as the house limit and refuse one level more, as every other
// reader of outside JSON does; the error-line reader takes no nested member at all.
TEST(EngineLines, NestedNoDeeperThanTheLimit) {
  // Adds an unknown member holding nested empty arrays. With 2 levels the line ends in
  // "extra":[[]]}, which is three levels deep counting the object.
  const auto with_extra = [](std::string_view head, std::size_t levels) {
    return "{" + std::string(head) + ",\"extra\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // The three heads are lines that their readers accept on their own, so only the depth of the
  // added member can decide the outcome.
  const std::string handshake = R"("port":80,"token":"a")";
  const std::string notice = R"("info":"local model not on disk yet - downloading in the background")";
  const std::string diagnostic = R"("diagnostic_event":"local_model_start")";
  // The top-level object is one level.
  for (const std::size_t levels : {kJsonDepthLimit - 1, kJsonDepthLimit}) {
    // With one level less than the limit, the object brings the line exactly to the limit and it
    // is taken; with the full limit it is one too deep.
    const bool within = levels < kJsonDepthLimit;
    SCOPED_TRACE(levels);
    EXPECT_EQ(read_handshake(with_extra(handshake, levels)).has_value(), within);
    EXPECT_EQ(model_download_notice(with_extra(notice, levels)).has_value(), within);
    EXPECT_EQ(engine_diagnostic_log_entry(with_extra(diagnostic, levels)).has_value(), within);
  }
}

}  // namespace
}  // namespace mirval
