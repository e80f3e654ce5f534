/*
 * Keeps trading hypotheses as records in one JSON registry and moves their status as evidence from
 * the learning store comes in. Each operation loads the whole registry, changes records in memory,
 * writes the file back and mirrors the changed records as Markdown notes. The registry is the
 * source of truth: notes are written from it and not read back here. Creation comes first,
 * validation fills in evidence and decides the status, and promotion accepts only a record that
 * validation has passed.
 */
#include "learning/hypothesis_registry.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "learning/brain_rows.hpp"
#include "learning/knowledge_notes.hpp"

namespace pelmora::learning {

namespace fs = std::filesystem;

namespace {

// Asking for the path also tries to create the folder, so even a plain load can leave an empty
// hypotheses folder behind.
fs::path registry_path() { return ensure_knowledge_subdir("hypotheses") / "_registry.json"; }

// An empty text passes, which lets a hypothesis go without a strategy; callers that need a name
// test for emptiness themselves.
bool hypothesis_plain_id(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
  });
}

Json hypothesis_default_criteria() { return Json{{"min_win_rate", 0.45}, {"min_trades", 10}}; }

// The fallback covers both a key that is not found and a value that does not convert to a number.
double hypothesis_number(const Json& obj, std::string_view key, double fallback) {
  const Json* v = base::json_find_set(obj, key);
  if (!v) return fallback;
  return base::json_to_number(*v, false).value_or(fallback);
}

bool save_registry(const Json& registry) {
  return base::atomic_write_text(registry_path(), base::dump_pretty(registry, 2) + "\n");
}

void write_hypothesis_note(const Json& h) {
  try {
    const std::string id = base::json_text_or(h, "id");
    // The id becomes the file name, and a registry edited by hand could hold anything, so it is
    // checked again here.
    if (id.empty() || !hypothesis_plain_id(id)) return;
    const Json evidence = h.value("evidence", Json::object());
    const Json criteria = h.value("acceptance_criteria", hypothesis_default_criteria());
    const std::string strategy = base::json_text_or(h, "strategy_id");
    const std::string status = base::json_text_or(h, "status", "pending");
    const double wr = hypothesis_number(evidence, "win_rate", 0.0);
    std::string t = "---\nid: " + id + "\nclaim: " + base::json_text_or(h, "claim") + "\nstrategy: " + strategy +
                    "\nregime: " + base::json_text_or(h, "regime") + "\nstatus: " + status + "\nwin_rate: " +
                    note_plain(evidence.value("win_rate", Json(0))) + "\ntrades: " +
                    note_plain(evidence.value("n", Json(0))) + "\ncreated: " + base::json_text_or(h, "created_at") +
                    "\nvalidated: " + base::json_text_or(h, "validated_at") + "\ntags: [hypothesis, " + status + ", " +
                    (strategy.empty() ? std::string("general") : strategy) + "]\n---\n\n";
    t += "# " + base::json_text_or(h, "claim") + "\n\n## Status: " + status + "\n";
    t += "\n## Evidence\n- Win rate: " + base::format_fixed(wr * 100.0, 1) + "% (n=" +
         note_plain(evidence.value("n", Json(0))) + ")\n- Avg PnL: $" +
         base::format_fixed(hypothesis_number(evidence, "avg_pnl", 0.0), 2) + "\n";
    t += "\n## Acceptance Criteria\n- Min win rate: " +
         base::format_fixed(hypothesis_number(criteria, "min_win_rate", 0.45) * 100.0, 0) + "%\n- Min trades: " +
         note_plain(criteria.value("min_trades", Json(10))) + "\n";
    t += "\n## Related\n- [[strategies/" + strategy + "]] (if promoted)\n- Back to [[INDEX]]\n";
    write_note(ensure_knowledge_subdir("hypotheses"), id + ".md", t);
  } catch (const std::exception&) {
    // The note mirrors the registry; a failed note leaves the record intact.
  }
}

}  // namespace

Json load_hypothesis_registry() {
  base::BoundedJson read = base::read_bounded_json(registry_path());
  if (read.value && read.value->is_object()) {
    const Json* map = base::json_find(*read.value, "hypotheses");
    if (map && map->is_object()) return *read.value;
  }
  return Json{{"hypotheses", Json::object()}};
}

