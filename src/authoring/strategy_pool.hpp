#pragma once
// Strategy pool evolution: a folder of model-written strategies kept as text
// (`<data>/strategy_pool/evolved_<YYYYmmdd_HHMMSS>.py`). One cycle prunes
// pool strategies whose last three ranking scores were all negative (their
// files move to `strategy_pool/graveyard/`), reads loss patterns from the
// trading ledger, asks the trainer role for a new strategy class and has it
// critique and revise the code up to three times, then saves the result.
//
// The pool's files are written only: nothing in the engine loads, imports or
// runs them. A file name never comes from model text, and every file the
// pool writes or moves lies inside its folder; a strategy id forms a file
// pattern only when it is made of letters, digits, "_" and "-".
//
// Files: the ranking `<data>/offline/strategy_ranking.json` (read only),
// `<logs>/prune_history.json` (replaced atomically, non-ASCII escaped),
// `<logs>/evolution_pipeline.log` (one "[<UTC ISO time>] message" line per
// message, each also printed), `<logs>/trading_ledger.ndjson` (read).
// Model calls go through `call_llm` in the trainer role.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace pelmora::authoring {

struct StrategyPoolPaths {
  std::filesystem::path pool;       // <data>/strategy_pool
  std::filesystem::path graveyard;  // <pool>/graveyard
  std::filesystem::path ranking;    // <data>/offline/strategy_ranking.json
  std::filesystem::path prune_history;
  std::filesystem::path log;
  std::filesystem::path ledger;
  static StrategyPoolPaths from_storage();
};

class StrategyPool {
 public:
  explicit StrategyPool(StrategyPoolPaths paths = StrategyPoolPaths::from_storage());

  // Ids pruned (or, in a dry run, that would be).
  std::vector<std::string> auto_prune_strategies(bool dry_run = false);
  Json load_ranking() const;
  Json extract_ledger_insights() const;
  static std::string build_generation_prompt(const Json& ranking, const Json& insights);
  static std::string build_critique_prompt(const std::string& code, const Json& ranking, const Json& insights);
  // The code of a model reply: the ```python fence, else the first fence, else the reply.
  static std::string extract_code(const std::string& reply);
  std::optional<std::string> generate_strategy(const Json& ranking, const Json& insights = Json());
  // The current code after up to `max_iterations` critiques; absent when rejected.
  std::optional<std::string> critique_and_regenerate(const std::string& code, const Json& ranking,
                                                     const Json& insights = Json(), int max_iterations = 3);
  // {pruned, generated, strategy_file}.
  Json run_evolution_cycle(bool dry_run = false);

  void log(const std::string& message) const;
  const StrategyPoolPaths& paths() const { return paths_; }

 private:
  std::filesystem::path new_pool_file() const;
  StrategyPoolPaths paths_;
};

// `strategy_pool` tool: --prune, --prune-dry-run, --evolve, --auto, --interval S.
int strategy_pool_tool_main(const std::vector<std::string>& args);

}  // namespace pelmora::authoring
