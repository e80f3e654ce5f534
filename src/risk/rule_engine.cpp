#include "risk/rule_engine.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/settings_file.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"
#include "indicators/bar.hpp"

namespace pelmora::risk {

namespace {

constexpr int kRuleReadAttempts = 5;
constexpr double kRuleReadPause = 0.3;  // seconds, after every failed attempt

const Json& rule_entry(const Json& map, std::string_view key) {
  static const Json absent;
  if (!map.is_object()) return absent;
  const auto it = map.find(key);
  return it == map.end() ? absent : *it;
}

bool rule_has(const Json& map, std::string_view key) { return map.is_object() && map.contains(key); }

// A plan's or a rule file's word as the vocabulary's value, only when written
// exactly as the table writes it: these files compare words case-sensitively.
template <class E>
std::optional<E> rule_word(const Json& value, std::optional<E> (*from_text)(std::string_view)) {
  if (!value.is_string()) return std::nullopt;
  const std::string& word = value.get_ref<const std::string&>();
  return written_exactly(from_text(word), word);
}
std::optional<Action> rule_action(const Json& value) { return rule_word(value, &core::action_from_text); }
std::optional<Side> rule_side(const Json& value) { return rule_word(value, &core::side_from_text); }
std::optional<GovernorStatus> rule_governor(const Json& value) {
  return rule_word(value, &core::governor_status_from_text);
}

// The value as a number (numbers, booleans, numeric texts), else a
// RuleValueError naming what was read.
double rule_number(const Json& value, std::string_view what) {
  try {
    return indicators::to_number(value);
  } catch (const std::invalid_argument& e) {
    throw RuleValueError(std::string(what) + ": " + e.what());
  }
}

// A key of a map read as a number, `fallback` when the key is absent (a
// present null does not convert).
double rule_number_or(const Json& map, std::string_view key, double fallback, std::string_view what) {
  if (!rule_has(map, key)) return fallback;
  return rule_number(map.at(std::string(key)), what);
}

long long rule_whole(double x, std::string_view what) {
  if (!std::isfinite(x) || std::fabs(x) >= 9.0e18) throw RuleValueError(std::string(what) + ": not a whole number");
  return static_cast<long long>(std::trunc(x));
}

// The list under `key` of a rule file: absent gives none, anything but a list
// is a damaged file.
const Json& rule_list(const Json& rules, std::string_view key, std::string_view file) {
  static const Json empty = Json::array();
  const Json& v = rule_entry(rules, key);
  if (v.is_null()) return empty;
  if (!v.is_array()) throw RuleFileError(std::string(file) + ": '" + std::string(key) + "' is not a list");
  return v;
}

std::string rule_text(const Json& v) { return v.is_string() ? v.get<std::string>() : base::py_str(v); }

// Whether the value is the text `word` (what comparing it with a Json text
// answers, without making one).
bool rule_is_text(const Json& v, std::string_view word) {
  return v.is_string() && v.get_ref<const std::string&>() == word;
}

// Whether a map holds the key a contract's `required` list names (a name
// that is not text is looked up by its written form).
bool rule_has_required(const Json& map, const Json& key) {
  return key.is_string() ? map.contains(key.get_ref<const std::string&>()) : map.contains(rule_text(key));
}

// How many evidence items a plan carries: a list's length; nothing else counts.
std::size_t evidence_count(const Json& plan) {
  const Json& ev = rule_entry(plan, "evidence");
  return ev.is_array() ? ev.size() : 0;
}

void append_evidence(Json& plan, std::string_view code) {
  Json& ev = plan["evidence"];
  if (!ev.is_array()) ev = Json::array();
  ev.push_back(std::string(code));
}

const Json& required_list(const Json& schema) {
  static const Json empty = Json::array();
  const Json& r = rule_entry(schema, "required");
  return r.is_array() ? r : empty;
}

bool compare_with(std::string_view op, double value, double threshold, bool& known) {
  known = true;
  if (op == "<=") return value <= threshold;
  if (op == ">") return value > threshold;
  if (op == ">=") return value >= threshold;
  if (op == "<") return value < threshold;
  if (op == "==") return value == threshold;
  known = false;
  return false;
}

// Whether every condition of a decision rule's `when` holds; a
// `risk_threshold`, when given, stands for the value of its
// `risk_per_trade_pct_gt`.
bool rule_matches(const Json& when, const Json& plan, const Json& account,
                  std::optional<double> risk_threshold = std::nullopt) {
  if (when.is_null()) return true;  // an absent `when` matches like an empty one
  if (!when.is_object()) throw RuleFileError("risk_governor_rules.json: a rule's 'when' is not a map");
  for (auto it = when.begin(); it != when.end(); ++it) {
    const std::string& key = it.key();
    const Json& want = it.value();
    if (key == "action") {
      if (rule_entry(plan, "action") != want) return false;
    } else if (key == "sl_price_present") {
      const bool present = !rule_entry(plan, "sl_price").is_null();
      if (base::json_truthy(want) != present) return false;
    } else if (key == "confidence_lt") {
      if (!(rule_number_or(plan, "confidence", 0.0, "ai_trade_plan.confidence") <
            rule_number(want, "decision_rules.when.confidence_lt")))
        return false;
    } else if (key == "regime") {
      if (rule_entry(plan, "regime") != want) return false;
    } else if (key == "risk_per_trade_pct_gt") {
      if (!(rule_number_or(plan, "risk_per_trade_pct", 0.0, "ai_trade_plan.risk_per_trade_pct") >
            (risk_threshold ? *risk_threshold : rule_number(want, "decision_rules.when.risk_per_trade_pct_gt"))))
        return false;
    } else if (key == "daily_realized_loss_pct_gt") {
      if (!(rule_number_or(account, "daily_realized_loss_pct", 0.0, "account_metrics.daily_realized_loss_pct") >
            rule_number(want, "decision_rules.when.daily_realized_loss_pct_gt")))
        return false;
    } else if (key == "consecutive_losses_gte") {
      const long long have = rule_whole(
          rule_number_or(account, "consecutive_losses", 0.0, "account_metrics.consecutive_losses"),
          "account_metrics.consecutive_losses");
      const long long limit = rule_whole(rule_number(want, "decision_rules.when.consecutive_losses_gte"),
                                         "decision_rules.when.consecutive_losses_gte");
      if (have < limit) return false;
    }
    // Other keys are not conditions this engine knows; they are ignored.
  }
  return true;
}

}  // namespace

std::optional<GovernorStatus> governor_status_from_text(std::string_view text) {
  return core::governor_status_from_text(base::trim(text));
}

Json RuleFiles::to_json() const {
  return Json{{"data_quality", data_quality},
              {"governor", governor},
              {"orchestration", orchestration},
              {"ai_schema", ai_schema},
              {"signal_schema", signal_schema}};
}

fs::path default_contracts_dir() {
  const fs::path code = core::code_root();
  fs::path own = code / "contracts";
  std::error_code ec;
  if (!core::is_installed_build() && !fs::is_directory(own, ec)) {
    fs::path shipped = code / "resources" / "contracts";
    if (fs::is_directory(shipped, ec)) return shipped;
  }
  return own;
}

namespace {
// The parse of a rule or contract file, shared with the settings memo: the
// engine reads five files on every run, for every instance of every cycle,
// and a file that has not changed since its last good read is not read again.
std::shared_ptr<const Json> read_rule_file_shared(const fs::path& path) {
  std::optional<std::string> last_parse_error;
  for (int attempt = 0; attempt < kRuleReadAttempts; ++attempt) {
    const std::shared_ptr<const base::SettingsFile> file = base::read_settings_file(path);
    if (file->parsed.value) {
      if (!file->parsed.value->is_object()) throw RuleFileError(path.string() + ": not a JSON object");
      return std::shared_ptr<const Json>(file, &*file->parsed.value);
    }
    if (file->parsed.fault == base::JsonFault::missing) throw RuleFileError("rule file not found: " + path.string());
    if (file->parsed.fault == base::JsonFault::unreadable || file->parsed.fault == base::JsonFault::too_large)
      throw RuleFileError("rule file cannot be read: " + path.string());
    std::string_view text = file->bytes;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (!base::trim(text).empty()) {
      // A file caught mid-write reads cut: read it again after the pause.
      // When every attempt fails, the parser's own words are the error the
      // caller gets.
      last_parse_error = file->parsed.error;
      try {
        const Json strict = Json::parse(text.begin(), text.end());
        (void)strict;
      } catch (const Json::parse_error& e) {
        last_parse_error = path.string() + ": " + e.what();
      }
    }
    // A file being rewritten reads blank or cut for a moment: try again.
    base::sleep_for(kRuleReadPause);
  }
  if (last_parse_error) throw RuleFileError(*last_parse_error);
  throw RuleFileError(path.string() + ": empty file after retries");
}
}  // namespace

Json read_rule_file(const fs::path& path) { return *read_rule_file_shared(path); }

namespace {
// The five files the engine governs with, in the order they are read (a
// missing one fails the run at the first).
struct SharedRuleFiles {
  std::shared_ptr<const Json> data_quality, governor, orchestration, ai_schema, signal_schema;
};
SharedRuleFiles load_rules_shared(const fs::path& root, const fs::path& contracts_dir) {
  SharedRuleFiles r;
  r.data_quality = read_rule_file_shared(root / "config" / "data_quality_rules.json");
  r.governor = read_rule_file_shared(root / "config" / "risk_governor_rules.json");
  r.orchestration = read_rule_file_shared(root / "config" / "agent_orchestration_rules.json");
  r.ai_schema = read_rule_file_shared(contracts_dir / "ai_trade_plan.schema.json");
  r.signal_schema = read_rule_file_shared(contracts_dir / "signal.schema.json");
  return r;
}
}  // namespace

RuleFiles load_rules(const fs::path& root) { return load_rules(root, default_contracts_dir()); }

RuleFiles load_rules(const fs::path& root, const fs::path& contracts_dir) {
  const SharedRuleFiles shared = load_rules_shared(root, contracts_dir);
  RuleFiles r;
  r.data_quality = *shared.data_quality;
  r.governor = *shared.governor;
  r.orchestration = *shared.orchestration;
  r.ai_schema = *shared.ai_schema;
  r.signal_schema = *shared.signal_schema;
  return r;
}

namespace {
Json& request_plan(Json& request) {
  if (!request.is_object()) throw std::invalid_argument("engine request is not a map");
  return request["ai_trade_plan"];
}
}  // namespace

RuleContext::RuleContext(Json& request) : RuleContext(request_plan(request), request) {}

RuleContext::RuleContext(Json& plan, const Json& request, bool plan_given_up)
    : payload(request), plan_(&plan), plan_given_up_(plan_given_up) {
  if (!plan_->is_object()) *plan_ = Json::object();
}

Json& RuleContext::plan() {
  if (!plan_->is_object()) *plan_ = Json::object();
  return *plan_;
}

void RuleContext::force_hold() {
  Json& p = plan();
  p["action"] = to_text(Action::hold);
  p["side"] = to_text(Side::none);
}

std::pair<bool, std::string> validate_ai_plan(const Json& plan, const Json& ai_schema) {
  for (const auto& key : required_list(ai_schema)) {
    if (!plan.is_object() || !rule_has_required(plan, key)) return {false, std::string(kMissingRequiredFields)};
  }
  const auto action = rule_action(rule_entry(plan, "action"));
  if (action == Action::open && rule_entry(plan, "sl_price").is_null()) return {false, std::string(kOpenWithoutSl)};
  if (action == Action::hold && rule_side(rule_entry(plan, "side")) != Side::none)
    return {false, std::string(kHoldSideMustBeNone)};
  return {true, ""};
}

void apply_contract_check(RuleContext& ctx, const Json& ai_schema) {
  auto [ok, code] = validate_ai_plan(ctx.plan(), ai_schema);
  if (ok) return;
  ctx.schema_failed = true;
  ctx.force_hold();
  append_evidence(ctx.plan(), code);
}

void apply_data_quality(RuleContext& ctx, const Json& rules) {
  const Json& metrics = rule_entry(ctx.payload, "market_metrics");
  // A metric the snapshot had no value for is written as null: read like an
  // absent one (0), never as a damaged value that stops the instance.
  auto metric_or_zero = [&](const std::string& name) {
    const Json& v = rule_entry(metrics, name);
    return v.is_null() ? 0.0 : rule_number_or(metrics, name, 0.0, "market_metrics." + name);
  };
  std::vector<std::string> failed_modes;
  for (const auto& check : rule_list(rules, "pre_trade_checks", "data_quality_rules.json")) {
    if (!check.is_object()) throw RuleFileError("data_quality_rules.json: a check is not a map");
    const std::string metric = rule_text(rule_entry(check, "metric"));
    const double value = metric_or_zero(metric);

    std::optional<double> threshold;
    const Json& fixed = rule_entry(check, "threshold");
    const Json& expr = rule_entry(check, "threshold_expr");
    if (!fixed.is_null()) {
      threshold = rule_number(fixed, "pre_trade_checks.threshold");
    } else if (base::json_truthy(expr)) {
      // "<metric>" or "<metric> * <factor>".
      const std::string text = rule_text(expr);
      const auto star = text.find('*');
      const std::string name = base::trim(text.substr(0, star));
      double factor = 1.0;
      if (star != std::string::npos)
        factor = rule_number(Json(base::trim(text.substr(star + 1))), "pre_trade_checks.threshold_expr");
      threshold = metric_or_zero(name) * factor;
    }
    if (!threshold) continue;  // a check without a threshold is skipped

    bool known = false;
    const bool passed = compare_with(rule_text(rule_entry(check, "operator")), value, *threshold, known);
    if (passed && known) continue;
    const Json& on_fail = rule_entry(check, "on_fail");
    const std::string mode = on_fail.is_null() ? std::string("HOLD_ONLY") : rule_text(on_fail);
    if (std::find(failed_modes.begin(), failed_modes.end(), mode) == failed_modes.end()) failed_modes.push_back(mode);
  }

  if (failed_modes.empty()) {
    ctx.degrade_actions.reset();
    return;
  }
  std::vector<std::string> allowed;
  const Json& policy = rule_entry(rules, "degrade_policy");
  for (const auto& mode : failed_modes) {
    const Json& actions = rule_entry(policy, mode);
    if (!actions.is_array()) continue;  // a mode the policy lacks allows nothing
    for (const auto& a : actions) {
      std::string name = rule_text(a);
      if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) allowed.push_back(std::move(name));
    }
  }
  ctx.degrade_actions = allowed;
  const bool open_allowed = std::any_of(allowed.begin(), allowed.end(), [](const std::string& name) {
    return written_exactly(action_from_text(name), name) == Action::open;
  });
  if (rule_action(rule_entry(ctx.plan(), "action")) == Action::open && !open_allowed) ctx.force_hold();
}

