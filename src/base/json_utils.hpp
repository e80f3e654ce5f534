#pragma once
// Finding the JSON value in a language-model reply.
//
// Replies that should be JSON often come wrapped in prose or in a Markdown
// code fence, or carry a trailing comma. Every adviser parses them here.

#include <string_view>

#include "base/json.hpp"

namespace pelmora::base {

// The first candidate of the reply that parses, tried in this order: the
// whole trimmed text, the body of the first ``` fence (optionally marked
// json), and the span from the first '{' to the last '}'. A candidate that
// fails is tried once more with the trailing commas ",\n}" and ", }" removed.
// Whatever value parses first wins (callers check for an object).
// Throws std::invalid_argument("Empty response text") for blank text and
// std::invalid_argument("No JSON found in response: <first 300 characters>")
// when no candidate parses.
Json extract_json_block(std::string_view text);

}  // namespace pelmora::base
