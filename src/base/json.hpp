#pragma once
// The one JSON type of the engine and its written forms.
//
// Every record keeps the key order in which it was built or read, so files we
// rewrite keep their layout. Two textual forms exist: the indented form of
// state files (`dump_pretty`) and the one-line form of journals and messages
// (`dump_line`, with ", " and ": " separators as our peers write them).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"

// The JSON type's members are compiled once, in json_instances.cpp; every
// other file only declares them, which keeps each file's compile time low.
extern template class nlohmann::basic_json<pelmora::json_storage::JsonObjectMap>;
extern template class nlohmann::detail::serializer<pelmora::Json>;

namespace pelmora::base {

// Indented form (two spaces by default). Non-ASCII text is kept unless
// `ascii` asks for \u escapes. Invalid UTF-8 inside strings is replaced by
// U+FFFD instead of throwing.
std::string dump_pretty(const Json& value, int indent = 2, bool ascii = false);

// Appends the indented form of `value` as it stands `depth` levels deep in
// an indented document (`indent` spaces a level): exactly the text
// dump_pretty of the whole document writes for it there, so a document can
// be written member by member. `append_pretty_key` appends a map key as that
// form writes it (quoted and escaped, without the ": ").
void append_pretty_nested(std::string& out, const Json& value, int depth, int indent = 2, bool ascii = false);
void append_pretty_key(std::string& out, const std::string& key, bool ascii = false);

// One-line form: {"a": 1, "b": [1, 2]}. With `sort_keys` the keys of every
// map are written sorted by their UTF-8 bytes (the form a digest of a record
// is taken over, so a peer that rebuilds the same records gets the same
// bytes).
std::string dump_line(const Json& value, bool ascii = false, bool sort_keys = false);

// Canonical compact form for digests: keys of every map sorted (by their
// UTF-8 bytes), no blanks between tokens, non-ASCII text \u-escaped.
std::string dump_sorted_compact(const Json& value);

// Parses text; absent when it is not valid JSON. Never throws.
std::optional<Json> parse_json(std::string_view text);

// Typed lookups that tolerate missing keys and wrong types.
std::string json_str(const Json& obj, std::string_view key, std::string_view fallback = "");
double json_num(const Json& obj, std::string_view key, double fallback = 0.0);
long long json_int(const Json& obj, std::string_view key, long long fallback = 0);
bool json_bool(const Json& obj, std::string_view key, bool fallback = false);

// Truthiness of a value the way our settings files use it: null, false, 0,
// "" and empty containers are false.
bool json_truthy(const Json& v);

// True when the two values are written the same: equal, with keys in the
// same order, and whole numbers told apart from fractional ones at every
// depth (70 and 70.0 differ in a file; the JSON type's == calls them equal).
bool json_written_alike(const Json& a, const Json& b);

// ---- field readers (every module reads map fields through these) ----

// The value under `key`; nullptr when `obj` is not a map or has no such key.
const Json* json_find(const Json& obj, std::string_view key);
// The same, but nullptr for a null value too.
const Json* json_find_set(const Json& obj, std::string_view key);
// The value under `key`, or a null value when `obj` is not a map or has no
// such key (the views that read many optional fields).
const Json& json_at(const Json& obj, std::string_view key);
// The map under `key`; an empty map when it is absent or not a map. Read in
// place: the reference lives as long as `obj` (copy it to keep it longer).
const Json& json_map_at(const Json& obj, std::string_view key);
// True for an absent value, null and the empty text.
bool json_blank(const Json* value);
// A value as text: a string as it is, null as "", anything else in the form
// our messages show it (py_str: 70.0, True, ['a']).
std::string json_text(const Json& value);
// The field's text (json_text), or `fallback` when it is absent, null or "".
std::string json_text_or(const Json& obj, std::string_view key, std::string_view fallback = "");
// The field's text (json_text), trimmed and upper-cased: the form a stage
// compares a word in; `fallback`, as it is, when that leaves nothing.
std::string json_upper_or(const Json& obj, std::string_view key, std::string_view fallback = "");
// A value read as a number: JSON numbers as they are, texts through
// number_from_text, booleans as 1 and 0 when `booleans`; absent for anything
// else. Non-finite values pass: callers that need finite ones check.
std::optional<double> json_to_number(const Json& value, bool booleans = true);
// An optional written as its value, or null when absent.
template <class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace pelmora::base
