#pragma once
// A tenant's promotion mode ("shadow", "paper", "canary_10pct", "full" in that
// order), the release gates of the step to the next mode, the rollback
// triggers and the automatic rollback, and the paper-trading statistics.
//
// The mode lives in `promotion_mode` of the tenant's runtime state (absent:
// "shadow"), written through core's one locked writer of that file, so keys
// other writers set meanwhile (an operator's `kill_switch`) survive. Gates
// and triggers come from `ops/release_gates.json` under the root (a missing
// or damaged file counts as empty). The events "promotion_change" and
// "auto_rollback" go to `logs/chat_tuning_audit.ndjson` under the root.
//
// An automatic rollback restores the tenant's last known-good configuration
// snapshot through `ConfigSnapshots`; when there is no tag, or the snapshot
// cannot be restored (the stand-in holds none), it sets the tenant's kill
// switch instead, so a tripped trigger always stops the tenant.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::evolution {

inline constexpr const char* kPromotionOrder[] = {"shadow", "paper", "canary_10pct", "full"};

// A gate statistic or trigger metric that is not a number, or a trigger
// without its four keys.
class RolloutInputError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Configuration snapshots of a tenant (risk rules, release gates, runtime
// state) by tag.
class ConfigSnapshots {
 public:
  virtual ~ConfigSnapshots() = default;
  // Saves the tenant's files under a new tag and makes it current; returns
  // {tenant_id, tag, files}. Throws when the snapshot cannot be taken.
  virtual Json create(const std::filesystem::path& root, const std::string& tenant_id, const std::string& reason) = 0;
  // The restore result; throws when the snapshot is unknown or cannot be
  // restored.
  virtual Json restore(const std::filesystem::path& root, const std::string& tenant_id, const std::string& tag) = 0;
};
// Installs the snapshot store (nullptr: the stand-in, which holds none).
void set_config_snapshots(std::shared_ptr<ConfigSnapshots> snapshots);
// A configuration snapshot of the tenant through the installed store; the
// stand-in takes none and answers {tenant_id, tag null, files []}. The
// store's failures reach the caller.
Json create_config_snapshot(const std::filesystem::path& root, const std::string& tenant_id, const std::string& reason);

std::string get_promotion_mode(const std::filesystem::path& root, const std::string& tenant_id);
// The audit record; std::invalid_argument for a mode outside the order
// (nothing written then).
Json set_promotion_mode(const std::filesystem::path& root, const std::string& tenant_id, const std::string& mode);

// Gate records of the step from the tenant's mode to the next; statistics
// absent: the paper statistics.
Json evaluate_promotion_gates(const std::filesystem::path& root, const std::string& tenant_id,
                              const std::optional<Json>& execution_stats = std::nullopt);
Json evaluate_rollback_triggers(const std::filesystem::path& root, const Json& execution_stats,
                                const Json& runtime_state);
Json trigger_auto_rollback(const std::filesystem::path& root, const std::string& tenant_id, const Json& trigger);
Json check_rollout_safety(const std::filesystem::path& root, const std::string& tenant_id, const Json& execution_stats,
                          const Json& runtime_state);

// The paper statistics as numbers; `profit_factor` is +infinity when no
// trade lost.
struct PaperStats {
  long long total_trades = 0;
  double win_rate = 0.0;
  double profit_factor = 0.0;
  double total_pnl = 0.0;
  double max_drawdown_pct = 0.0;
  // The record for files and callers: an unbounded profit factor as 999.0.
  Json to_json() const;
};
PaperStats paper_trading_stats(const std::filesystem::path& storage_root);
Json load_paper_trading_stats(const std::filesystem::path& storage_root, const std::string& tenant_id = "default");

// An unbounded profit factor as stored in files: 999.0 (standard JSON has no
// infinity); finite values unchanged.
double profit_factor_for_file(double pf);
// A copy of `value` for a file: every infinite number as +-999.0, NaN as
// null, everything else unchanged.
Json finite_for_file(const Json& value);

}  // namespace pelmora::evolution