void apply_orchestration(RuleContext& ctx, const Json& rules) {
  const Json& runtime = rule_entry(ctx.payload, "agent_runtime");
  for (const auto& rule : rule_list(rules, "fallback_rules", "agent_orchestration_rules.json")) {
    if (!rule.is_object()) throw RuleFileError("agent_orchestration_rules.json: a fallback rule is not a map");
    const Json& when = rule_entry(rule, "when");
    if (rule_has(when, "agent_timeout_ms_gt")) {
      const double limit = rule_number(when.at("agent_timeout_ms_gt"), "fallback_rules.when.agent_timeout_ms_gt");
      const double elapsed = rule_number_or(runtime, "agent_timeout_ms", 0.0, "agent_runtime.agent_timeout_ms");
      if (elapsed > limit) ctx.force_hold();
    }
    if (base::json_truthy(rule_entry(when, "schema_validation_failed")) && ctx.schema_failed) ctx.force_hold();
  }

  const Json& outputs = rule_entry(ctx.payload, "agent_outputs");
  if (rule_is_text(rule_entry(rule_entry(outputs, "risk_agent"), "risk_level"), "HIGH")) ctx.force_hold();
  if (rule_entry(rule_entry(outputs, "strategy_agent"), "side_conflict_with_regime") == true) ctx.force_hold();
  if (evidence_count(ctx.plan()) < 2) ctx.force_hold();
}

