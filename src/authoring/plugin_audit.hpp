#pragma once
// The audit of a strategy plug-in source before it is written: the source
// is parsed (never run) by the plug-in host's own Python parser, and the
// host's outline of the syntax tree is checked here in five steps, errors
// collected in this order:
//   1. syntax: "syntax error: <the parser's text>" ends the audit;
//   2. interface: the last class (breadth-first) naming StrategyPlugin among
//      its plain-name bases; none: "interface: no StrategyPlugin subclass
//      found" ends the audit;
//   3. "preflight: missing methods: {'a', 'b'}" for the required operations
//      defined nowhere inside that class (names sorted);
//   4. for each on_market_snapshot inside it: a plain-name return
//      annotation other than StrategyIntent, and each self.on_market_snapshot
//      call inside it;
//   5. security, walking the whole tree: blocked imports (first dotted
//      component, else the full name, against the table) and blocked calls
//      by plain name.
// The lists are a first filter only; the host's wall is what holds a
// plug-in. A host that cannot start or fails fails the audit with its
// reason (nothing passes unchecked), and so does a source larger than a
// plug-in module may be.

#include <string>
#include <vector>

#include "base/json.hpp"
#include "strategy/plugin_host_client.hpp"

namespace pelmora::authoring {

// The audit's messages for `source`, empty when it passes.
std::vector<std::string> audit_plugin_source(const std::string& source, const strategy::PluginHostOptions& options = {});

// Steps 1 to 5 over the host's outline ({"nodes": [...]} or
// {"syntax_error": ...}). An outline of the wrong shape is an audit error.
std::vector<std::string> audit_outline(const Json& outline);

}  // namespace pelmora::authoring
