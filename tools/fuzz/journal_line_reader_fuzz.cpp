// A journal line from outside the engine's control, as its readers take it:
// any bytes as one line of an NDJSON journal, read by the journal reader, the
// general, lenient and bounded JSON readers, and redacted as the diagnostic
// bundle copies a log line. Every reading keeps within the stated nesting
// depth, and what is read can be written again (the walks over a value go
// one level a call).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_json.hpp"
#include "base/json.hpp"
#include "base/json_depth.hpp"
#include "base/lenient_json.hpp"
#include "base/ndjson.hpp"
#include "fuzz_support.hpp"
#include "ops/diagnostics_bundle.hpp"

namespace {

using pelmora::Json;

// Containers inside each other, the outermost counting 1, without recursion.
int depth_of(const Json& root) {
  struct At {
    const Json* node;
    int depth;
  };
  int deepest = 0;
  std::vector<At> todo{{&root, root.is_structured() ? 1 : 0}};
  while (!todo.empty()) {
    const At at = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, at.depth);
    if (!at.node->is_structured()) continue;
    for (const Json& child : *at.node) todo.push_back({&child, child.is_structured() ? at.depth + 1 : at.depth});
  }
  return deepest;
}

void check(const Json& value) {
  if (depth_of(value) > pelmora::base::kJsonMaxDepth) __builtin_trap();
  (void)pelmora::base::dump_line(value);
  (void)pelmora::base::dump_pretty(value);
  (void)pelmora::ops::redact_sensitive_data(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace base = pelmora::base;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto v = base::parse_json(bytes)) check(*v);
  if (auto v = base::parse_lenient_json(bytes)) check(*v);
  if (auto v = base::parse_bounded_json(bytes).value) check(*v);
  for (const Json& line : base::read_ndjson(pelmora::fuzzing::input_file("journal.ndjson", data, size))) check(line);
  (void)pelmora::ops::redact_log_line(std::string(bytes));
  return 0;
}