namespace {

// Whether a decision rule is a clamp that scales the volume to the per-trade
// risk limit.
bool scales_to_risk_limit(const Json& rule) {
  // The clamp's word first: it is a plain comparison, and most rules name none.
  return rule.is_object() &&
         rule_is_text(rule_entry(rule_entry(rule, "clamp"), "volume_lots"), "scale_to_risk_limit") &&
         rule_governor(rule_entry(rule, "result")) == GovernorStatus::clamped;
}

// The threshold a scale-to-limit rule names, when it names one.
const Json* scale_rule_threshold(const Json& rule) {
  const Json& when = rule_entry(rule, "when");
  return when.is_object() ? base::json_find(when, "risk_per_trade_pct_gt") : nullptr;
}

// Scales the plan's volume to the limit when its risk lies above it; a plan
// within the limit keeps its volume (a clamp only ever shrinks a plan).
void scale_plan_to_limit(RuleContext& ctx, double limit) {
  Json& plan = ctx.plan();
  const double risk = rule_number_or(plan, "risk_per_trade_pct", 0.0, "ai_trade_plan.risk_per_trade_pct");
  const double volume = rule_number_or(plan, "volume_lots", 0.0, "ai_trade_plan.volume_lots");
  if (!(risk > 0 && volume > 0)) return;
  const double factor = limit / risk;
  if (factor > 1.0) return;
  plan["volume_lots"] = base::round_half_even(volume * factor, 4);
  ctx.clamp_changes->push_back("volume_lots_scaled:" + base::format_fixed(factor, 4));
}

}  // namespace

