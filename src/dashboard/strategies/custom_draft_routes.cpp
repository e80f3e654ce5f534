/*
 * Turns a written strategy document, or imported web articles, into a draft and then into a
 * strategy registered in the market state. Optimising and evaluating both compute a heuristic
 * result, ask a language model and lay its answer over the heuristic one; their own routes return
 * this without storing it. Saving, both imports and generation replace `draft` in one shared
 * workspace, which is loaded whole, changed and saved whole. Generation needs a "pass" verdict,
 * then names, compiles and registers the strategy within one market transaction, and last submits
 * a review entry and updates the workspace history.
 */
#include "dashboard/strategies/custom_draft_routes.hpp"

#include <exception>
#include <optional>
#include <vector>

#include "authoring/article_fetch.hpp"
#include "authoring/article_import.hpp"
#include "authoring/article_pack.hpp"
#include "authoring/strategy_assets.hpp"
#include "authoring/strategy_blueprint.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "dashboard/strategies/custom_workspace.hpp"
#include "dashboard/strategies/draft_compiler.hpp"
#include "dashboard/strategies/lifecycle_routes.hpp"
#include "dashboard/strategies/market_state_store.hpp"
#include "dashboard/strategies/strategy_templates.hpp"

namespace pelmora::dashboard {

namespace {

// The router wraps a refusal in the same JSON response as a success, so a client has to read
// `success` to tell them apart.
Json cd_refusal(const std::string& error) { return Json{{"success", false}, {"error", error}}; }
std::string cd_now() { return base::fmt_local_iso_offset(base::now()); }

// The optimise route's steps, for the route and for generate.
struct Optimised {
  // The heuristic draft with the model's fields laid over it, or the heuristic draft alone when
  // the model gave nothing.
  Json optimized;
  Json spec;
  Json binding;
  std::string temp_model;
  // The record of the model call, kept also when the call gave no usable result and the heuristic
  // stood in.
  Json llm;
  Json call_log;
};

// The heuristic draft is computed before the model is asked, so there is a complete result to fall
// back on. The blueprint comes after the overlay because it is built from the merged draft.
Optimised cd_optimise(const std::string& name_in, const std::string& document, const std::string& temp_model_in,
                      const std::string& compile_target) {
  Optimised o;
  o.binding = _strategy_developer_binding();
  o.temp_model = _normalize_temp_model(temp_model_in);
  const std::string name = base::trim(name_in);
  const Json heuristic = _heuristic_optimize_strategy_custom_draft(name, document);
  auto [model, record] = _llm_optimize_strategy_custom_draft(name, document, o.temp_model);
  // An empty model result means the heuristic draft is used unchanged; otherwise it serves as the
  // base, and the model's result goes over it.
  o.optimized = model.empty() ? heuristic : overlay_optimized_draft(heuristic, model);
  o.llm = record;
  o.spec = authoring::build_strategy_blueprint(name, document, o.optimized, compile_target);
  o.call_log = _build_strategy_call_log_entry("optimize", o.binding, o.llm, o.temp_model, name + " " + document,
                                              "strategy_document");
  return o;
}

// What one evaluation yields. The spec and the report describe the same draft that was judged, so
// they belong together with `evaluation`.
struct Evaluated {
  Json evaluation;
  Json spec;
  Json report;
  Json binding;
  std::string temp_model;
  Json llm;
  Json call_log;
};

// Works like cd_optimise, with a heuristic verdict as the base and the model's verdict over it.
// The draft itself is judged but not changed.
Evaluated cd_evaluate(const std::string& name_in, const std::string& document, const Json& optimized,
                      const std::string& temp_model_in, const std::string& compile_target) {
  Evaluated ev;
  ev.binding = _strategy_developer_binding();
  ev.temp_model = _normalize_temp_model(temp_model_in);
  const std::string name = base::trim(name_in);
  // Anything but an object counts as an empty draft, so the calls below can rely on being given an
  // object.
  const Json draft = optimized.is_object() ? optimized : Json::object();
  const Json heuristic = _heuristic_evaluate_strategy_custom_draft(document, draft);
  auto [model, record] = _llm_evaluate_strategy_custom_draft(name, document, draft, ev.temp_model);
  ev.evaluation = model.empty() ? heuristic : overlay_evaluation(heuristic, model);
  ev.llm = record;
  ev.spec = authoring::build_strategy_blueprint(name, document, draft, compile_target);
  // Built from the merged evaluation, not from the heuristic one, so the report agrees with the
  // verdict that is returned.
  ev.report = authoring::build_validation_report(ev.evaluation, draft);
  // The text passed to the call log entry. The draft's JSON is cut to 220 here, while the document
  // goes in at full length.
  const std::string summary = name + " verdict=" + base::json_text(base::json_at(ev.evaluation, "verdict")) +
                              " doc=" + document + " optimized=" + base::utf8_truncate(base::dump_line(draft), 220);
  ev.call_log = _build_strategy_call_log_entry("evaluate", ev.binding, ev.llm, ev.temp_model, summary,
                                               "strategy_document+optimized");
  return ev;
}

// Reads the target back from the finished blueprint instead of from the request, so a stored draft
// names the target its own spec carries. An empty one becomes "template".
std::string cd_spec_target(const Json& spec) {
  const std::string t = base::json_text(base::json_at(spec, "compile_target"));
  return t.empty() ? std::string("template") : t;
}

// The one place that sets the stored draft's keys, shared by save, evaluate-and-persist and
// generate. `saveState` is fixed to "saved" because these callers store the workspace right after
// building the draft.
Json cd_draft(const std::string& name, const std::string& document, const std::string& compile_target, const Json& spec,
              const Json& optimized, const Json& evaluation, const Json& report, const Json& meta,
              const std::string& saved_at) {
  return Json{
      {"name", name},           {"document", document},     {"compileTarget", compile_target}, {"strategySpec", spec},
      {"optimized", optimized}, {"evaluation", evaluation}, {"validationReport", report},      {"workflowMeta", meta},
      {"saveState", "saved"},   {"lastSavedAt", saved_at}};
}

// A request without JSON, or with JSON that is not an object, reads as an empty object, so the
// handlers see absent fields and need no check of their own.
Json cd_body_of(const HttpRequest& r) { return r.json && r.json->is_object() ? *r.json : Json::object(); }

}  // namespace

// The workspace's keys are laid flat beside `success` rather than nested under a key of their own.
// A workspace that is not an object leaves just the flag.
Json get_strategy_custom_state() {
  Json out{{"success", true}};
  const Json workspace = _load_strategy_custom_state();
  if (workspace.is_object())
    for (auto it = workspace.begin(); it != workspace.end(); ++it) out[it.key()] = it.value();
  return out;
}

// Stores the texts and maps as the client sent them, with no model call. The spec and the report
// are computed again here from those maps, and a client cannot supply them.
Json save_strategy_custom_draft(const Json& body) {
  const std::string name = base::json_str(body, "name");
  const std::string document = base::json_str(body, "document");
  const Json optimized = base::json_map_at(body, "optimized");
  const Json evaluation = base::json_map_at(body, "evaluation");
  Json workspace = _load_strategy_custom_state();
  const Json spec =
      authoring::build_strategy_blueprint(name, document, optimized, base::json_str(body, "compile_target"));
  const Json report = authoring::build_validation_report(evaluation, optimized);
  const std::string saved_at = cd_now();
  // Replaces the draft alone: the workspace was loaded whole, so its other keys, such as
  // `generatedHistory`, survive the save. The request's `workflow_meta` is stored under
  // `workflowMeta`.
  workspace["draft"] = cd_draft(name, document, cd_spec_target(spec), spec, optimized, evaluation, report,
                                base::json_map_at(body, "workflow_meta"), saved_at);
  _save_strategy_custom_state(workspace);
  return Json{{"success", true}, {"saveState", "saved"}, {"lastSavedAt", saved_at}};
}

// Nothing is stored here; the client gets the optimised draft back and has to send it on to save,
// evaluate or generate.
Json optimize_strategy_custom_draft(const Json& body) {
  const std::string document = base::json_str(body, "document");
  // Counted in characters after trimming, not in bytes: eleven Chinese characters take 33 bytes
  // but are still refused, and twelve are enough.
  if (base::utf8_length(base::trim(document)) < 12)
    return cd_refusal("策略文档过短，请补充市场假设、入场、出场和风控约束");
  const Optimised o = cd_optimise(base::json_str(body, "name"), document, base::json_str(body, "temp_model"),
                                  base::json_str(body, "compile_target"));
  return Json{{"success", true},           {"optimized", o.optimized},
              {"strategySpec", o.spec},    {"developerAgent", o.binding},
              {"tempModel", o.temp_model}, {"llm", o.llm},
              {"callLog", o.call_log}};
}

// Accepts shorter documents than the optimise route does: a text of one character is evaluated,
// and only a blank one is refused. A missing `optimized` map is judged as an empty draft. Nothing
// is stored.
Json evaluate_strategy_custom_draft(const Json& body) {
  const std::string document = base::json_str(body, "document");
  if (base::trim(document).empty()) return cd_refusal("请先填写策略文档");
  const Evaluated ev = cd_evaluate(base::json_str(body, "name"), document, base::json_map_at(body, "optimized"),
                                   base::json_str(body, "temp_model"), base::json_str(body, "compile_target"));
  return Json{{"success", true},
              {"evaluation", ev.evaluation},
              {"strategySpec", ev.spec},
              {"validationReport", ev.report},
              {"developerAgent", ev.binding},
              {"tempModel", ev.temp_model},
              {"llm", ev.llm},
              {"callLog", ev.call_log}};
}

// The last step of both imports. It evaluates the draft, adds the evaluation's record to the
// metadata passed in, and makes the result the workspace's current draft, which it also returns
// for the response.
Json _evaluate_and_persist_strategy_custom_draft(const std::string& name, const std::string& document,
                                                 const Json& optimized, const Json& workflow_meta,
                                                 const std::string& temp_model, const std::string& compile_target) {
  const Json draft_in = optimized.is_object() ? optimized : Json::object();
  const Evaluated ev = cd_evaluate(name, document, draft_in, temp_model, compile_target);
  // The model records go in the order optimiser, evaluator, generator. Only the evaluator ran
  // here, so the other two are nullopt.
  const Json meta = _merge_strategy_workflow_meta(workflow_meta, ev.binding, ev.temp_model, std::nullopt, ev.llm,
                                                  std::nullopt, Json::array({ev.call_log}));
  // Loaded after the evaluation has returned, so a change stored to the workspace while the model
  // was working is picked up and kept.
  Json workspace = _load_strategy_custom_state();
  const Json spec = authoring::build_strategy_blueprint(name, document, draft_in, compile_target);
  const Json report = authoring::build_validation_report(ev.evaluation, draft_in);
  Json draft = cd_draft(name, document, cd_spec_target(spec), spec, draft_in, ev.evaluation, report, meta, cd_now());
  workspace["draft"] = draft;
  _save_strategy_custom_state(workspace);
  return draft;
}

// Imports one article, then evaluates and stores it as the draft. The store comes after the import
// and the evaluation, so when either throws, the previous draft stays in place and the client gets
// the exception's text as a refusal.
Json import_strategy_custom_from_url(const Json& body) {
  const std::string url = base::trim(base::json_str(body, "url"));
  if (url.empty()) return cd_refusal("请先提供文章链接");
  std::string symbol = base::trim(base::json_str(body, "symbol"));
  // The route's default covers an absent symbol; this covers one sent blank, and direct callers
  // that leave it out.
  if (symbol.empty()) symbol = "XAUUSD";
  const std::string temp_model = _normalize_temp_model(base::json_str(body, "temp_model"));
  try {
    const Json imported = authoring::import_article_as_strategy_draft(
        url, symbol, base::trim(base::json_str(body, "name")),
        base::json_truthy(base::json_at(body, "force_heuristic")), temp_model);
    const Json binding = _strategy_developer_binding();
    const Json record = base::json_map_at(imported, "llm");
    const Json call_log = _build_strategy_call_log_entry("import_url", binding, record, temp_model, "单链接导入 " + url,
                                                         "article_import");
    // The import's record takes the optimiser's slot, since the import is what produced the
    // `optimized` map here. The evaluator's record is merged in by the persist step below.
    const Json meta = _merge_strategy_workflow_meta(Json::object(), binding, temp_model, record, std::nullopt,
                                                    std::nullopt, Json::array({call_log}));
    // The empty compile target leaves the choice to the blueprint; the draft then stores the
    // target read back from it.
    const Json draft = _evaluate_and_persist_strategy_custom_draft(
        base::json_str(imported, "name"), base::json_str(imported, "document"),
        base::json_map_at(imported, "optimized"), meta, temp_model, "");
    return Json{{"success", true},
                {"message", "文章已导入为策略草稿"},
                {"draft", draft},
                {"article", base::json_at(imported, "article")},
                {"candidate", base::json_at(imported, "candidate")},
                {"developerAgent", binding},
                {"tempModel", temp_model},
                {"llm", record},
                {"callLog", call_log}};
  } catch (const std::exception& e) {
    // A refused or unreachable address, or an article without a body.
    return cd_refusal(e.what());
  }
}

// Joins several articles into one draft along the same path as the single import. The article
// calls share one try block, so an exception from them means no draft is stored.
Json import_strategy_custom_from_urls(const Json& body) {
  std::vector<std::string> urls;
  if (const Json* list = base::json_find(body, "urls"); list && list->is_array())
    for (const Json& u : *list)
      if (u.is_string() && !base::trim(u.get<std::string>()).empty()) urls.push_back(base::trim(u.get<std::string>()));
  if (urls.empty()) return cd_refusal("请先提供至少一个文章链接");
  std::string symbol = base::trim(base::json_str(body, "symbol"));
  if (symbol.empty()) symbol = "XAUUSD";
  const std::string temp_model = _normalize_temp_model(base::json_str(body, "temp_model"));
  try {
    const Json pack = authoring::import_articles_as_strategy_pack(
        urls, symbol, base::trim(base::json_str(body, "name")),
        base::json_truthy(base::json_at(body, "force_heuristic")), temp_model);
    const Json binding = _strategy_developer_binding();
    const Json summary = base::json_map_at(pack, "llm");
    const long long used_count = base::json_int(summary, "used_count", 0);
    // Falls back to the number of addresses kept above when the summary has no total, so dropped
    // blanks are not counted.
    const long long total = base::json_int(summary, "total_count", static_cast<long long>(urls.size()));
    // The pack's summary counts articles, while the call log entry takes a single call's record,
    // so one is made up here. With 2 of 5 articles using the model, `used` is true and the reason
    // empty; with 0 of 5, it is false and the reason is "all_articles_fallback". The latency is a
    // fixed 0, not a measurement.
    const Json record{{"used", used_count > 0},
                      {"model", temp_model},
                      {"latency_ms", 0},
                      {"degraded_reason", used_count > 0 ? "" : "all_articles_fallback"}};
    const Json call_log =
        _build_strategy_call_log_entry("import_urls", binding, record, temp_model,
                                       "多链接聚合 " + std::to_string(total) + " 篇文章", "article_bundle");
    // The metadata and the response carry the summary with its counts; the made-up record goes
    // into the call log entry alone.
    const Json meta = _merge_strategy_workflow_meta(Json::object(), binding, temp_model, summary, std::nullopt,
                                                    std::nullopt, Json::array({call_log}));
    const Json draft =
        _evaluate_and_persist_strategy_custom_draft(base::json_str(pack, "name"), base::json_str(pack, "document"),
                                                    base::json_map_at(pack, "optimized"), meta, temp_model, "");
    return Json{{"success", true},
                {"message", "多篇文章已聚合为宏观策略包"},
                {"draft", draft},
                {"pack", base::json_at(pack, "pack")},
                {"imports", base::json_at(pack, "imports")},
                {"developerAgent", binding},
                {"tempModel", temp_model},
                {"llm", summary},
                {"callLog", call_log}};
  } catch (const std::exception& e) {
    // A refused or unreachable address fails the whole pack.
    return cd_refusal(e.what());
  }
}

// Publishes a draft as a strategy. Everything that can refuse comes before the market state is
// saved, so a refused request leaves no strategy, review entry or history record behind.
Json generate_strategy_from_custom_draft(const Json& body) {
  const std::string name = base::trim(base::json_str(body, "name"));
  const std::string document = base::json_str(body, "document");
  if (base::utf8_length(name) < 2) return cd_refusal("策略名称至少 2 个字符");
  if (base::utf8_length(base::trim(document)) < 12) return cd_refusal("策略文档过短，无法生成策略");
  std::string compile_target = base::to_lower(base::trim(base::json_str(body, "compile_target")));
  if (compile_target.empty()) compile_target = "template";
  const Json binding = _strategy_developer_binding();
  const std::string temp_model = _normalize_temp_model(base::json_str(body, "temp_model"));
  Json optimized = base::json_map_at(body, "optimized");
  Json evaluation = base::json_map_at(body, "evaluation");
  Json optimizer_llm = Json::object();
  Json evaluator_llm = Json::object();
  // Only what the body lacks is computed. A map the client sent is used as it stands, and its
  // model record then stays an empty object.
  if (optimized.empty()) {
    // The empty target does no harm: the blueprint made by this call is dropped, and the final one
    // is built below once the id and the engine are known.
    Optimised o = cd_optimise(name, document, temp_model, "");
    optimized = std::move(o.optimized);
    optimizer_llm = std::move(o.llm);
  }
  // Has to follow the optimise step, because it judges the draft that step may just have filled
  // in.
  if (evaluation.empty()) {
    Evaluated ev = cd_evaluate(name, document, optimized, temp_model, "");
    evaluation = std::move(ev.evaluation);
    evaluator_llm = std::move(ev.llm);
  }
  // Compared after trimming and lowering, so " PASS " is accepted; a missing verdict is refused
  // like a failed one.
  const std::string verdict = base::to_lower(base::trim(base::json_text(base::json_at(evaluation, "verdict"))));
  if (verdict != "pass") return cd_refusal("评估未通过，请先补充风控约束并通过 AI 评估");

  std::string sid, base_engine, artifact_type, code;
  Json spec, report, compiled;
  // Taken once, so the registered asset, the history entry and the stored draft carry the same
  // time.
  const std::string created_at = cd_now();
  {
    // The braces bound the transaction's life. Reading the rows, checking the name, choosing the
    // id and saving belong together inside it; the slow model calls stay above it, and the review
    // and workspace updates below it.
    StrategyMarketTransaction txn;
    Json state = _load_strategy_market_state();
    // `state` is moved into the registration further down, so `rows` must not be read after that
    // point.
    const Json& rows = base::json_at(state, "strategies");
    // Names clash regardless of case and outer spaces: "Gold Trend" is refused when a row shows "
    // gold trend ".
    const std::string lowered = base::to_lower(name);
    if (rows.is_object())
      for (auto it = rows.begin(); it != rows.end(); ++it)
        if (base::to_lower(base::trim(base::json_text(base::json_at(it.value(), "display_name")))) == lowered)
          return cd_refusal("同名策略已存在，请更换策略名称");
    const std::string slug = market_name_slug(name, 28, true);
    // A name that yields no slug gets the epoch seconds in its place. A slug of "gold" gives
    // "custom_gold", and if that id is already a key in the rows, the seconds are appended after
    // an underscore.
    sid = "custom_" + (slug.empty() ? std::to_string(base::now_epoch_s()) : slug);
    if (rows.is_object() && rows.contains(sid)) sid += "_" + std::to_string(base::now_epoch_s());
    // The order matters from here: the runtime template and the compile target both depend on the
    // engine, the blueprint on the normalised target and the id, and the compilation on the
    // template.
    base_engine = _normalized_custom_base_engine(base::json_at(optimized, "base_engine"), document);
    const Json runtime_template = _build_strategy_template_from_custom_draft(sid, optimized, base_engine);
    compile_target = authoring::normalize_compile_target(compile_target, base_engine);
    spec = authoring::build_strategy_blueprint(name, document, optimized, compile_target, sid);
    report = authoring::build_validation_report(evaluation, optimized);
    compiled = authoring::compile_custom_strategy_artifact(sid, name, document, runtime_template, compile_target);
    // Returns before the state is saved, so a failed compilation leaves the market as it was. The
    // compiler's own list of errors goes to the client as `details`.
    if (!base::json_truthy(base::json_at(compiled, "success"))) {
      Json refusal = cd_refusal(base::json_text_or(compiled, "error", "策略编译失败"));
      refusal["details"] = base::json_at(compiled, "errors");
      return refusal;
    }
    // What the compiler says it produced, which may differ from the target asked for; the target
    // stands in when it says nothing. The asset, the history entry and the stored draft all use
    // this value.
    artifact_type = base::json_text_or(compiled, "artifact_type", compile_target);
    authoring::AssetRegistration asset;
    asset.strategy_id = sid;
    asset.name = name;
    asset.document = document;
    asset.base_engine = base_engine;
    asset.optimized = optimized;
    asset.evaluation = evaluation;
    asset.developer_agent = binding;
    asset.temp_model = temp_model;
    // The template comes from the compiler's result, not from the `runtime_template` that was
    // passed to it.
    asset.runtime_template = base::json_at(compiled, "template");
    asset.artifact_type = artifact_type;
    asset.artifact_ref = base::json_at(compiled, "artifact_ref");
    asset.strategy_blueprint = spec;
    asset.validation_report = report;
    asset.optimize_llm = optimizer_llm;
    asset.evaluate_llm = evaluator_llm;
    asset.now_iso = created_at;
    _save_strategy_market_state(authoring::register_custom_strategy_asset(std::move(state), asset));
    // Kept in a variable declared outside the block, because the review below needs it after the
    // transaction has ended.
    code = base::json_str(base::json_at(compiled, "codegen"), "code");
  }
  // Submitted after the registration is saved, so a review entry refers to a strategy id that is
  // already in the market state.
  const Json review = authoring::submit_review_entry(sid, "custom_draft", evaluation, code);
  std::string review_status = base::trim(base::json_text(base::json_at(review, "status")));
  // An empty status counts as "pending", and the promotion state below is built from that same
  // value.
  if (review_status.empty()) review_status = "pending";

  const Json entry{{"strategy_id", sid},
                   {"name", name},
                   {"created_at", created_at},
                   {"base_engine", base_engine},
                   {"artifact_type", artifact_type},
                   {"lifecycle_stage", "marketplace"},
                   {"saved_to", "strategyMarketplace"},
                   {"strategy_spec", spec},
                   {"validation_report", report},
                   {"promotion_state", authoring::build_promotion_state("marketplace", review_status)},
                   {"developer_agent", binding},
                   {"temp_model", temp_model},
                   {"review_status", review_status}};
  // True when at least one of the two model calls was used. When the client sent both maps, both
  // records are empty and this is false.
  const bool used = base::json_truthy(base::json_at(optimizer_llm, "used")) ||
                    base::json_truthy(base::json_at(evaluator_llm, "used"));
  const Json generate_llm{
      {"used", used}, {"model", temp_model.empty() ? base::json_text(base::json_at(binding, "model")) : temp_model}};
  // The figure after "risk=" is the evaluation's `score`, written as JSON.
  const std::string summary = name + " base_engine=" + base_engine + " verdict=" + verdict +
                              " risk=" + base::dump_line(base::json_at(evaluation, "score"));
  const Json call_log =
      _build_strategy_call_log_entry("generate", binding, generate_llm, temp_model, summary, "strategy_publish");

  Json workspace = _load_strategy_custom_state();
  // Read before the draft is replaced below, so the metadata gathered by earlier steps carries
  // over into the new draft.
  const Json old_meta = base::json_at(base::json_at(workspace, "draft"), "workflowMeta");
  const Json meta = _merge_strategy_workflow_meta(old_meta, binding, temp_model, optimizer_llm, evaluator_llm,
                                                  generate_llm, Json::array({call_log}));
  // Newest first: the new entry leads and the old ones follow in their order.
  Json history = Json::array({entry});
  if (const Json* old = base::json_find(workspace, "generatedHistory"); old && old->is_array())
    for (const Json& e : *old) history.push_back(e);
  // Cuts from the end, so the oldest entries go. With a full history, adding one entry pushes out
  // exactly the last one.
  if (history.size() > kGeneratedHistoryLimit) history.erase(history.begin() + kGeneratedHistoryLimit, history.end());
  workspace["generatedHistory"] = history;
  // `compileTarget` takes the artifact type here, whereas save and import store the target read
  // from the blueprint.
  workspace["draft"] = cd_draft(name, document, artifact_type, spec, optimized, evaluation, report, meta, created_at);
  _save_strategy_custom_state(workspace);

  return Json{{"success", true},
              {"message", "策略已生成并保存到策略集市: " + name},
              {"strategy_id", sid},
              {"base_engine", base_engine},
              {"artifactType", artifact_type},
              {"artifactRef", base::json_at(compiled, "artifact_ref")},
              {"strategySpec", spec},
              {"validationReport", report},
              {"version", "1.0.0"},
              {"marketplaceStage", "marketplace"},
              {"savedTo", "strategyMarketplace"},
              {"generatedEntry", entry},
              {"developerAgent", binding},
              {"tempModel", temp_model},
              {"llm", {{"optimizer", optimizer_llm}, {"evaluator", evaluator_llm}}},
              {"review", review},
              {"callLog", call_log}};
}

// Declares each route's fields with their defaults. Required names and documents are still checked
// in the handlers, which refuse blank or too short texts.
void mount_custom_draft_routes(Router& router) {
  const auto text = [](const char* n) { return defaulted_field(n, FieldType::text, Json("")); };
  const auto map = [](const char* n) { return defaulted_field(n, FieldType::object, Json::object()); };
  const auto req = [](const char* n) { return required_field(n, FieldType::text); };
  // Fits a handler that maps JSON to JSON into the router. The function pointer is captured by
  // value, so the stored callback stays valid after this function has returned.
  const auto route = [](Json (*handler)(const Json&)) {
    return [handler](const HttpRequest& r) { return HttpResponse::json(handler(cd_body_of(r))); };
  };
  router.get(
      "/api/strategy/custom/state", [](const HttpRequest&) { return HttpResponse::json(get_strategy_custom_state()); },
      {}, RouteRun::blocking);
  router.post_model("/api/strategy/custom/import-url", route(import_strategy_custom_from_url),
                    {req("url"), text("name"), defaulted_field("symbol", FieldType::text, Json("XAUUSD")),
                     defaulted_field("force_heuristic", FieldType::boolean, Json(false)), text("temp_model")});
  router.post_model("/api/strategy/custom/import-urls", route(import_strategy_custom_from_urls),
                    {required_field("urls", FieldType::text_list), text("name"),
                     defaulted_field("symbol", FieldType::text, Json("XAUUSD")),
                     defaulted_field("force_heuristic", FieldType::boolean, Json(false)), text("temp_model")});
  router.post_model("/api/strategy/custom/save", route(save_strategy_custom_draft),
                    {req("name"), req("document"), map("optimized"), map("evaluation"), map("workflow_meta"),
                     text("compile_target")});
  router.post_model("/api/strategy/custom/optimize", route(optimize_strategy_custom_draft),
                    {req("name"), req("document"), text("temp_model"), text("compile_target")});
  router.post_model("/api/strategy/custom/evaluate", route(evaluate_strategy_custom_draft),
                    {req("name"), req("document"), map("optimized"), text("temp_model"), text("compile_target")});
  // Both maps default to empty objects, and that is what makes the handler run the optimise and
  // evaluate steps itself.
  router.post_model(
      "/api/strategy/custom/generate", route(generate_strategy_from_custom_draft),
      {req("name"), req("document"), map("optimized"), map("evaluation"), text("temp_model"), text("compile_target")});
}

}  // namespace pelmora::dashboard
