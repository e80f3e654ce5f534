/*
 * Turns a list of web addresses into one strategy pack: each distinct address is imported as a
 * single-article draft, the drafts are merged by a weighted vote on direction, and the merged pack
 * is rendered both as labelled text and as a payload. The pack is a plain JSON object and the only
 * thing the merge hands to the two renderers, which read type and bias back from its text fields.
 * No state outlives a call. Imports run one after another, and an error thrown by one of them ends
 * the whole pack.
 */
#include "authoring/article_pack.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "authoring/article_fetch.hpp"
#include "base/text.hpp"

namespace pelmora::authoring {

namespace {
// Limit on evidence lines for the whole pack, not per article, so earlier articles fill it first.
constexpr std::size_t kPackEvidenceLines = 6;
// Compared strictly: three longs against one short give a conflict of exactly 0.25 and keep the
// normal limits, while two against one give 0.3333 and tighten them.
constexpr double kConflictTightening = 0.25;

double pack_round4(double x) { return base::round_half_even(x, 4); }

// Both renderers take their risk cap from this test, so the document and the payload agree on
// whether the pack is tightened.
bool conflicted(const Json& pack) { return base::json_num(pack, "conflict_degree") > kConflictTightening; }

// Works from the rounded confidence stored in the pack, so 0.7387 becomes 74. The document and the
// payload both show this figure.
int pack_confidence_percent(const Json& pack) {
  return static_cast<int>(base::round_half_even(base::json_num(pack, "confidence") * 100.0, 0));
}

// Reads back the text written by the aggregation; an unknown or missing type counts as
// macro_analysis instead of failing.
ArticleType pack_type(const Json& pack) {
  return article_type_from_text(base::json_text_or(pack, "article_type")).value_or(ArticleType::macro_analysis);
}
// An unknown or missing consensus reads as neutral, so a damaged pack never gains a direction.
ArticleBias pack_bias(const Json& pack) {
  return article_bias_from_text(base::json_text_or(pack, "consensus_bias")).value_or(ArticleBias::neutral);
}
}  // namespace

// Makes one pass over the imports to collect counts, sums and evidence, then derives consensus,
// conflict, style, confidence and execution mode from those totals. Order matters: confidence
// needs the conflict degree and the consensus, and the execution mode needs the finished
// confidence.
Json aggregate_article_pack(const std::vector<Json>& imports, const std::string& symbol,
                            const std::string& preferred_name) {
  // The averages further down divide by the number of imports, so an empty list has to stop here.
  if (imports.empty()) throw ArticleError("没有可聚合的文章");
  // The three keys start at zero because the thesis prints all of them, even for a direction no
  // article took. They must match the texts to_text gives for the biases.
  Json bias_counts{{"LONG", 0}, {"SHORT", 0}, {"NEUTRAL", 0}};
  Json type_counts = Json::object();
  Json articles = Json::array();
  Json evidence = Json::array();
  std::set<std::string> evidence_seen;
  double weighted_sum = 0, weight_total = 0, sum_conf = 0, sum_fresh = 0, sum_src = 0;
  int longs = 0, shorts = 0;
  for (const Json& imported : imports) {
    const Json& c = imported.value("candidate", Json::object());
    const Json& article = imported.value("article", Json::object());
    // The bias parser accepts only exact upper-case text, so the candidate's value is raised
    // first; whatever still fails to parse votes as neutral.
    const std::string bias_text = base::to_upper(base::json_text_or(c, "bias", "NEUTRAL"));
    const ArticleBias bias = article_bias_from_text(bias_text).value_or(ArticleBias::neutral);
    const std::string type = base::json_text_or(c, "article_type", "macro_analysis");
    const double conf = base::json_num(c, "confidence"), fresh = base::json_num(c, "freshness_score"),
                 src = base::json_num(c, "source_score");
    bias_counts[std::string(to_text(bias))] = bias_counts[std::string(to_text(bias))].get<int>() + 1;
    type_counts[type] = type_counts.value(type, 0) + 1;
    // The factors add up to 1, so scores between 0 and 1 give a weight of at most 1. Confidence
    // 0.7, freshness 0.85 and source 0.78 give 0.385 + 0.2125 + 0.156 = 0.7535. The floor of 0.1
    // lets an article without scores still vote a little.
    const double weight = std::max(0.1, 0.55 * conf + 0.25 * fresh + 0.2 * src);
    const int direction = bias == ArticleBias::long_side ? 1 : bias == ArticleBias::short_side ? -1 : 0;
    longs += direction > 0;
    shorts += direction < 0;
    weighted_sum += direction * weight;
    weight_total += weight;
    sum_conf += conf;
    sum_fresh += fresh;
    sum_src += src;
    for (const Json& line : c.value("evidence", Json::array())) {
      // Leaves only the evidence loop; the article itself is still counted and listed.
      if (evidence.size() >= kPackEvidenceLines) break;
      const std::string text = base::trim(base::json_text(line));
      // Duplicates are found on the trimmed text across all articles, and the first occurrence
      // keeps its place.
      if (!text.empty() && evidence_seen.insert(text).second) evidence.push_back(text);
    }
    articles.push_back(Json{{"url", base::json_text_or(article, "url")},
                            {"title", base::json_text_or(article, "title")},
                            {"source", base::json_text_or(article, "source")},
                            {"published_at", base::json_text_or(article, "published_at")},
                            {"article_type", type},
                            {"bias", bias_text},
                            {"confidence", pack_round4(conf)},
                            {"freshness_score", pack_round4(fresh)},
                            {"source_score", pack_round4(src)},
                            {"execution_mode", base::json_text_or(c, "execution_mode")}});
  }
  const double n = static_cast<double>(imports.size());
  // Divides by the article count, not by the total weight, so neutral articles and low scores both
  // pull the result towards zero. Two longs and one short, each weighing 0.7535, give 0.7535 / 3 =
  // 0.2512, an aligned long.
  const double x = weighted_sum / std::max(1.0, n);
  ArticleBias consensus = ArticleBias::neutral;
  std::string state = "mixed";
  if (x >= 0.22) {
    consensus = ArticleBias::long_side, state = "aligned";
  } else if (x <= -0.22) {
    consensus = ArticleBias::short_side, state = "aligned";
  } else if (x >= 0.09) {
    consensus = ArticleBias::long_side, state = "weak";
  } else if (x <= -0.09) {
    // Values between 0.08 and 0.09 in size match no branch and keep the initial neutral and
    // "mixed".
    consensus = ArticleBias::short_side, state = "weak";
  } else if (std::fabs(x) <= 0.08) {
    state = "conflicted";
  }
  // Share of the directional articles that sit on the smaller side, by head count and without
  // weights; neutral ones are left out. It runs from 0 when one side is absent to 0.5 for an even
  // split, and two against one give 0.3333.
  const double conflict = longs > 0 && shorts > 0
                              ? pack_round4(1.0 - static_cast<double>(std::max(longs, shorts)) / (longs + shorts))
                              : 0.0;
  std::string dominant;
  int best = -1;
  // The strict comparison lets the first type in iteration order win a tie.
  for (const auto& [type, count] : type_counts.items())
    if (count.get<int>() > best) best = count.get<int>(), dominant = type;
  // Types are counted by their raw text, so an unknown one can win the count; it is then treated
  // as macro_analysis.
  const ArticleType dominant_type = article_type_from_text(dominant).value_or(ArticleType::macro_analysis);
  const std::string style = dominant_type == ArticleType::news        ? "event_consensus_bundle"
                            : dominant_type == ArticleType::education ? "template_bundle"
                                                                      : "multi_source_macro_bundle";
  // Opinion and education packs get the longer swing horizon, which later decides the payload's
  // timeframe.
  const bool intraday = dominant_type == ArticleType::news || dominant_type == ArticleType::macro_analysis;
  const double avg_conf = sum_conf / n, avg_fresh = sum_fresh / n, avg_src = sum_src / n;

  std::string thesis = consensus == ArticleBias::long_side    ? "多篇文章加权后整体偏向黄金多头。"
                       : consensus == ArticleBias::short_side ? "多篇文章加权后整体偏向黄金空头。"
                                                              : "多篇文章结论存在分歧，当前更适合作为观察型宏观包。";
  thesis += " 样本共 " + std::to_string(imports.size()) + " 篇，LONG=" + base::json_text(bias_counts["LONG"]) +
            "、SHORT=" + base::json_text(bias_counts["SHORT"]) + "、NEUTRAL=" + base::json_text(bias_counts["NEUTRAL"]) +
            "。";
  if (conflict > 0) thesis += " 方向冲突度 " + base::format_fixed(conflict, 2) + "，执行前需要更强技术确认。";

  // The factors again add up to 1, with agreement between articles as the last tenth. For the
  // averages 0.7, 0.85 and 0.78 with conflict 0.3333 this is 0.385 + 0.17 + 0.117 + 0.0667 =
  // 0.7387.
  double confidence = std::clamp(0.55 * avg_conf + 0.2 * avg_fresh + 0.15 * avg_src + 0.1 * (1.0 - conflict), 0.35, 0.9);
  // Applied after the clamp, so a pack without a direction stays at or below 0.68 however good its
  // sources are.
  if (consensus == ArticleBias::neutral) confidence = std::min(confidence, 0.68);
  const ArticleExecution mode = execution_mode_for(dominant_type, consensus, confidence, avg_fresh);

  std::string name = base::trim(preferred_name);
  // Length is measured on the trimmed name; one that is empty or a single character is replaced by
  // a name built from the consensus.
  if (base::utf8_length(name) < 2)
    name = std::string("多源文章_") +
           (consensus == ArticleBias::long_side ? "看多" : consensus == ArticleBias::short_side ? "看空" : "观察") +
           "_宏观策略包";
  // The direction score here divides by the summed weights, unlike the value that chose the
  // consensus, so it can differ: 0.7535 / 2.2605 = 0.3333 in the two-against-one case. A weight
  // sum below 1 is divided by 1.
  return Json{{"symbol", symbol},
              {"article_count", imports.size()},
              {"bias_counts", bias_counts},
              {"type_counts", type_counts},
              {"consensus_bias", to_text(consensus)},
              {"consensus_state", state},
              {"conflict_degree", conflict},
              {"weighted_direction_score", pack_round4(weighted_sum / std::max(1.0, weight_total))},
              {"avg_confidence", pack_round4(avg_conf)},
              {"avg_freshness_score", pack_round4(avg_fresh)},
              {"avg_source_score", pack_round4(avg_src)},
              {"articles", articles},
              {"evidence", evidence},
              {"strategy_style", style},
              {"time_horizon", intraday ? "intraday" : "swing"},
              {"article_type", to_text(dominant_type)},
              {"execution_mode", to_text(mode)},
              {"thesis", thesis},
              {"strategy_name", name},
              {"confidence", pack_round4(confidence)}};
}

// Builds the document as a flat list of lines in which empty strings become the blank lines
// between sections. Rule texts come from the helpers shared with single-article drafts, chosen by
// the dominant type and the consensus.
std::string render_pack_document(const Json& pack) {
  const ArticleType type = pack_type(pack);
  const ArticleBias bias = pack_bias(pack);
  std::vector<std::string> lines = {
      "策略名称：" + base::json_text_or(pack, "strategy_name"),
      "交易标的：" + base::json_text_or(pack, "symbol"),
      "聚合文章数：" + base::json_text(pack.value("article_count", Json(0))),
      "共识方向：" + base::json_text_or(pack, "consensus_bias"),
      "共识状态：" + base::json_text_or(pack, "consensus_state"),
      "方向冲突度：" + base::format_fixed(base::json_num(pack, "conflict_degree"), 2),
      "交易风格：" + base::json_text_or(pack, "strategy_style"),
      "时间尺度：" + base::json_text_or(pack, "time_horizon"),
      "", "聚合结论：", base::json_text_or(pack, "thesis"),
      "", "入场规则：", entry_condition_text(type, bias),
      "", "失效条件：", invalid_condition_text(bias),
      "", "止损规则：", stop_loss_text(type),
      "", "止盈规则：", take_profit_text(type, bias),
      "", "风险约束：",
      "- 单笔最大风险：" + base::format_fixed(conflicted(pack) ? 0.0035 : 0.005, 4),
      "- 最低执行置信度：" + std::to_string(pack_confidence_percent(pack)),
      "- 执行模式：" + base::json_text_or(pack, "execution_mode"),
      "", "文章清单："};
  for (const Json& a : pack.value("articles", Json::array()))
    lines.push_back("- [" + base::json_text_or(a, "bias") + "] " + base::json_text_or(a, "source") + " | " +
                    base::json_text_or(a, "title") + " | conf=" + base::shortest_repr(base::json_num(a, "confidence")));
  lines.push_back("");
  lines.push_back("核心证据：");
  for (const Json& e : pack.value("evidence", Json::array())) lines.push_back("- " + base::json_text(e));
  return base::trim(base::join(lines, "\n"));
}

// Expresses the same pack as settings: a conflicted pack lowers both the position cap and the risk
// multiplier, and a neutral one takes a smaller take-profit multiplier.
Json render_pack_payload(const Json& pack) {
  const ArticleType type = pack_type(pack);
  const ArticleBias bias = pack_bias(pack);
  const bool tight = conflicted(pack);
  Json bundle = Json::object();
  // A key absent from the pack is copied as null, so the bundle has the same set of keys each
  // time.
  for (const char* key : {"strategy_name", "symbol", "article_count", "consensus_bias", "consensus_state",
                          "strategy_style", "time_horizon", "confidence", "conflict_degree", "weighted_direction_score",
                          "avg_source_score", "avg_freshness_score", "avg_confidence", "bias_counts", "type_counts",
                          "articles", "evidence"})
    bundle[key] = pack.value(key, Json());
  return Json{{"strategy_name", base::json_text_or(pack, "strategy_name")},
              {"market_hypothesis", base::json_text_or(pack, "thesis")},
              {"direction_bias", to_text(bias)},
              {"entry_rule", entry_condition_text(type, bias)},
              {"invalid_condition", invalid_condition_text(bias)},
              {"exit_rule", take_profit_text(type, bias)},
              {"risk_constraints",
               {{"max_position_size", tight ? 0.0035 : 0.005},
                {"max_open_positions", 1},
                {"min_confidence", pack_confidence_percent(pack)},
                {"execution_mode", base::json_text_or(pack, "execution_mode")},
                {"conflict_degree", pack_round4(base::json_num(pack, "conflict_degree"))}}},
              {"base_engine", "ema_macd"},
              {"params",
               {{"timeframe", timeframe_for(base::json_text_or(pack, "time_horizon"))},
                {"risk_multiplier", tight ? 0.75 : 1.0},
                {"sl_multiplier", 1.1},
                {"tp_multiplier", bias == ArticleBias::neutral ? 0.9 : 1.2}}},
              {"article_bundle", bundle}};
}

// Cleans the address list, imports each address, then aggregates and renders. The preferred name
// goes to the pack only; each import gets an empty one.
Json import_articles_as_strategy_pack(const std::vector<std::string>& urls, const std::string& symbol,
                                      const std::string& preferred_name, bool force_heuristic,
                                      const std::string& temp_model, const ArticleFetcher& fetcher,
                                      const ArticleCompiler& llm_compiler) {
  std::vector<std::string> wanted;
  std::set<std::string> seen;
  for (const std::string& raw : urls) {
    std::string url = base::trim(raw);
    // Addresses are compared as trimmed text, so two spellings of one page count as two articles.
    // First-seen order is kept and decides whose evidence comes first.
    if (!url.empty() && seen.insert(url).second) wanted.push_back(std::move(url));
  }
  if (wanted.empty()) throw ArticleError("请至少提供一个有效链接");
  std::vector<Json> imports;
  Json results = Json::array();
  int used = 0;
  for (const std::string& url : wanted) {
    Json one = import_article_as_strategy_draft(url, symbol, "", force_heuristic, temp_model, fetcher, llm_compiler);
    // Refers into the import, so it must be read before that import is moved into the list below.
    const Json& record = one["llm"];
    const bool model_used = base::json_bool(record, "used");
    used += model_used;
    results.push_back(Json{{"url", url},
                           {"used", model_used},
                           {"model", base::json_text_or(record, "model")},
                           {"degraded_reason", base::json_text_or(record, "degraded_reason")}});
    imports.push_back(std::move(one));
  }
  const Json pack = aggregate_article_pack(imports, symbol, preferred_name);
  Json imports_json = Json::array();
  // Moving empties the imports, so this has to come after the aggregation that reads them.
  for (auto& one : imports) imports_json.push_back(std::move(one));
  return Json{{"pack", pack},
              {"name", base::json_text_or(pack, "strategy_name")},
              {"document", render_pack_document(pack)},
              {"optimized", render_pack_payload(pack)},
              {"imports", imports_json},
              {"llm", {{"used_count", used}, {"total_count", wanted.size()}, {"results", results}}}};
}

}  // namespace pelmora::authoring