void apply_governor(RuleContext& ctx, const Json& rules) {
  ctx.clamp_changes = std::vector<std::string>{};
  const Json& account = rule_entry(ctx.payload, "account_metrics");
  const Json& decision_rules = rule_list(rules, "decision_rules", "risk_governor_rules.json");
  // The limit in force: the lower of the global limit and the thresholds of
  // the scale-to-limit rules, so a file whose two figures disagree is held
  // to the stricter one, and a plan above that limit is scaled to it
  // whatever threshold a rule names.
  double limit = rule_number_or(rule_entry(rules, "global_limits"), "max_risk_per_trade_pct",
                                kDefaultMaxRiskPerTradePct, "global_limits.max_risk_per_trade_pct");
  bool scale_rule_present = false;
  std::vector<char> scales;  // per rule: a scale-to-limit clamp
  scales.reserve(decision_rules.size());
  for (const auto& rule : decision_rules) {
    scales.push_back(scales_to_risk_limit(rule));
    if (!scales.back()) continue;
    scale_rule_present = true;
    if (const Json* threshold = scale_rule_threshold(rule))
      limit = std::min(limit, rule_number(*threshold, "decision_rules.when.risk_per_trade_pct_gt"));
  }
  for (std::size_t i = 0; i < decision_rules.size(); ++i) {
    const Json& rule = decision_rules[i];
    if (!rule.is_object()) throw RuleFileError("risk_governor_rules.json: a decision rule is not a map");
    const bool scaling = scales[i] != 0;
    if (scaling && scale_rule_threshold(rule)) {
      // The rule's threshold read as the limit in force, its other
      // conditions as written.
      if (!rule_matches(rule_entry(rule, "when"), ctx.plan(), account, limit)) continue;
    } else if (!rule_matches(rule_entry(rule, "when"), ctx.plan(), account)) {
      continue;
    }
    const auto result = rule_governor(rule_entry(rule, "result"));
    if (result == GovernorStatus::rejected) {
      ctx.governor_status = GovernorStatus::rejected;
      ctx.reject_reason = rule_entry(rule, "reason");
      return;
    }
    if (result != GovernorStatus::clamped) continue;
    if (scaling) scale_plan_to_limit(ctx, limit);
    ctx.governor_status = GovernorStatus::clamped;
    ctx.reject_reason = rule_entry(rule, "reason");
  }
  // A file without a scale-to-limit rule still holds an opening plan to the
  // limit it shows.
  if (scale_rule_present || rule_action(rule_entry(ctx.plan(), "action")) != Action::open) return;
  const double risk = rule_number_or(ctx.plan(), "risk_per_trade_pct", 0.0, "ai_trade_plan.risk_per_trade_pct");
  if (!(risk > limit)) return;
  scale_plan_to_limit(ctx, limit);
  ctx.governor_status = GovernorStatus::clamped;
  ctx.reject_reason = std::string(kRiskPerTradeAboveLimit);
}

