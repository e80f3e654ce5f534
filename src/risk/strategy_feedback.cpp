/*
 * Closes a loop between trade outcomes and strategy weights through an append-only journal. Closed
 * decisions are written as rounded JSON lines; later the newest lines are read back, grouped by
 * strategy and market bucket, and reduced to one correction per strategy, which is then multiplied
 * into the weights. The journal is the only state the steps share, so a correction reflects
 * whatever was logged before it was built. Damaged fields fall back to defaults when read, so one
 * bad value does not cost the whole record.
 */
#include "risk/strategy_feedback.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <tuple>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/kept_files.hpp"
#include "indicators/bar.hpp"

namespace pelmora::risk {

namespace fs = std::filesystem;

namespace {

// Returns a reference, so the null for a missing key is static and outlives the call.
const Json& fb_entry(const Json& rec, std::string_view key) {
  static const Json absent;
  const auto it = rec.find(key);
  return it == rec.end() ? absent : *it;
}

// A record's number; absent, null or unreadable give `fallback`.
double fb_number(const Json& rec, std::string_view key, double fallback) {
  const Json& v = fb_entry(rec, key);
  if (v.is_null()) return fallback;
  try {
    const double x = indicators::to_number(v);
    // Infinity and NaN also become the fallback; a single one would otherwise spoil a group's PnL
    // sum.
    return std::isfinite(x) ? x : fallback;
  } catch (const std::exception&) {
    // A damaged field counts as missing; the rest of the record still counts.
    // The value itself stays out of the log: it comes from a file.
    base::log_warning_once("[strategy_feedback] unreadable number counted as missing: " + std::string(key));
    return fallback;
  }
}

std::string fb_text(const Json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : base::py_str(v);
}

// Upper bounds are exclusive in these three: ADX 18 is "mid" and 28 is "high". Moving a bound
// regroups the records already logged, because buckets are computed on reading and not stored.
const char* adx_bucket(double adx) { return adx < 18 ? "low" : adx < 28 ? "mid" : "high"; }
const char* vol_bucket(double v) { return v < 0.8 ? "low" : v < 1.4 ? "normal" : "high"; }
const char* atr_bucket(double v) { return v < 1.2 ? "normal" : v < 1.8 ? "elevated" : "spike"; }

struct FbGroup {
  std::string strategy_id;
  int n = 0;
  int wins = 0;
  double pnl_sum = 0.0;
};

}  // namespace

fs::path strategy_feedback_path(const fs::path& project_root) {
  return project_root / "data" / "learning" / "strategy_feedback.ndjson";
}

void log_feedback(const fs::path& project_root, const FeedbackRecord& r) {
  const fs::path path = strategy_feedback_path(project_root);
  Json line = Json::object();
  line["ts"] = base::fmt_utc_z(base::now());
  line["strategy_id"] = r.strategy_id;
  line["regime"] = r.regime;
  line["session"] = r.session;
  line["adx"] = base::round_half_even(r.adx, 1);
  line["vol_ratio"] = base::round_half_even(r.vol_ratio, 3);
  line["atr_expansion"] = base::round_half_even(r.atr_expansion, 3);
  line["raw_weight"] = base::round_half_even(r.raw_weight, 4);
  line["corrected_weight"] = base::round_half_even(r.corrected_weight, 4);
  line["pnl"] = base::round_half_even(r.pnl, 2);
  line["is_win"] = r.is_win;
  line["side"] = r.side;
  line["fingerprint"] = r.fingerprint.is_object() ? r.fingerprint : Json::object();
  fs::create_directories(path.parent_path());
  core::append_kept_journal(path, base::dump_line(line) + "\n");
}

Json build_correction_coefficients(const fs::path& project_root, int min_samples, int lookback_records) {
  std::vector<Json> records;
  for (auto& j : base::read_ndjson(strategy_feedback_path(project_root))) {
    if (j.is_object()) records.push_back(std::move(j));
  }
  const std::size_t keep = static_cast<std::size_t>(std::max(lookback_records, 0));
  // New lines are appended at the end, so erasing from the front keeps the newest. A lookback of
  // zero or less drops everything and gives an empty result.
  if (records.size() > keep) records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(keep));
  if (records.size() < static_cast<std::size_t>(std::max(min_samples, 0)) || records.empty()) return Json::object();

