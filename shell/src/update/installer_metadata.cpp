// The record of "installer.json": written compact in field order, read in any key order or as an
// array of its field values.
#include <array>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "update/installer_cache.hpp"

namespace mirval {
namespace {

using nlohmann::json;

constexpr const char* kArtifactKeys[] = {"version", "target", "url", "signature"};
constexpr const char* kMetadataKeys[] = {"artifact", "sha256"};

// The record's fields in order, from an object (each own key exactly once, others skipped) or an
// array of exactly the field values.
template <std::size_t N>
std::optional<std::array<const json*, N>> fields(const KeyedJson& doc, const std::string& where, const json& value,
                                                 const char* const (&keys)[N]) {
  std::array<const json*, N> out{};
  if (value.is_array()) {
    if (value.size() != N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    if (doc.count(where, keys[i]) != 1) return std::nullopt;
    out[i] = &value.at(keys[i]);
  }
  return out;
}

std::optional<Artifact> decode_artifact(const KeyedJson& doc, const std::string& where, const json& value) {
  const auto f = fields(doc, where, value, kArtifactKeys);
  if (!f) return std::nullopt;
  for (const json* field : *f)
    if (!field->is_string()) return std::nullopt;
  return Artifact{(*f)[0]->get<std::string>(), (*f)[1]->get<std::string>(), (*f)[2]->get<std::string>(),
                  (*f)[3]->get<std::string>()};
}

}  // namespace

std::optional<std::string> encode_metadata(const Metadata& metadata) {
  const Artifact& a = metadata.artifact;
  // Strict: a field that is not UTF-8 makes no record.
  for (const std::string* field : {&a.version, &a.target, &a.url, &a.signature, &metadata.sha256})
    if (!is_valid_utf8(*field)) return std::nullopt;
  // Written as text, as json_string_text explains.
  return R"({"artifact":{"version":)" + json_string_text(a.version) + R"(,"target":)" + json_string_text(a.target) +
         R"(,"url":)" + json_string_text(a.url) + R"(,"signature":)" + json_string_text(a.signature) +
         R"(},"sha256":)" + json_string_text(metadata.sha256) + "}";
}

std::optional<Metadata> decode_metadata(std::string_view text) {
  auto doc = parse_keyed_json(text);
  if (!doc) return std::nullopt;
  const DismantledAtExit freed(doc->value);
  const auto f = fields(*doc, "", doc->value, kMetadataKeys);
  if (!f || !(*f)[1]->is_string()) return std::nullopt;
  // The artifact's place: "/artifact" in an object, "/0" in an array.
  const std::string where = doc->value.is_array() ? "/0" : "/artifact";
  auto artifact = decode_artifact(*doc, where, *(*f)[0]);
  if (!artifact) return std::nullopt;
  return Metadata{std::move(*artifact), (*f)[1]->get<std::string>()};
}

}  // namespace mirval