Json build_signal(RuleContext& ctx) {
  Json& plan = ctx.plan();
  // A plan field for the signal: moved out of a plan given up (each field
  // is read once), else copied.
  const bool move = ctx.plan_given_up();
  auto field = [&](std::string_view key) -> Json {
    const auto it = plan.find(key);
    if (it == plan.end()) return Json();
    if (move) return std::move(*it);
    return *it;
  };
  auto or_default = [&](std::string_view key, std::string_view fallback) -> Json {
    Json v = field(key);
    if (v.is_null()) return Json(std::string(fallback));
    return v;
  };
  auto list_or_empty = [&](std::string_view key) -> Json {
    Json v = field(key);
    if (v.is_null()) return Json::array();
    return v;
  };

  // Every key below is distinct: each is appended in place, into room
  // taken once for all of them (the renderer adds its own keys after).
  Json signal = Json::object();
  auto& members = signal.get_ref<Json::object_t&>();
  members.reserve(32);
  auto put = [&members](const char* key, Json value) { members.emplace_back(key, std::move(value)); };
  put("signal_id", field("signal_id"));
  put("timestamp", base::fmt_iso_utc_short(base::now()));
  put("symbol", or_default("symbol", "XAUUSD"));
  put("action", or_default("action", to_text(Action::hold)));
  put("side", or_default("side", to_text(Side::none)));
  put("mode", or_default("regime", "UNCERTAIN"));
  put("governor_status", std::string(to_text(ctx.governor_status)));
  Json trace = Json::object();
  auto& trace_members = trace.get_ref<Json::object_t&>();
  trace_members.reserve(3);
  trace_members.emplace_back("confidence", rule_number_or(plan, "confidence", 0.0, "ai_trade_plan.confidence"));
  trace_members.emplace_back("evidence", list_or_empty("evidence"));
  trace_members.emplace_back("risk_flags", list_or_empty("risk_flags"));
  put("trace", std::move(trace));
  for (const char* key : {"volume_lots", "entry_price", "sl_price", "tp_price"}) {
    Json v = field(key);
    if (!v.is_null()) put(key, std::move(v));
  }
  if (ctx.governor_status == GovernorStatus::rejected) {
    const bool named = ctx.reject_reason && base::json_truthy(*ctx.reject_reason);
    put("reject_reason", named ? *ctx.reject_reason : Json(std::string(kRejectedByGovernor)));
  }
  if (ctx.governor_status == GovernorStatus::clamped) {
    Json changes = Json::array();
    if (ctx.clamp_changes) {
      for (const auto& c : *ctx.clamp_changes) changes.push_back(c);
    }
    put("clamp_changes", std::move(changes));
  }
  return signal;
}