Json create_hypothesis(std::string_view claim, std::string_view strategy_id, std::string_view regime,
                       const Json& acceptance_criteria) {
  // Checked before anything is stored, because the strategy id becomes part of the record id and
  // so of the note's file name.
  if (!hypothesis_plain_id(strategy_id)) throw std::invalid_argument("invalid strategy id: " + std::string(strategy_id));
  // Without a strategy the id ends in "general", as in hyp_1700000000_general.
  const std::string id = "hyp_" + std::to_string(base::now_epoch_s()) + "_" +
                         (strategy_id.empty() ? std::string("general") : std::string(strategy_id));
  Json h = Json::object();
  h["id"] = id;
  h["claim"] = std::string(claim);
  h["strategy_id"] = std::string(strategy_id);
  h["regime"] = std::string(regime);
  h["status"] = "pending";
  // Criteria that are not an object, including the null default argument, are replaced as a whole;
  // an object with only one of the two keys is kept, and the missing limit is filled in when it is
  // read.
  h["acceptance_criteria"] = acceptance_criteria.is_object() ? acceptance_criteria : hypothesis_default_criteria();
  h["evidence"] = Json::object();
  h["created_at"] = brain_stamp_now();
  h["validated_at"] = "";
  h["promoted_at"] = "";
  Json registry = load_hypothesis_registry();
  registry["hypotheses"][id] = h;
  save_registry(registry);
  write_hypothesis_note(h);
  return h;
}

Json validate_all(core::LearningStore& store, bool store_available) {
  Json results = Json::array();
  if (!store_available) return results;
  Json registry = load_hypothesis_registry();
  // The loop holds references into the registry, so changes to a record land in the copy that is
  // saved once after the loop.
  for (auto& [id, h] : registry["hypotheses"].items()) {
    if (!h.is_object()) continue;
    const std::string status = base::json_text_or(h, "status", "pending");
    const std::string strategy = base::json_text_or(h, "strategy_id");
    // Promoted and falsified are final here: such records keep their last evidence and are left
    // out of the results. A validated one is tested again on every run.
    if (status == "promoted" || status == "falsified" || strategy.empty()) continue;
    Json conditions{{"strategy_id", strategy}};
    // Without a regime the win rate covers the strategy's trades in all regimes.
    if (const std::string regime = base::json_text_or(h, "regime"); !regime.empty()) conditions["regime"] = regime;
    const Json stats = store.query_win_rate(conditions);
    const Json evidence{{"n", stats.value("n", Json(0))},
                        {"win_rate", stats.value("win_rate", Json(0.0))},
                        {"avg_pnl", stats.value("avg_pnl", Json(0.0))}};
    h["evidence"] = evidence;
    const Json criteria = h.value("acceptance_criteria", hypothesis_default_criteria());
    const double n = hypothesis_number(evidence, "n", 0.0);
    // Both limits are inclusive. With the defaults, 10 trades at 0.45 pass, 10 trades at 0.44
    // falsify even a validated record, and 9 trades change only the evidence.
    if (n >= hypothesis_number(criteria, "min_trades", 10.0)) {
      if (hypothesis_number(evidence, "win_rate", 0.0) >= hypothesis_number(criteria, "min_win_rate", 0.45)) {
        if (status == "pending") h["status"] = "validated";
        // Stamped on each passing run, so it tells when the criteria last held, not when they
        // first did.
        h["validated_at"] = brain_stamp_now();
      } else {
        h["status"] = "falsified";
      }
    }
    write_hypothesis_note(h);
    results.push_back(Json{{"id", id}, {"status", h["status"]}, {"evidence", evidence}});
  }
  save_registry(registry);
  return results;
}

bool promote_hypothesis(std::string_view hid) {
  Json registry = load_hypothesis_registry();
  Json& map = registry["hypotheses"];
  const std::string id(hid);
  // The lookup with contains comes first because indexing a missing key would insert it into the
  // map.
  if (!map.contains(id) || !map[id].is_object() || base::json_text_or(map[id], "status") != "validated") return false;
  map[id]["status"] = "promoted";
  map[id]["promoted_at"] = brain_stamp_now();
  save_registry(registry);
  write_hypothesis_note(map[id]);
  return true;
}

}  // namespace pelmora::learning
