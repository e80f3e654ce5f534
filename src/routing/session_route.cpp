/*
 * Turns the session scheduler's configuration and the current market context into one route
 * record: which candidate strategies the session admits and what the cycle may do. The builder
 * settles the session bucket and its policy, lays out the record with its starting values, then
 * leaves through one of three branches: blocked route family, disabled scheduler, hard gate.
 * Matching goes through a policy object parsed once and asked for each candidate; the public
 * matcher builds the same object for a single question. Nothing is kept between calls, and missing
 * or wrongly typed JSON reads as an empty map or a stated fallback.
 */
#include "routing/session_route.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/json_build.hpp"
#include "base/text.hpp"
#include "market/regime_vocabulary.hpp"
#include "routing/decision_policy.hpp"
#include "strategy/strategy_contracts.hpp"

namespace pelmora::routing {

namespace {

// The fixed reason texts of the two modes that are not the hard gate.
constexpr const char* kSessionHardBlockText = "当前路由为 blocked：禁止新开仓，仅允许减仓或退出";
// Only the start of the text: the builder adds the bucket in full-width brackets, so for LONDON
// the reason ends in （LONDON）.
constexpr const char* kSessionSoftWeightPrefix = "会话硬约束未启用，交易时段仅作为评分参考";

// The result refers either to the argument itself or to one static empty map, so for a map it
// lives no longer than the argument does.
const Json& session_obj(const Json& v) {
  static const Json kEmpty = Json::object();
  return v.is_object() ? v : kEmpty;
}

const Json* session_field(const Json& obj, const char* key) {
  return obj.is_object() ? base::json_find(obj, key) : nullptr;
}

// A missing key and a value of another type both end at the static empty map. The temporary passed
// for the missing case is null, not a map, so no reference to it gets out.
const Json& session_map(const Json& obj, const char* key) {
  const Json* v = session_field(obj, key);
  return v ? session_obj(*v) : session_obj(Json());
}

bool session_flag(const Json& obj, const char* key, bool fallback) {
  const Json* v = session_field(obj, key);
  return v ? _coerce_bool(*v, fallback) : fallback;
}

// Trimmed, upper-cased, blank items skipped, sorted, each once.
std::set<std::string> session_set(const Json* values) {
  std::set<std::string> out;
  // Anything but an array, a single string included, gives an empty set. For the allow-list that
  // means no restriction, not a ban on every session.
  if (!values || !values->is_array()) return out;
  for (const Json& v : *values) {
    if (v.is_null()) continue;
    std::string s = base::to_upper(base::trim(base::json_text(v)));
    if (!s.empty()) out.insert(std::move(s));
  }
  return out;
}

// Maps of this file are built key by key into room made for all their keys
// (a nested initialiser list copies every value twice).
Json session_record(std::size_t keys) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(keys);
  return out;
}

// Callers choose the entry, addition and reduction flags; the exit flag is fixed to true, so each
// verdict built here leaves exits open.
Json session_decision(bool allow_entry, bool allow_add, bool reduce_only, const char* code, std::string text) {
  Json out = session_record(6);
  base::json_append_new_member(out, "allow_entry", Json(allow_entry));
  base::json_append_new_member(out, "allow_exit", Json(true));
  base::json_append_new_member(out, "allow_add_position", Json(allow_add));
  base::json_append_new_member(out, "reduce_only", Json(reduce_only));
  base::json_append_new_member(out, "reason_code", Json(code));
  base::json_append_new_member(out, "reason_text", Json(std::move(text)));
  return out;
}

}  // namespace

namespace {

// A session policy read once for matching strategies against it: the
// allowed ids (canonical) and groups (trimmed, lower case), and the bucket.
struct SessionPolicyMatch {
  std::set<std::string> ids, groups;
  std::string bucket;  // trimmed, upper case

  SessionPolicyMatch(std::string_view session_bucket, const Json& session_policy)
      : bucket(base::to_upper(base::trim(session_bucket))) {
    const Json& policy = session_obj(session_policy);
    if (const Json* v = session_field(policy, "allowed_strategy_ids"); v && v->is_array())
      for (const Json& item : *v) {
        if (item.is_null() || base::trim(base::json_text(item)).empty()) continue;
        ids.insert(strategy::canonical_strategy_id(base::json_text(item)));
      }
    if (const Json* v = session_field(policy, "allowed_strategy_groups"); v && v->is_array())
      for (const Json& item : *v) {
        if (item.is_null()) continue;
        std::string g = base::to_lower(base::trim(base::json_text(item)));
        if (!g.empty()) groups.insert(std::move(g));
      }
  }