std::pair<bool, std::optional<std::string>> validate_signal(const Json& signal, const Json& signal_schema) {
  for (const auto& key : required_list(signal_schema)) {
    if (!signal.is_object() || !rule_has_required(signal, key))
      return {false, std::string("SIGNAL_MISSING_REQUIRED_FIELDS")};
  }
  return {true, std::nullopt};
}

namespace {
Json govern_context(RuleContext& ctx, const Json& data_quality, const Json& governor, const Json& orchestration,
                    const Json& ai_schema, const Json& signal_schema) {
  apply_contract_check(ctx, ai_schema);
  apply_data_quality(ctx, data_quality);
  apply_orchestration(ctx, orchestration);
  apply_governor(ctx, governor);
  Json signal = build_signal(ctx);
  if (!validate_signal(signal, signal_schema).first) throw SignalContractError();
  return signal;
}

}  // namespace

Json govern_plan(Json& request, const RuleFiles& rules) {
  RuleContext ctx(request);
  return govern_context(ctx, rules.data_quality, rules.governor, rules.orchestration, rules.ai_schema,
                        rules.signal_schema);
}

struct RuleFilesScope::Look {
  fs::path root;
  std::shared_ptr<const Json> data_quality, governor, orchestration, ai_schema, signal_schema;
  std::exception_ptr failure;  // the look failed: every run meets this error
};

namespace {
// The looks of the scopes alive now, the latest last.
struct RuleScopes {
  std::mutex mu;
  std::vector<std::shared_ptr<const RuleFilesScope::Look>> looks;
};
RuleScopes& rule_scopes() {
  static RuleScopes scopes;
  return scopes;
}

std::shared_ptr<const RuleFilesScope::Look> scoped_look(const fs::path& root) {
  RuleScopes& scopes = rule_scopes();
  std::lock_guard lk(scopes.mu);
  for (auto it = scopes.looks.rbegin(); it != scopes.looks.rend(); ++it)
    if ((*it)->root == root) return *it;
  return nullptr;
}
}  // namespace

RuleFilesScope::RuleFilesScope(const fs::path& root) {
  auto look = std::make_shared<Look>();
  look->root = root;
  try {
    SharedRuleFiles files = load_rules_shared(root, default_contracts_dir());
    look->data_quality = std::move(files.data_quality);
    look->governor = std::move(files.governor);
    look->orchestration = std::move(files.orchestration);
    look->ai_schema = std::move(files.ai_schema);
    look->signal_schema = std::move(files.signal_schema);
  } catch (...) {
    look->failure = std::current_exception();
  }
  look_ = std::move(look);
  RuleScopes& scopes = rule_scopes();
  std::lock_guard lk(scopes.mu);
  scopes.looks.push_back(look_);
}

