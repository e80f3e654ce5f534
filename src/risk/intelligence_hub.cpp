/*
 * Turns recently closed trades into a health figure per strategy instance, and that health into
 * lot budgets, voting weights and a consensus over one cycle's signals. Closing rows travel as
 * shared read-only vectors out of two memos, one for ledger files and one for the state mirror,
 * and the hub compares those pointers to see whether a tracker has already taken in the same rows.
 * The memos lock their own entries, while the hub's lock covers its trackers and their ingest
 * records. The budget, voting and consensus functions hold no state and work only from their
 * arguments.
 */
#include "risk/intelligence_hub.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/file_identity.hpp"
#include "base/text.hpp"
#include "core/data_layer.hpp"
#include "core/trading_memory.hpp"
#include "core/trading_types.hpp"

namespace pelmora::risk {

namespace {

namespace fs = std::filesystem;

// The tail limit counts ledger lines before filtering, so 200 lines holding 30 closes yield 30
// rows.
std::vector<Json> hub_ledger_closures(const fs::path& ledger) {
  std::vector<Json> closes;
  for (auto& row : core::read_ledger_tail(ledger, StrategyIntelligenceHub::kLedgerTailLines)) {
    const Json* action = base::json_find(row, "action");
    if (action && action->is_string() &&
        written_exactly(action_from_text(action->get_ref<const std::string&>()), action->get_ref<const std::string&>()) ==
            Action::close)
      closes.push_back(std::move(row));
  }
  return closes;
}

// The closing rows last read from each of a few ledgers, with the identity
// the ledger had before that read. A settled ledger (modified more than a
// second ago) whose identity is unchanged holds the same bytes, so its rows
// serve again without reading and parsing its tail; any other ledger is read.
// A ledger that changes (an append, a replacement) gets a new size, time or
// inode and is read again. Each refresh of the hub reads the same ledgers
// several times a cycle; at most kMaxLedgers paths are kept, oldest dropped.
class HubLedgerMemo {
 public:
  static constexpr std::size_t kMaxLedgers = 4;

  std::shared_ptr<const std::vector<Json>> closures(const fs::path& ledger) {
    const std::string key = ledger.string();
    // The probe comes before the read: a write landing between them leaves the older identity on
    // the entry, so the next call sees a mismatch and reads again.
    const base::FileProbe probe = base::probe_file(ledger);
    if (!probe.identity) {
      forget(key);
      // A missing ledger has no rows (the tail reader would find none).
      if (probe.missing) return std::make_shared<const std::vector<Json>>();
      // Without an identity there is nothing to compare later, so these rows are handed out but
      // not kept.
      return std::make_shared<const std::vector<Json>>(hub_ledger_closures(ledger));
    }
    {
      // The lock ends with this block, so parsing a ledger does not hold up other callers. Two
      // threads may read the same file at once; the later one replaces the entry.
      std::lock_guard lk(mu_);
      for (const Entry& e : entries_)
        if (e.path == key && e.identity == *probe.identity && base::identity_settled(e.identity)) return e.rows;
    }
    auto rows = std::make_shared<const std::vector<Json>>(hub_ledger_closures(ledger));
    std::lock_guard lk(mu_);
    // Erasing before the push leaves one entry per path and moves the path to the back, so the
    // entry dropped at the front is the one read longest ago. A hit does not move an entry.
    std::erase_if(entries_, [&](const Entry& e) { return e.path == key; });
    entries_.push_back(Entry{key, *probe.identity, rows});
    while (entries_.size() > kMaxLedgers) entries_.pop_front();
    return rows;
  }

 private:
  struct Entry {
    std::string path;
    base::FileIdentity identity;
    // Dropping an entry releases only the memo's share; callers still holding the rows keep them
    // alive.
    std::shared_ptr<const std::vector<Json>> rows;
  };
  // Takes mu_ itself, so it must not be called with that mutex held.
  void forget(const std::string& key) {
    std::lock_guard lk(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.path == key; });
  }
  std::mutex mu_;
  std::deque<Entry> entries_;
};

HubLedgerMemo& hub_ledger_memo() {
  static HubLedgerMemo memo;
  return memo;
}

// Unlike the ledger reader this applies no action filter: each object in the list counts as a
// close. Rows are copied because the mirror is shared and read-only.
std::vector<Json> hub_mirror_rows(const Json& mirror) {
  std::vector<Json> rows;
  const Json* list = base::json_find(mirror, "recent_closures");
  if (!list || !list->is_array()) return rows;
  for (const auto& row : *list) {
    if (row.is_object()) rows.push_back(row);
  }
  return rows;
}

// The mirror's closing rows, derived once per mirror value: the mirror's
// reader hands out the very same shared value while the file keeps its
// identity, so the rows are keyed on that value (held here, so its address
// is never another's). One kept mirror per path, at most kMaxMirrors.
class HubMirrorMemo {
 public:
  static constexpr std::size_t kMaxMirrors = 4;

