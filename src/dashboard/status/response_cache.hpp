#pragma once
// Three small services beside the live status:
// - `AuxResponseCache`: the stale-while-revalidate record of the heavy views
//   (training, governance, workbench, runtime instances). A fresh value is
//   answered as stored; a stale one is answered as a marked copy while one
//   named background thread rebuilds it; a cold one answers the view's
//   warming payload. At most one rebuild runs per record.
// - The lightweight status derived from whatever full status is cached, with
//   the start-up guidance (what the user must do before trading can start).
// - The setup checklist of `GET /api/setup_status`.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace pelmora::dashboard {

// One cached view. Every record shares one lock; the stored value is shared
// and never changed in place, so a reader copies the pointer under the lock
// and the payload outside it.
struct AuxResponseCache {
  double ts = 0.0;  // monotonic seconds at which the stored value was completed; 0: none
  std::shared_ptr<const Json> value;
  bool refreshing = false;
  std::string thread;  // the name of the thread that owns the refresh
  // The stored value as answer text, written once (by _get_cached_aux_text).
  std::shared_ptr<const std::string> text;
  // How long the last build took, in seconds.
  double build_sec = 0.0;
  // What the view was built on, in a word the view chooses (set once by the
  // view, read before each build); a request that finds another word now
  // treats the stored value as stale. No basis, or an empty word on either
  // side (nothing known yet): the time-to-live alone decides.
  std::function<std::string()> basis;
  std::string built_basis;
};

using ViewBuilder = std::function<Json()>;

// The view's answer (see above). With `force_refresh` the builder runs on the
// caller's thread and its failure reaches the caller.
Json _get_cached_aux_payload(AuxResponseCache& cache, double ttl_sec, const ViewBuilder& builder,
                             const std::string& thread_name, const Json& warming_payload, bool force_refresh = false);
// The same answer as compact JSON text (the router's JSON form), for a view
// polled often: a fresh value's text is written once and shared; the warming
// payload is made only when it is answered. A stored value whose basis (see
// above) changed counts as stale. A rebuild starts ahead of the time-to-live,
// `poll_sec` plus the last build's length before it, so a view polled every
// `poll_sec` seconds never answers a value older than its time-to-live while
// the rebuild keeps within that margin.
std::shared_ptr<const std::string> _get_cached_aux_text(AuxResponseCache& cache, double ttl_sec,
                                                        const ViewBuilder& builder, const std::string& thread_name,
                                                        const std::function<Json()>& warming_payload,
                                                        bool force_refresh = false, double poll_sec = 0.0);
// Starts a refresh thread unless one owns the record (or a live thread of
// that name is adopted); true when one was started.
bool _schedule_aux_payload_refresh(AuxResponseCache& cache, const ViewBuilder& builder, const std::string& thread_name);
void _refresh_aux_payload_cache_worker(AuxResponseCache& cache, const ViewBuilder& builder);
// Makes the next request rebuild the view (ts back to 0); the stored value
// stays for a refresh already under way.
void _expire_aux_payload_cache(AuxResponseCache& cache);

// The lightweight payload derived from a cached status (null: none cached).
Json _build_lightweight_payload_from_status(const Json& status, std::optional<double> cache_age_sec, bool refreshing,
                                            std::optional<double> now = std::nullopt);

// The setup checklist: {appVersion, steps}.
Json _setup_status_payload();

}  // namespace pelmora::dashboard