  // Three tests, and the first to succeed decides: the id, the style group, the sessions of the
  // strategy's contract. The id and group lists only widen the result: a strategy that neither
  // list names can still qualify through its sessions.
  bool matches(std::string_view strategy_id) const {
    const std::string canonical = strategy::canonical_strategy_id(strategy_id);
    const strategy::StrategyRuntimeContract& contract = strategy::runtime_contract_of(canonical);
    std::string style = base::to_lower(base::trim(contract.strategy_style));
    if (style.empty()) style = base::to_lower(base::trim(strategy::strategy_style(canonical)));
    if (style.empty()) style = "hybrid";

    if (ids.count(canonical)) return true;
    if (!groups.empty()) {
      if (groups.count(style)) return true;
      // With the groups {"momentum"} a strategy of style "trend" passes here although its own
      // style is not in the set; one of style "hybrid" goes on to the session test.
      if ((groups.count("breakout") || groups.count("momentum")) && style == "trend") return true;
      if (groups.count("composite") && canonical == "composite") return true;
    }
    std::vector<std::string> sessions;
    for (const std::string& s : contract.applicable_sessions) {
      // Blanks are skipped before normalising, so a contract that lists nothing but blanks counts
      // as one without a session limit and matches in every bucket.
      if (base::trim(s).empty()) continue;
      sessions.push_back(market::normalize_session_bucket(s));
    }
    if (sessions.empty()) return true;
    return std::find(sessions.begin(), sessions.end(), "ALL") != sessions.end() ||
           std::find(sessions.begin(), sessions.end(), bucket) != sessions.end();
  }
};

}  // namespace

bool _strategy_matches_session_policy(std::string_view strategy_id, std::string_view session_bucket,
                                      const Json& session_policy) {
  return SessionPolicyMatch(session_bucket, session_policy).matches(strategy_id);
}