RuleFilesScope::~RuleFilesScope() {
  RuleScopes& scopes = rule_scopes();
  std::lock_guard lk(scopes.mu);
  auto it = std::find(scopes.looks.begin(), scopes.looks.end(), look_);
  if (it != scopes.looks.end()) scopes.looks.erase(it);
}

namespace {
// Governs the plan of the context `make_context()` gives, made once the rule
// files are at hand: with the scope's look for `root`, else with the files
// read now (a failed look or read leaves the request untouched).
template <class MakeContext>
Json run_engine_with(const fs::path& root, MakeContext make_context) {
  if (const auto look = scoped_look(root)) {
    if (look->failure) std::rethrow_exception(look->failure);
    RuleContext ctx = make_context();
    return govern_context(ctx, *look->data_quality, *look->governor, *look->orchestration, *look->ai_schema,
                          *look->signal_schema);
  }
  const SharedRuleFiles r = load_rules_shared(root, default_contracts_dir());
  RuleContext ctx = make_context();
  return govern_context(ctx, *r.data_quality, *r.governor, *r.orchestration, *r.ai_schema, *r.signal_schema);
}
}  // namespace

Json run_engine(Json& request, const fs::path& root) {
  return run_engine_with(root, [&] { return RuleContext(request); });
}

Json run_engine(Json&& plan, const Json& request, const fs::path& root) {
  static const Json kNoRequest = Json::object();
  return run_engine_with(root, [&] { return RuleContext(plan, request.is_object() ? request : kNoRequest, true); });
}

double per_trade_risk_limit(const Json& governor_rules) {
  const Json& limits = rule_entry(governor_rules, "global_limits");
  const Json* v = limits.is_object() ? base::json_find(limits, "max_risk_per_trade_pct") : nullptr;
  const std::optional<double> n = v ? base::json_to_number(*v, false) : std::nullopt;
  double limit = n && std::isfinite(*n) ? *n : kDefaultMaxRiskPerTradePct;
  const Json& rules = rule_entry(governor_rules, "decision_rules");
  if (!rules.is_array()) return limit;
  for (const Json& rule : rules) {
    if (!scales_to_risk_limit(rule)) continue;
    const Json* threshold = scale_rule_threshold(rule);
    const std::optional<double> t = threshold ? base::json_to_number(*threshold, false) : std::nullopt;
    if (t && std::isfinite(*t)) limit = std::min(limit, *t);
  }
  return limit;
}

void set_per_trade_risk_limit(Json& governor_rules, double pct) {
  if (!governor_rules.is_object()) throw RuleFileError("risk_governor_rules.json: the rules are not a map");
  Json& limits = governor_rules["global_limits"];
  if (!limits.is_object()) limits = Json::object();
  limits["max_risk_per_trade_pct"] = pct;

  Json& rules = governor_rules["decision_rules"];
  if (rules.is_null()) rules = Json::array();
  if (!rules.is_array()) throw RuleFileError("risk_governor_rules.json: 'decision_rules' is not a list");
  bool scaling = false;
  for (Json& rule : rules) {
    if (!rule.is_object() || rule_governor(rule_entry(rule, "result")) != GovernorStatus::clamped) continue;
    if (!rule_is_text(rule_entry(rule_entry(rule, "clamp"), "volume_lots"), "scale_to_risk_limit")) continue;
    scaling = true;
    Json& when = rule["when"];
    if (when.is_object() && when.contains("risk_per_trade_pct_gt")) when["risk_per_trade_pct_gt"] = pct;
  }
  if (scaling) return;
  Json clamp = Json::object();
  clamp["id"] = "risk_per_trade_clamp";
  clamp["when"] = Json{{"action", std::string(to_text(Action::open))}, {"risk_per_trade_pct_gt", pct}};
  clamp["result"] = std::string(to_text(GovernorStatus::clamped));
  clamp["reason"] = std::string(kRiskPerTradeAboveLimit);
  clamp["clamp"] = Json{{"volume_lots", "scale_to_risk_limit"}};
  rules.push_back(std::move(clamp));
}

}  // namespace pelmora::risk
