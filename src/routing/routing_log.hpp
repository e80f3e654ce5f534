#pragma once
// Two append-only records for following how routing and selection went over
// time; the system never reads them back:
//  - the routing log `<root>/data/strategy_routing.log`: one line
//    "[<local %Y-%m-%dT%H:%M:%S>] regime=..|source=..|conf=..|family=..|
//    candidates=..|selected=..|side=..[|fallback=..][|garbage=..]" for every
//    change of the routing outcome, kept to its last 2000 lines;
//  - the selection trace `<root>/logs/selection_trace.ndjson`: one JSON
//    record {ts, stage, module_file, route_family, entry_policy, fallback,
//    selection, extra} per selection step (route, aggregation, runtime
//    snapshot). Its size is kept by the periodic log clean-up.
//
// Both paths are fixed by the first call of the process (under the root it
// passes) and the last routing line is remembered, all in process memory.
// Roots are the daemon's runtime root, never the working directory. Every
// error (folders, opening, writing, trimming) is swallowed: these records
// never affect a cycle.

#include <filesystem>
#include <string>

#include "base/json.hpp"

namespace pelmora::routing {

// Lines the routing log keeps at most.
inline constexpr std::size_t kRoutingLogMaxLines = 2000;

// The routing line of a routed scheduler snapshot (built from the snapshot
// and its `route` alone), without the time.
std::string _routing_log_line(const Json& scheduler_snapshot);

// Appends the routing line unless it equals the last one this process
// wrote. The file is kept to its bound in the kept-files table (past
// 512 KiB cut to its last 256 KiB, at most kRoutingLogMaxLines lines),
// reading its tail alone.
void _log_strategy_routing(const std::filesystem::path& project_root, const Json& agent_context,
                           const Json& scheduler_snapshot);

// Appends one selection trace record; nothing at all (not even fixing the
// path) when `project_root` is empty. `selection` falls back to the route's
// `selection`; non-maps count as empty.
void _trace_selection_state(const std::filesystem::path& project_root, const std::string& stage, const Json& route,
                            const Json& selection = nullptr, const Json& extra = nullptr);

// One append of the selection trace per decision cycle: while a scope is
// open (the decision cycle opens one; scopes nest) the trace's records wait
// in process memory, each with the time of its step, and the outermost
// scope's end appends them in one locked write, in the order they were made,
// when they select otherwise than the cycle last written did (their times
// and figures aside: core::cycle_change_rule), else once a minute.
class SelectionTraceCycleWrites {
 public:
  SelectionTraceCycleWrites();
  ~SelectionTraceCycleWrites();
  SelectionTraceCycleWrites(const SelectionTraceCycleWrites&) = delete;
  SelectionTraceCycleWrites& operator=(const SelectionTraceCycleWrites&) = delete;
};

// Forgets both paths, the last routing line and any trace records still
// waiting (tests; a restart does the same).
void reset_routing_log_state();

}  // namespace pelmora::routing