  std::shared_ptr<const std::vector<Json>> closures(const fs::path& state_file) {
    std::shared_ptr<const Json> mirror = core::load_agent_state_mirror_shared(state_file);
    // A new empty vector each time, so a tracker holding an earlier one sees a different pointer
    // and ingests again.
    if (!mirror) return std::make_shared<const std::vector<Json>>();
    const std::string key = state_file.string();
    {
      std::lock_guard lk(mu_);
      // Compares the mirror's pointer, not its contents, which makes a hit cheap however large the
      // mirror is.
      for (const Entry& e : entries_)
        if (e.path == key && e.mirror == mirror) return e.rows;
    }
    auto rows = std::make_shared<const std::vector<Json>>(hub_mirror_rows(*mirror));
    std::lock_guard lk(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.path == key; });
    // The mirror is moved only now, after the rows have been derived from it.
    entries_.push_back(Entry{key, std::move(mirror), rows});
    while (entries_.size() > kMaxMirrors) entries_.pop_front();
    return rows;
  }

 private:
  struct Entry {
    std::string path;
    std::shared_ptr<const Json> mirror;
    std::shared_ptr<const std::vector<Json>> rows;
  };
  std::mutex mu_;
  std::deque<Entry> entries_;
};

std::shared_ptr<const std::vector<Json>> hub_mirror_closures(const fs::path& root) {
  static HubMirrorMemo memo;
  return memo.closures(root / "data" / "bridge" / "state" / "agent_state.json");
}

// An instance with no health entry counts as 50, so an unknown voice still weighs in a divergence.
double hub_health_score(const HealthMap& healths, const std::string& id) {
  auto it = healths.find(id);
  return it == healths.end() ? 50.0 : it->second.score;
}

}  // namespace

Json ConsensusResult::to_json() const {
  return Json{{"consensus", consensus},
              {"aligned_instances", aligned_instances},
              {"divergent_instances", divergent_instances},
              {"net_bias", net_bias},
              {"confidence_adjustment", confidence_adjustment},
              {"volume_adjustment", volume_adjustment},
              {"cooldown_adjustment_sec", cooldown_adjustment_sec}};
}

namespace {

// The hub's closures, shared: a kept ledger's rows are handed out without a copy.
std::shared_ptr<const std::vector<Json>> hub_closures(const fs::path& project_root) {
  std::vector<fs::path> ledgers = {project_root / "logs" / "trading_ledger.ndjson"};
  if (project_root.filename() != "logs") ledgers.push_back(project_root.parent_path() / "logs" / "trading_ledger.ndjson");
  for (const auto& ledger : ledgers) {
    auto closes = hub_ledger_memo().closures(ledger);
    // The first ledger with at least one close wins and sources are not merged; a ledger without
    // closes falls through just like a missing one.
    if (!closes->empty()) return closes;
  }
  return hub_mirror_closures(project_root);
}

}  // namespace

// Copies the shared rows, so a caller may change the result without touching what the memo serves
// to others.
std::vector<Json> load_hub_closures(const fs::path& project_root) { return *hub_closures(project_root); }

// The strategy id matters only when the tracker is created; a later call with another one gets the
// existing tracker unchanged.
InstancePerformanceTracker& StrategyIntelligenceHub::get_or_create_tracker(const std::string& instance_id,
                                                                          const std::string& strategy_id) {
  std::lock_guard lock(mu_);
  auto& slot = trackers_[instance_id];
  if (!slot) slot = std::make_unique<InstancePerformanceTracker>(instance_id, strategy_id);
  Ingested& ingested = ingested_[instance_id];
  // Nothing resets this flag, so from here on refresh_all feeds this tracker on every pass. The
  // kept rows are let go because they are no longer compared.
  ingested.handed_out = true;
  ingested.rows.reset();
  return *slot;
}