  // Groups in the order they first appear.
  std::vector<FbGroup> groups;
  // Maps the bucket key to a position in `groups`. The vector keeps first-appearance order, which
  // the sorted map would lose, and a position stays valid when the vector grows.
  std::map<std::tuple<std::string, std::string, std::string, std::string, std::string>, std::size_t> index;
  for (const Json& rec : records) {
    const std::string strategy = fb_text(fb_entry(rec, "strategy_id"));
    std::string regime = fb_text(fb_entry(rec, "regime"));
    if (!rec.contains("regime") || fb_entry(rec, "regime").is_null()) regime = "UNKNOWN";
    double vol = fb_number(rec, "vol_ratio", 1.0);
    double atr = fb_number(rec, "atr_expansion", 1.0);
    // Zero is the record's default for an unset ratio; reading it as 1.0 puts it in the "normal"
    // volume bucket instead of "low".
    if (vol == 0.0) vol = 1.0;
    if (atr == 0.0) atr = 1.0;
    auto key = std::make_tuple(strategy, regime, std::string(adx_bucket(fb_number(rec, "adx", 0.0))),
                               std::string(vol_bucket(vol)), std::string(atr_bucket(atr)));
    auto [it, fresh] = index.emplace(key, groups.size());
    if (fresh) groups.push_back(FbGroup{strategy});
    FbGroup& g = groups[it->second];
    ++g.n;
    if (base::json_truthy(fb_entry(rec, "is_win"))) ++g.wins;
    g.pnl_sum += fb_number(rec, "pnl", 0.0);
  }

  // Per strategy: the count-weighted mean of its qualifying groups.
  std::vector<std::string> order;
  std::map<std::string, std::pair<double, int>> totals;  // weighted sum, samples
  for (const FbGroup& g : groups) {
    // The minimum applies to each group, not to the strategy: with a minimum of 5, groups of 3 and
    // 4 records give no correction at all.
    if (g.n < min_samples) continue;
    const double w = static_cast<double>(g.wins) / g.n;
    const double a = g.pnl_sum / g.n;
    // Win rate plus a PnL term held within -0.2..0.2. Six wins in 10 with a PnL sum of 30 give 0.6
    // + 0.2 x 3 / 3 = 0.8, so the correction is 1.3.
    const double score = w + 0.2 * a / std::max(1.0, std::abs(a));
    const double correction = std::clamp(0.5 + score, 0.5, 1.5);
    auto [it, fresh] = totals.emplace(g.strategy_id, std::make_pair(0.0, 0));
    if (fresh) order.push_back(g.strategy_id);
    // Larger groups weigh more: 1.3 over 10 records and 0.7 over 5 give 16.5 / 15 = 1.1.
    it->second.first += correction * g.n;
    it->second.second += g.n;
  }
  Json out = Json::object();
  for (const auto& id : order) {
    const auto& [sum, samples] = totals[id];
    out[id] = Json{{"correction", base::round_half_even(sum / samples, 4)}, {"samples", samples}};
  }
  return out;
}

Json& apply_feedback_correction(Json& weights, const Json& coefficients) {
  if (!coefficients.is_object() || coefficients.empty() || !weights.is_object()) return weights;
  // Ids are collected first because the next loop adds `_feedback_` entries, and inserting into
  // the map while iterating over it could invalidate the iterator.
  std::vector<std::string> ids;
  for (auto it = weights.begin(); it != weights.end(); ++it) {
    if (coefficients.contains(it.key())) ids.push_back(it.key());
  }
  for (const auto& id : ids) {
    const Json& coef = coefficients.at(id);
    // Accepts either the {correction, samples} object or a bare number as coefficient.
    const Json& correction = coef.is_object() && coef.contains("correction") ? coef.at("correction") : coef;
    const double c = indicators::to_number(correction);
    const double w = indicators::to_number(weights.at(id));
    // A weight of 0.4 with correction 1.5 gives 0.6 and is cut to 0.5, while a zero weight rises
    // to 0.001. A second call on the same map multiplies again, so apply it once per fresh set of
    // weights.
    weights[id] = std::clamp(w * c, 0.001, 0.5);
    weights["_feedback_" + id] = c;
  }
  return weights;
}

}  // namespace pelmora::risk