Json _build_session_scheduler_route(const Json& policy, const Json& market_context, const StrategyIds& candidate_ids,
                                    const StrategyIds& compatible_candidates) {
  const Json* stored = session_field(policy, "session_scheduler");
  // Three cases: without the key the configuration is an empty map, so the enabled flag below
  // reads false; a map is used as stored; any other type is replaced by the default scheduler
  // policy.
  const Json& config =
      !stored ? session_obj(Json()) : (stored->is_object() ? *stored : default_session_scheduler_policy_view());

  std::string bucket = base::json_upper_or(market_context, "session_bucket");
  if (bucket.empty()) bucket = "NORMAL";
  std::string profile = base::json_upper_or(market_context, "session_mode");
  if (profile.empty()) profile = "NORMAL";

  const Json& defaults = session_map(default_session_scheduler_policy_view(), "policies");
  const Json* base_policy = session_field(defaults, bucket.c_str());
  // LONDON stands in for a bucket the defaults do not know. The pointer is dereferenced below
  // without another check when nothing usable is configured, so the default policies must keep
  // their LONDON entry.
  if (!base_policy) base_policy = session_field(defaults, "LONDON");
  const Json* configured = session_field(session_map(config, "policies"), bucket.c_str());
  // A configured policy replaces the built-in one whole. Keys it lacks are not filled in from the
  // default; they take the fallbacks given where each flag is read.
  const Json& current = configured && configured->is_object() ? *configured : *base_policy;

  const std::set<std::string> allowed = session_set(session_field(config, "allowed_sessions"));
  const std::set<std::string> blocked = session_set(session_field(config, "blocked_sessions"));

  auto texts = [](const std::set<std::string>& items) {
    Json out = Json::array();
    for (const std::string& item : items) out.push_back(item);
    return out;
  };
  // The keys are laid down once, in the record's order, and the branches below only overwrite
  // values. The mode set here is the one for a blocked route family; both other branches replace
  // it.
  Json route = session_record(11);
  base::json_append_new_member(route, "enabled", Json(true));
  base::json_append_new_member(route, "mode", Json("hard_block"));
  base::json_append_new_member(route, "current_session", Json(bucket));
  base::json_append_new_member(route, "current_session_profile", Json(profile));
  base::json_append_new_member(route, "user_allowed_sessions", texts(allowed));
  base::json_append_new_member(route, "user_blocked_sessions", texts(blocked));
  base::json_append_new_member(route, "current_policy", current);
  base::json_append_new_member(route, "qualified_strategy_ids", Json::array());
  base::json_append_new_member(route, "blocked_strategy_ids", Json::array());
  base::json_append_new_member(route, "candidate_strategy_ids", Json::array());
  base::json_append_new_member(route, "decision", Json::object());

  const std::string family = base::to_lower(base::json_upper_or(market_context, "route_family"));
  // Tested before the enabled flag is read, so a blocked family stops entries even with the
  // scheduler switched off. No candidate is matched: all are listed as blocked, and the qualified
  // and candidate lists stay empty.
  if (family == "blocked") {
    route["blocked_strategy_ids"] = Json(candidate_ids);
    route["decision"] = session_decision(false, false, true, "ROUTE_BLOCKED", kSessionHardBlockText);
    return route;
  }

  StrategyIds qualified, refused;
  const SessionPolicyMatch session_match(bucket, current);  // the policy read once for every candidate
  for (const std::string& id : candidate_ids) (session_match.matches(id) ? qualified : refused).push_back(id);
  StrategyIds session_candidates;
  // Keeps the order of the compatible list. An id found there but not among the candidates is
  // dropped, since the qualified list is drawn from the candidates.
  for (const std::string& id : compatible_candidates)
    if (std::find(qualified.begin(), qualified.end(), id) != qualified.end()) session_candidates.push_back(id);
  route["qualified_strategy_ids"] = Json(qualified);
  route["blocked_strategy_ids"] = Json(refused);

  if (!session_flag(config, "enabled", false)) {
    route["enabled"] = false;
    route["mode"] = "soft_weight";
    // In soft mode an empty intersection gives way to the whole compatible list, so the session
    // can narrow the choice but not empty it. The hard gate below lets the list stay empty.
    route["candidate_strategy_ids"] = Json(session_candidates.empty() ? compatible_candidates : session_candidates);
    const Json* dwd = session_field(config, "default_when_disabled");
    // Entries stay open here unless the map for the disabled state turns them off explicitly.
    const bool allow = dwd && dwd->is_object() ? session_flag(*dwd, "allow_new_entry", true) : true;
    route["decision"] = session_decision(allow, true, false, "SESSION_SOFT_WEIGHT",
                                         std::string(kSessionSoftWeightPrefix) + "（" + bucket + "）");
    return route;
  }

  route["mode"] = "hard_gate";
  route["candidate_strategy_ids"] = Json(session_candidates);
  // The block-list is tested first, so a bucket on both lists is reported as SESSION_BLOCKED. An
  // empty allow-list refuses nothing.
  const bool in_blocked = blocked.count(bucket) > 0;
  const bool not_allowed = !allowed.empty() && !allowed.count(bucket);
  const bool policy_denied = !session_flag(current, "enabled", true) || !session_flag(current, "allow_new_entry", true);
  const bool refuse = in_blocked || not_allowed || policy_denied;
  // Additions follow the session's policy alone, so a refused entry can still come with additions
  // allowed. Reduce-only needs a refusal as well as the policy's consent.
  const bool allow_add = session_flag(current, "allow_add_position", true);
  const bool reduce_only = refuse && session_flag(current, "allow_reduce_only", true);
  const std::string prefix = "Session " + bucket + ": ";
  if (in_blocked)
    route["decision"] =
        session_decision(false, allow_add, reduce_only, "SESSION_BLOCKED", prefix + "observe only, entry blocked");
  else if (not_allowed)
    route["decision"] =
        session_decision(false, allow_add, reduce_only, "SESSION_NOT_ALLOWED", prefix + "trend blocked, observe only");
  else if (policy_denied)
    route["decision"] = session_decision(false, allow_add, reduce_only, "SESSION_POLICY_DENIED",
                                         prefix + "full block on new entries");
  else
    route["decision"] = session_decision(true, allow_add, false, "ENTRY_ALLOWED", prefix + "entry allowed");
  return route;
}

}  // namespace pelmora::routing