HealthMap StrategyIntelligenceHub::refresh_all(const fs::path& project_root, const std::vector<Json>& active_instances) {
  // Files are read before the hub's lock is taken, so other hub calls do not wait for disk work.
  const std::shared_ptr<const std::vector<Json>> kept = hub_closures(project_root);
  const std::vector<Json>& closures = *kept;
  std::lock_guard lock(mu_);
  HealthMap healths;
  for (const auto& entry : active_instances) {
    // Throwing here abandons the healths gathered so far, but trackers of earlier entries keep
    // what they ingested.
    if (!entry.is_object()) throw std::invalid_argument("an active instance entry is not a map: " + base::dump_line(entry));
    const Json* id_value = base::json_find(entry, "instance_id");
    const std::string instance_id = id_value ? base::trim(base::json_text(*id_value)) : std::string();
    if (instance_id.empty()) continue;
    const Json* strategy_value = base::json_find(entry, "strategy_id");
    const std::string strategy_id = strategy_value ? base::trim(base::json_text(*strategy_value)) : std::string();
    auto& slot = trackers_[instance_id];
    if (!slot) slot = std::make_unique<InstancePerformanceTracker>(instance_id, strategy_id);
    Ingested& ingested = ingested_[instance_id];
    // For a new tracker the kept pointer is null, so the first refresh ingests; a second one over
    // an unchanged ledger gets the same pointer and skips.
    if (ingested.handed_out || ingested.rows != kept) {
      slot->ingest_recent_closures(closures);
      if (!ingested.handed_out) ingested.rows = kept;
    }
    // Computed even when the ingest was skipped, so a listed instance with an id has its health in
    // the result.
    healths[instance_id] = slot->compute_health();
  }
  return healths;
}

// Copies the figures out under the lock, so the views can be used while later refreshes change the
// trackers.
std::vector<EdgeTrackerView> StrategyIntelligenceHub::edge_tracker_views() {
  std::lock_guard lock(mu_);
  std::vector<EdgeTrackerView> views;
  views.reserve(trackers_.size());
  for (const auto& [id, tracker] : trackers_) {
    EdgeTrackerView view;
    view.strategy_id = tracker->strategy_id();
    for (const auto& [label, fit] : tracker->regime_fitness())
      view.regime_fitness[label] = Json{{"win_rate", fit.win_rate}, {"total", fit.total}};
    view.win_rate = tracker->win_rate();
    view.trade_count = tracker->trade_count();
    views.push_back(std::move(view));
  }
  return views;
}

std::size_t StrategyIntelligenceHub::tracker_count() {
  std::lock_guard lock(mu_);
  return trackers_.size();
}

StrategyIntelligenceHub& get_intelligence_hub() {
  static StrategyIntelligenceHub hub;
  return hub;
}

// Squaring favours healthy instances: scores 80 and 40 weigh 6400 and 1600, so 0.1 lots split into
// 0.08 and 0.02. After clamping the sum may differ from the total: with 1.0 lots and a 0.2 cap
// both get 0.2.
std::map<std::string, double> allocate_risk_budget(const HealthMap& health_scores, double total_budget_lots,
                                                   double min_lot, double max_lot_per_instance) {
  std::map<std::string, double> budgets;
  if (health_scores.empty()) return budgets;
  double total_weight = 0.0;
  // The floor of 1 keeps the total weight above zero for the division below.
  for (const auto& [id, h] : health_scores) total_weight += std::pow(std::max(1.0, h.score), 2);
  for (const auto& [id, h] : health_scores) {
    const double share = std::pow(std::max(1.0, h.score), 2) / total_weight;
    // std::clamp requires min_lot not to exceed max_lot_per_instance.
    budgets[id] = base::round_half_even(std::clamp(share * total_budget_lots, min_lot, max_lot_per_instance), 2);
  }
  return budgets;
}

