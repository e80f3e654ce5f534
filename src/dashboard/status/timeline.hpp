#pragma once
// The review timeline: one list of what happened lately, newest first,
// gathered on every build from the files the runtime, the advisers and the
// side jobs leave behind, each source in its own failure guard; served
// through a 2 s cache. And the manual signal review queue: pending records in
// `logs/review_pending`, a decision moving one into `approve/` or `reject/`.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::dashboard {

inline constexpr double kTimelineCacheTtlSec = 2.0;
inline constexpr double kTimelineDirectionMaxAgeSec = 7200.0;

Json _timeline_event(std::string_view source, std::optional<double> ts, std::string_view role,
                     std::string_view event_type, std::string_view title, std::string_view content,
                     const Json& data = Json::object());
Json _build_timeline_payload(std::size_t limit = 40);
Json _get_timeline_payload_cached(std::size_t limit = 40);
void reset_timeline_cache();

// The macro-refresh status reader (installed by the service that runs the
// refresh; empty: no macro-refresh events).
void set_timeline_macro_refresh_reader(std::function<Json()> reader);

// GET /api/pending_signals
Json _pending_signals_payload();
// POST /api/signals/{signal_id}/{action}
Json _decide_pending_signal(std::string_view signal_id, std::string_view action);

}  // namespace pelmora::dashboard
