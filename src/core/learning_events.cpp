#include "core/learning_events.hpp"

#include <filesystem>
#include <stdexcept>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "core/trading_types.hpp"

namespace pelmora::core {

namespace {

constexpr std::uintmax_t kLearningEventMaxBytes = 8'000'000;
constexpr std::size_t kLearningEventKeepLines = 20'000;
constexpr std::size_t kPatternMemoryKeep = 40;

void learning_event_append(std::string_view type, std::string_view decision_id, std::string_view source,
                           const Json& payload) {
  const auto dir = get_data_dir() / "learning" / "events";
  std::filesystem::create_directories(dir);
  const auto path = dir / (std::string(type) + ".jsonl");
  Json line = Json::object();
  line["event_type"] = std::string(type);
  line["decision_id"] = std::string(decision_id);
  line["source"] = std::string(source);
  line["event_time"] = base::fmt_utc_z(base::now());
  line["payload"] = payload;
  if (!base::append_text(path, base::dump_line(line) + "\n"))
    throw std::runtime_error("cannot append to " + path.string());
  base::trim_journal_tail(path, kLearningEventMaxBytes, kLearningEventKeepLines);
}

Json learning_field(const Json& snapshot, const char* key) {
  if (!snapshot.is_object()) return "";
  auto it = snapshot.find(key);
  return it == snapshot.end() || it->is_null() ? Json("") : *it;
}

}  // namespace

void record_execution(std::string_view decision_id, std::string_view source, const Json& payload) {
  learning_event_append("executions", decision_id, source, payload);
}

void record_closure(std::string_view decision_id, std::string_view source, const Json& payload) {
  learning_event_append("closures", decision_id, source, payload);
}

std::pair<std::string, Json> build_closure_fingerprint(const Json& snapshot) {
  // Keys inserted in sorted order, so the dump is the key-sorted form.
  Json fp = Json::object();
  fp["agent_direction"] = learning_field(snapshot, "position_agent_direction");
  fp["entry_style"] = learning_field(snapshot, "position_entry_style");
  fp["regime"] = learning_field(snapshot, "position_regime");
  fp["session"] = learning_field(snapshot, "position_session");
  fp["side"] = learning_field(snapshot, "position_side");
  fp["strategy_id"] = learning_field(snapshot, "position_strategy_id");
  return {base::sha256_hex(base::dump_line(fp, /*ascii=*/true)).substr(0, 16), fp};
}

std::pair<std::string, std::string> classify_failure_success(const Json& snapshot, double pnl, double exit_price,
                                                             std::string_view close_action) {
  if (pnl > 0) {
    double entry = 0.0;
    std::string side;
    if (snapshot.is_object()) {
      if (auto it = snapshot.find("position_entry"); it != snapshot.end() && it->is_number()) entry = it->get<double>();
      if (auto it = snapshot.find("position_side"); it != snapshot.end() && it->is_string())
        side = base::to_upper(base::trim(it->get<std::string>()));
    }
    const std::optional<Side> held = side_from_text(side);
    const bool beyond =
        entry > 0 && ((held == Side::buy && exit_price > entry) || (held == Side::sell && exit_price < entry));
    return {"NONE", beyond ? "TREND_CAPTURE" : "PROFITABLE_EXIT"};
  }
  if (pnl < 0) {
    const std::string action = base::to_upper(base::trim(close_action));
    if (action == "TIME_STOP") return {"TIME_STOP", "NONE"};
    if (action == "SL" || action == "STOP" || action == "STOPLOSS") return {"STOP_LOSS", "NONE"};
    return {"LOSS_EXIT", "NONE"};
  }
  return {"BREAKEVEN", "BREAKEVEN"};
}

Json record_closure_pattern(const Json& snapshot, double pnl, double exit_price, std::string_view close_action) {
  auto [id, fp] = build_closure_fingerprint(snapshot);
  auto [failure, success] = classify_failure_success(snapshot, pnl, exit_price, close_action);
  return Json{{"fingerprint_id", id},       {"fingerprint", fp},
              {"failure_mode", failure},    {"success_mode", success},
              {"pnl", base::round_half_even(pnl, 2)}};
}

void attach_runtime_adaptation(Json& state, const Json& pattern) {
  if (!state.is_object() || !pattern.is_object()) return;
  const std::string id = pattern.value("fingerprint_id", std::string());
  if (id.empty()) return;
  if (!state.contains("pattern_memory") || !state["pattern_memory"].is_object()) state["pattern_memory"] = Json::object();
  Json& memory = state["pattern_memory"];
  memory.erase(id);  // the refreshed entry becomes the newest
  memory[id] = Json{{"last_seen_at", base::now_epoch_s()},
                    {"failure_mode", pattern.value("failure_mode", Json("NONE"))},
                    {"success_mode", pattern.value("success_mode", Json("NONE"))},
                    {"pnl", pattern.value("pnl", Json(0.0))}};
  while (memory.size() > kPatternMemoryKeep) memory.erase(memory.begin());
}

}  // namespace pelmora::core
