/*
 * Turns review requests into changes on two records, the review board and the strategy's market
 * row, and answers with small JSON objects. The four decision handlers validate their fields, fill
 * a Decision with the two authoring calls that suit them, and hand it to rv_decide, which runs the
 * shared sequence of load, board action, row transition, save and history sync. Promotion runs a
 * similar sequence of its own, because it checks the board instead of writing to it. The explain
 * and feedback handlers only check the id and wrap a result. The mount function at the end binds
 * the handlers to their paths.
 */
#include "dashboard/strategies/review_routes.hpp"

#include <functional>
#include <stdexcept>
#include <utility>

#include "authoring/strategy_assets.hpp"
#include "base/text.hpp"
#include "dashboard/status/live_status.hpp"
#include "dashboard/strategies/custom_workspace.hpp"
#include "dashboard/strategies/market_state_store.hpp"
#include "dashboard/strategies/marketplace_payload.hpp"
#include "dashboard/strategies/strategy_survival.hpp"
#include "dashboard/strategies/strategy_templates.hpp"

namespace pelmora::dashboard {

namespace {

constexpr const char* kReviewSource = "marketplace_review";

// Absent keys and values of another type read the same as blank text: a `strategy_id` of 42 gives
// an empty string, not "42", and so ends in the empty-id refusal.
std::string rv_text(const Json& body, std::string_view key) {
  const Json& v = base::json_at(body, key);
  return v.is_string() ? base::trim(v.get<std::string>()) : std::string();
}
// A blank or missing reviewer is recorded as "admin", so the board and the row get a non-empty
// name.
std::string rv_reviewer(const Json& body) {
  std::string r = rv_text(body, "reviewer");
  return r.empty() ? std::string("admin") : r;
}
Json rv_refusal(const std::string& error) { return Json{{"ok", false}, {"success", false}, {"error", error}}; }
// Approval and the early checks of promotion answer without the `success` key; keep the two
// refusal shapes apart when adding a refusal.
Json rv_refusal_ok_only(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

// Returns a copy, so the row stays readable after the state it came from has been moved away. A
// missing row, a row that is not an object and a stored empty object all come back empty, and
// callers treat them alike as not found.
Json rv_row(const Json& state, const std::string& sid) {
  const Json& row = base::json_at(base::json_at(state, "strategies"), sid);
  return row.is_object() ? row : Json::object();
}

// Follows a changed row into the custom workspace's history.
void rv_sync_history(const Json& state, const std::string& sid) {
  // Must be given the state returned by the transition, not the one loaded before it, or the
  // history would be filed under the old stage.
  const Json row = rv_row(state, sid);
  _sync_generated_history_entry(sid, row, base::json_text(base::json_at(row, "lifecycle_stage")));
}

// What differs between the four decisions. Both callbacks must be set before rv_decide is called,
// since it invokes them unconditionally and an empty std::function throws.
struct Decision {
  // The board's action: (id, reviewer, text, source, sandbox result).
  std::function<Json(const std::string&, const std::string&, const std::string&, const std::string&, const Json&)>
      board;
  // The row's transition: (state, id, reviewer, text) → (state, stage before).
  std::function<std::pair<Json, std::string>(Json, const std::string&, const std::string&, const std::string&)> row;
  // Turns on the check that no runtime instance uses the strategy.
  bool withdraw = false;
  // Affects the not-found answer of rv_decide; the running-instance refusal keeps the full shape.
  bool ok_only_refusals = false;
};

// Steps 3 to 8 of a decision, once the request's fields passed.
Json rv_decide(const Decision& d, const std::string& sid, const std::string& reviewer, const std::string& text,
               const std::string& reason) {
  // Opened before the load and held until return, so the read, both writes and the history sync
  // belong to one transaction. Loading first would let another writer's change slip in and be
  // overwritten by the save.
  StrategyMarketTransaction txn;
  Json state = _load_strategy_market_state();
  const Json row = rv_row(state, sid);
  // This and the instance check come before the board action, so a refused decision leaves both
  // the board and the row as they were.
  if (row.empty()) {
    const std::string error = "未找到策略: " + sid;
    return d.ok_only_refusals ? rv_refusal_ok_only(error) : rv_refusal(error);
  }
  if (d.withdraw) {
    // An instance blocks withdrawal by being listed at all; its status is not looked at. Its id is
    // trimmed before the comparison because `sid` was trimmed too.
    const Json& instances = base::json_at(state, "runtime_instances");
    if (instances.is_array())
      for (const Json& inst : instances)
        if (inst.is_object() && base::trim(base::json_text(base::json_at(inst, "strategy_id"))) == sid)
          return rv_refusal("已有运行实例的策略不能撤回审核");
  }
  const Json& evaluation = base::json_at(row, "evaluation");
  // The board's answer is passed on under `review` without being examined, which is how the row
  // still changes when the board is unavailable. An evaluation that is not an object is sent as
  // null.
  const Json review = d.board(sid, reviewer, text, kReviewSource, evaluation.is_object() ? evaluation : Json());
  // The state is moved into the transition, so from here on `changed` is the one to use. `before`
  // is the stage the row held and becomes `from` in the answer.
  auto [changed, before] = d.row(std::move(state), sid, reviewer, text);
  _save_strategy_market_state(changed);
  rv_sync_history(changed, sid);
  return Json{{"ok", true},          {"success", true},  {"from", before},
              {"to", "marketplace"}, {"reason", reason}, {"review", review}};
}

// Shared id check: `then` runs with a trimmed, non-empty id, and it runs before this returns,
// which is why the handlers' lambdas may capture the body by reference.
Json rv_with_id(const Json& body, bool ok_only, const std::function<Json(const std::string&)>& then) {
  const std::string sid = rv_text(body, "strategy_id");
  if (sid.empty()) return ok_only ? rv_refusal_ok_only("strategy_id 不能为空") : rv_refusal("strategy_id 不能为空");
  return then(sid);
}

HttpResponse rv_json(const Json& v) { return HttpResponse::json(v); }

}  // namespace

Json strategy_marketplace_route() {
  try {
    // The stage map is sent under two spellings, `by_stage` and `byStage`, for callers that read
    // either one. The error answer keeps the same keys with empty values, so a caller can read the
    // lists without first testing `ok`.
    const Json payload = _build_strategy_marketplace_payload();
    return Json{{"ok", true},
                {"success", true},
                {"strategies", payload["strategies"]},
                {"by_stage", payload["by_stage"]},
                {"byStage", payload["by_stage"]}};
  } catch (const std::exception& e) {
    return Json{{"ok", false},
                {"success", false},
                {"strategies", Json::array()},
                {"by_stage", Json::object()},
                {"byStage", Json::object()},
                {"error", e.what()}};
  }
}

Json approve_strategy_review(const Json& body) {
  return rv_with_id(body, true, [&](const std::string& sid) {
    const std::string reviewer = rv_reviewer(body);
    const std::string notes = rv_text(body, "notes");
    Decision d;
    // The generic lambda passes all five board arguments through by reference, in the order
    // Decision declares them.
    d.board = [](auto&... a) { return authoring::approve_review_entry(a...); };
    d.row = [](Json s, const std::string& id, const std::string& r, const std::string& t) {
      return authoring::approve_strategy_market_asset(std::move(s), id, r, t);
    };
    d.ok_only_refusals = true;
    // Notes are optional for approval. Reviewer "admin" with notes "ok" gives "reviewed by admin |
    // ok"; without notes the text ends after the name. This composed text goes to the answer,
    // while the board and the row receive the bare notes.
    const std::string reason = "reviewed by " + reviewer + (notes.empty() ? std::string() : " | " + notes);
    return rv_decide(d, sid, reviewer, notes, reason);
  });
}

Json reject_strategy_review(const Json& body) {
  return rv_with_id(body, false, [&](const std::string& sid) {
    std::string reason = rv_text(body, "reason");
    // `notes` stands in for a blank `reason`. With both blank the request is refused here, before
    // a transaction is opened.
    if (reason.empty()) reason = rv_text(body, "notes");
    if (reason.empty()) return rv_refusal("请填写驳回原因");
    Decision d;
    d.board = [](auto&... a) { return authoring::reject_review_entry(a...); };
    d.row = [](Json s, const std::string& id, const std::string& r, const std::string& t) {
      return authoring::reject_strategy_market_asset(std::move(s), id, r, t);
    };
    return rv_decide(d, sid, rv_reviewer(body), reason, reason);
  });
}

Json request_strategy_revision(const Json& body) {
  return rv_with_id(body, false, [&](const std::string& sid) {
    std::string feedback = rv_text(body, "feedback");
    // Same fallback as for rejection, with `feedback` as the preferred key.
    if (feedback.empty()) feedback = rv_text(body, "notes");
    if (feedback.empty()) return rv_refusal("请填写修改意见");
    Decision d;
    d.board = [](auto&... a) { return authoring::request_review_revision(a...); };
    d.row = [](Json s, const std::string& id, const std::string& r, const std::string& t) {
      return authoring::request_strategy_market_revision(std::move(s), id, r, t);
    };
    return rv_decide(d, sid, rv_reviewer(body), feedback, feedback);
  });
}

Json withdraw_strategy_review(const Json& body) {
  return rv_with_id(body, false, [&](const std::string& sid) {
    const Json* given = base::json_find(body, "notes");
    // The default text is used when `notes` is absent or not a string. Notes sent as a blank
    // string stay empty, so rv_text, which cannot tell the two cases apart, is not used here.
    std::string notes = given && given->is_string() ? base::trim(given->get<std::string>()) : "已撤回到待审核";
    Decision d;
    d.board = [](auto&... a) { return authoring::withdraw_review_entry(a...); };
    d.row = [](Json s, const std::string& id, const std::string& r, const std::string& t) {
      return authoring::withdraw_strategy_market_asset(std::move(s), id, r, t);
    };
    d.withdraw = true;
    return rv_decide(d, sid, rv_reviewer(body), notes, notes);
  });
}

Json explain_strategy_review(const std::string& strategy_id) {
  const std::string sid = base::trim(strategy_id);
  if (sid.empty()) return rv_refusal("strategy_id 不能为空");
  try {
    return Json{{"ok", true},
                {"success", true},
                {"explanation", authoring::build_strategy_review_explanation(_load_strategy_market_state(), sid)}};
  } catch (const authoring::StrategyNotFound&) {
    // An unknown id becomes a normal refusal; other exceptions pass through to the caller.
    return rv_refusal("未找到策略: " + sid);
  }
}

Json strategy_paper_feedback(const std::string& strategy_id) {
  const std::string sid = base::trim(strategy_id);
  if (sid.empty()) return rv_refusal("strategy_id 不能为空");
  try {
    return Json{{"ok", true}, {"success", true}, {"feedback", _build_strategy_paper_feedback(sid)}};
  } catch (const std::out_of_range& e) {
    // The feedback builder signals its refusal with std::out_of_range, and the exception's text is
    // what the user reads.
    return rv_refusal(e.what());
  }
}

Json promote_strategy_to_paper(const Json& body) {
  const std::string sid = rv_text(body, "strategy_id");
  if (sid.empty()) return rv_refusal_ok_only("strategy_id 不能为空");
  std::string reason = rv_text(body, "reason");
  // The reason is echoed in the answer; it is not handed to the promotion call.
  if (reason.empty()) reason = "manual_deploy";
  StrategyMarketTransaction txn;
  Json state = _load_strategy_market_state();
  const Json row = rv_row(state, sid);
  if (row.empty()) return rv_refusal_ok_only("未找到策略: " + sid);
  // A row flagged `is_custom` needs approval even when its id matches a built-in one. The flag
  // counts when it is exactly JSON true, so an absent flag leaves a built-in strategy exempt.
  const bool builtin = is_builtin_strategy(sid) && base::json_at(row, "is_custom") != true;
  // Checked inside the transaction and before the row is changed, so a refusal saves nothing.
  if (!builtin && !authoring::is_review_approved(sid)) return rv_refusal("该策略尚未通过审核，不能晋级到 paper");
  auto [changed, before] = authoring::promote_strategy_market_asset_to_paper(std::move(state), sid);
  _save_strategy_market_state(changed);
  rv_sync_history(changed, sid);
  return Json{{"ok", true}, {"success", true}, {"from", before}, {"to", "paper"}, {"reason", reason}};
}

void mount_strategy_review_routes(Router& router, bool frontend_present) {
  if (!frontend_present) return;
  const std::vector<QueryParam> id_query{QueryParam{"strategy_id", ParamType::text, ""}};
  router.get(
      "/api/strategy/marketplace", [](const HttpRequest&) { return rv_json(strategy_marketplace_route()); }, {},
      RouteRun::blocking);
  const std::pair<const char*, Json (*)(const Json&)> posts[] = {
      {"/api/strategy/review", &approve_strategy_review},
      {"/api/strategy/review/reject", &reject_strategy_review},
      {"/api/strategy/review/request-revision", &request_strategy_revision},
      {"/api/strategy/review/withdraw", &withdraw_strategy_review},
      {"/api/strategy/promote-to-paper", &promote_strategy_to_paper},
  };
  for (const auto& [path, handler] : posts)
    router.post(
        path,
        [handler = handler](const HttpRequest& r) {
          // A missing body, or one that is not an object, becomes an empty object, so the handler
          // answers with its own empty-id refusal.
          const Json body = r.json && r.json->is_object() ? *r.json : Json::object();
          return rv_json(handler(body));
        },
        BodyShape::optional_object, RouteRun::blocking);
  router.get(
      "/api/strategy/review/explain",
      [](const HttpRequest& r) { return rv_json(explain_strategy_review(r.arg("strategy_id").get<std::string>())); },
      id_query, RouteRun::blocking);
  router.get(
      "/api/strategy/paper/feedback",
      [](const HttpRequest& r) { return rv_json(strategy_paper_feedback(r.arg("strategy_id").get<std::string>())); },
      id_query, RouteRun::blocking);
}

}  // namespace pelmora::dashboard