// The regime argument is not read; regime enters through the fitness stored in the health. Score
// 80 with fitness 0.5 gives 0.4, score 60 with fitness 0.1 is lifted to 0.2 and gives 0.12, so the
// weights are 0.7692 and 0.2308.
std::map<std::string, double> compute_voting_weights(const HealthMap& health_scores, std::string_view) {
  std::map<std::string, double> weights;
  if (health_scores.empty()) return weights;
  double sum = 0.0;
  for (const auto& [id, h] : health_scores) {
    const double raw = h.suggested_action == "shadow_only"
                           ? 0.0
                           : std::max(0.0, h.score * std::max(0.2, h.current_regime_fitness) / 100.0);
    weights[id] = raw;
    sum += raw;
  }
  // The equal split also applies when every instance is shadow_only. Rounding can leave the sum
  // slightly off 1, as with three weights of 0.3333.
  for (auto& [id, w] : weights)
    w = sum <= 0.0 ? 1.0 / static_cast<double>(weights.size()) : base::round_half_even(w / sum, 4);
  return weights;
}

ConsensusResult evaluate_cross_strategy_correlation(const std::vector<Json>& strategy_signals,
                                                    const HealthMap& health_scores) {
  struct Actionable {
    std::string instance_id;
    Side side;
    std::string raw_side;
  };
  std::vector<Actionable> actionable;
  for (const auto& signal : strategy_signals) {
    // The words as given, in any case and untrimmed; a blank action holds.
    const std::string action_text = base::json_text_or(signal, "action");
    const std::optional<Side> side = side_from_text(base::json_text_or(signal, "side"));
    if (action_text.empty() || action_from_text(action_text) == Action::hold || !side || !is_entry_side(*side)) continue;
    const Json* id = base::json_find(signal, "_instance_id");
    const Json* raw = base::json_find(signal, "side");
    actionable.push_back({id ? base::json_text(*id) : std::string(), *side, raw ? base::json_text(*raw) : ""});
  }

  ConsensusResult result;
  // One signal keeps the default adjustments and reports its side as the signal spelled it; no
  // signal at all gives the same consensus text with a bias of NONE.
  if (actionable.size() < 2) {
    for (const auto& a : actionable) result.aligned_instances.push_back(a.instance_id);
    result.net_bias = actionable.empty() ? std::string(to_text(Side::none)) : actionable.front().raw_side;
    return result;
  }

  std::vector<std::string> buys, sells;
  double buy_sum = 0.0, sell_sum = 0.0;
  for (const auto& a : actionable) {
    if (a.side == Side::buy) {
      buys.push_back(a.instance_id);
      buy_sum += hub_health_score(health_scores, a.instance_id);
    } else {
      sells.push_back(a.instance_id);
      sell_sum += hub_health_score(health_scores, a.instance_id);
    }
  }
  if (sells.empty() || buys.empty()) {
    const bool buy = sells.empty();
    const auto& side_ids = buy ? buys : sells;
    result.consensus = buy ? "ALIGNED_BUY" : "ALIGNED_SELL";
    result.aligned_instances = side_ids;
    result.net_bias = to_text(buy ? Side::buy : Side::sell);
    // Two agreeing instances give 1.10; three or more reach the 1.15 cap.
    result.volume_adjustment = std::min(1.15, 1.0 + 0.05 * static_cast<double>(side_ids.size()));
    result.cooldown_adjustment_sec = -30;
    return result;
  }
  result.consensus = "DIVERGENT";
  for (const auto& a : actionable) result.divergent_instances.push_back(a.instance_id);
  // A tie goes to sell.
  const bool buy_wins = buy_sum > sell_sum;
  result.net_bias = to_text(buy_wins ? Side::buy : Side::sell);
  // Losing health over winning health: buys of 80 against sells of 40 give 0.5, hence confidence
  // 0.8, volume 0.7 and 60 extra seconds. The floor of 1 avoids dividing by zero.
  const double ratio = (buy_wins ? sell_sum : buy_sum) / std::max(1.0, buy_wins ? buy_sum : sell_sum);
  // Winners appear in both lists, since the divergent list holds every actionable instance.
  result.aligned_instances = buy_wins ? buys : sells;
  result.confidence_adjustment = std::max(0.6, 1.0 - 0.4 * ratio);
  result.volume_adjustment = std::max(0.4, 1.0 - 0.6 * ratio);
  result.cooldown_adjustment_sec = static_cast<long long>(120.0 * ratio);
  return result;
}

}  // namespace pelmora::risk
