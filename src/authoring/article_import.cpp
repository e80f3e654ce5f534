/*
 * Turns an article address into a strategy draft: the article, a candidate, a name, a readable
 * document, a parameter payload and a record of the model call. The article is fetched and
 * extracted, then word lists and score tables build a complete heuristic candidate. Unless the
 * caller forbids it, a language model is asked for a candidate too, and its usable fields are laid
 * over the heuristic one within fixed bounds. A failed model call or unreadable reply therefore
 * still leaves a full draft. The execution mode is computed last, from the merged values, and
 * isn't taken from the model.
 */
#include "authoring/article_import.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "authoring/article_fetch.hpp"
#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/trading_types.hpp"
#include "llm/llm_call.hpp"
#include "llm/llm_config.hpp"

namespace pelmora::authoring {

namespace {
// One table serves both directions, enumerator to word and word to enumerator. The first match
// wins, so an enumerator or word should appear once.
template <class E, std::size_t N>
using WordTable = std::array<std::pair<E, std::string_view>, N>;

constexpr WordTable<ArticleType, 4> kTypeWords{{{ArticleType::news, "news"},
                                                {ArticleType::opinion, "opinion"},
                                                {ArticleType::education, "education"},
                                                {ArticleType::macro_analysis, "macro_analysis"}}};
// These words are upper-case, unlike those of the other tables, so normalize_candidate raises the
// model's bias to upper case before the lookup.
constexpr WordTable<ArticleBias, 3> kBiasWords{
    {{ArticleBias::long_side, "LONG"}, {ArticleBias::short_side, "SHORT"}, {ArticleBias::neutral, "NEUTRAL"}}};
constexpr WordTable<TimeHorizon, 4> kHorizonWords{{{TimeHorizon::scalp, "scalp"},
                                                   {TimeHorizon::swing, "swing"},
                                                   {TimeHorizon::intraday, "intraday"},
                                                   {TimeHorizon::template_only, "template"}}};
constexpr WordTable<ArticleExecution, 3> kExecutionWords{
    {{ArticleExecution::watch_only, "watch_only"},
     {ArticleExecution::paper_trade, "paper_trade"},
     {ArticleExecution::needs_manual_confirmation, "needs_manual_confirmation"}}};

// Returns an empty view for a value missing from the table, so a new enumerator needs an entry
// here. The views point at string literals and stay valid.
template <class E, std::size_t N>
std::string_view word_of(const WordTable<E, N>& table, E value) {
  for (const auto& [e, w] : table)
    if (e == value) return w;
  return "";
}
// The match is exact and case-sensitive; callers trim and change case first where they want to be
// lenient.
template <class E, std::size_t N>
std::optional<E> value_of(const WordTable<E, N>& table, std::string_view text) {
  for (const auto& [e, w] : table)
    if (w == text) return e;
  return std::nullopt;
}

// Source-score tiers, first match by substring of the lower-cased host.
struct ScoreTier {
  // A shorter token list is filled up with "", which source_score has to skip.
  double score;
  std::array<const char*, 4> tokens;  // empty entries unused
};
// The order decides when a host contains tokens of two tiers: the earlier tier wins.
constexpr std::array<ScoreTier, 3> kSourceTiers{{
    {0.92, {"reuters", "bloomberg", "ft.com", "wsj"}},        // agencies and financial papers
    {0.78, {"kitco", "fxstreet", "investing", "tradingview"}},  // market news, metals, charting
    {0.58, {"substack", "medium", "blog", ""}},               // newsletters and blogs
}};
// Lies above the newsletter tier, so an unlisted host scores 0.68 and "blog.example.com" 0.58.
constexpr double kOtherSourceScore = 0.68;

// The order is a precedence: a text with both "guide" and "breaking" is education, because that
// entry is tried first. Tokens must be lower-case, since they are searched for in lowered text.
const std::array<std::pair<ArticleType, std::vector<std::string>>, 3>& type_hints() {
  static const std::array<std::pair<ArticleType, std::vector<std::string>>, 3> kHints{{
      {ArticleType::education, {"how to", "guide", "tutorial", "what is", "教程", "指南", "入门", "教学"}},
      {ArticleType::opinion, {"opinion", "column", "editorial", "观点", "评论", "专栏"}},
      {ArticleType::news, {"breaking", "live updates", "developing", "快讯", "公布", "最新", "突发"}},
  }};
  return kHints;
}

// Hints must be lower-case. They may overlap, and each is counted by itself: one "rate cuts" also
// contains "rate cut" and adds 2 to the score.
const std::vector<std::string> kPositiveHints = {
    "gold rises", "gold gains", "gold advances", "bullish gold", "weaker dollar", "dollar weakens", "yield falls",
    "yields fall", "rate cut", "rate cuts", "safe haven demand", "safe-haven demand", "金价上涨", "黄金上涨",
    "黄金走强", "美元走弱", "收益率回落", "降息预期", "避险需求", "买盘支撑"};
const std::vector<std::string> kNegativeHints = {
    "gold falls", "gold drops", "gold slips", "bearish gold", "stronger dollar", "dollar strengthens",
    "yield rises", "yields rise", "hawkish fed", "profit taking", "金价下跌", "黄金承压", "黄金走弱", "美元走强",
    "收益率上行", "鹰派", "抛售压力"};
// Only the presence of one of these matters, so a sentence with "xauusd", which also contains
// "usd", gains nothing extra.
const std::vector<std::string> kEvidenceWords = {"gold", "xauusd", "usd", "dollar", "fed", "yield",
                                                 "inflation", "黄金", "美元", "通胀", "收益率", "避险"};

// The field names and allowed words must agree with the keys normalize_candidate reads and with
// the word tables above. A word changed only here would no longer be recognized, and the heuristic
// value would stay in its place.
constexpr const char* kCompilerPrompt =
    "你是黄金/XAUUSD 策略编译器。你的职责是把文章内容编译成可治理的策略候选 JSON。不要输出 markdown，不要解释，只输出一个 "
    "JSON 对象。字段必须包含：article_type, bias, strategy_name, strategy_style, time_horizon, thesis, "
    "entry_condition, invalid_condition, stop_loss_rule, take_profit_rule, evidence, confidence, "
    "risk_budget。article_type 只能是 news/macro_analysis/opinion/education。bias 只能是 "
    "LONG/SHORT/NEUTRAL。time_horizon 只能是 scalp/intraday/swing/template。confidence 在 0 到 1 之间。risk_budget "
    "只包含 max_risk_per_trade 和 max_attempts。如果文章不足以形成可交易机会，bias 返回 NEUTRAL，execution "
    "倾向应体现在 thesis 和条件里。";

double round4(double x) { return base::round_half_even(x, 4); }

// Non-overlapping occurrences of `needle` in `hay`.
int count_occurrences(const std::string& hay, const std::string& needle) {
  // The needle must not be empty: the search position would then never advance and the loop
  // wouldn't end.
  int n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

int hint_score(const std::string& text, const std::vector<std::string>& hints) {
  int total = 0;
  for (const auto& h : hints) total += count_occurrences(text, h);
  return total;
}

bool contains_any(const std::string& text, const std::vector<std::string>& tokens) {
  return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return text.find(t) != std::string::npos; });
}

std::string text_field(const Json& obj, std::string_view key) { return base::json_text_or(obj, key); }

// Looks at the title, the description and the first 3000 characters of the text. An article
// without a hint is taken as macro analysis.
ArticleType classify_type(const Json& article) {
  const std::string text = base::to_lower(text_field(article, "title") + " " + text_field(article, "description") +
                                          " " + base::utf8_truncate(text_field(article, "text"), 3000));
  for (const auto& [type, tokens] : type_hints())
    if (contains_any(text, tokens)) return type;
  return ArticleType::macro_analysis;
}

ArticleBias classify_bias(const Json& article) {
  // The summary is made from sentences of the text, so a hint in the article's opening can count
  // in both and weighs double.
  const std::string text =
      base::to_lower(text_field(article, "title") + " " + text_field(article, "description") + " " +
                     text_field(article, "summary") + " " + base::utf8_truncate(text_field(article, "text"), 4000));
  const int positive = hint_score(text, kPositiveHints);
  const int negative = hint_score(text, kNegativeHints);
  // A lead of at least 2 is needed: 3 against 1 is a direction, 3 against 2 stays neutral.
  if (positive - negative >= 2) return ArticleBias::long_side;
  if (negative - positive >= 2) return ArticleBias::short_side;
  return ArticleBias::neutral;
}

// Never yields scalp; that horizon can only come from the model's reply.
TimeHorizon horizon_for(ArticleType type) {
  switch (type) {
    case ArticleType::education: return TimeHorizon::template_only;
    case ArticleType::opinion: return TimeHorizon::swing;
    default: return TimeHorizon::intraday;
  }
}

// The bias matters only for macro analysis; the other types have one style each.
std::string style_for(ArticleType type, ArticleBias bias) {
  switch (type) {
    case ArticleType::news: return "event_reaction";
    case ArticleType::education: return "strategy_template";
    case ArticleType::opinion: return "bias_filter";
    default: return bias == ArticleBias::neutral ? "watchlist_bias" : "pullback_continuation";
  }
}

// Collects up to four sentences in text order, not the four best, since the loop stops at the
// fourth that qualifies.
std::vector<std::string> evidence_lines(const Json& article) {
  std::vector<std::string> evidence;
  for (const std::string& sentence : split_sentences(text_field(article, "text"))) {
    const std::string lower = base::to_lower(sentence);
    const long long length_part = std::min<long long>(3, static_cast<long long>(base::utf8_length(sentence) / 60));
    // A key word gives 2 points and each full 60 characters 1, up to 3. A sentence with a key word
    // needs 60 characters to reach the threshold of 3, one without needs 180.
    const long long score = (contains_any(lower, kEvidenceWords) ? 2 : 0) + length_part;
    if (score >= 3) evidence.push_back(sentence);
    if (evidence.size() >= 4) break;
  }
  const std::string summary = text_field(article, "summary");
  // The summary stands in when no sentence qualifies, so the list is empty only if the summary is
  // empty too.
  if (evidence.empty() && !summary.empty()) evidence.push_back(summary);
  return evidence;
}

// Has no word for neutral, which would read as long; entry_condition_text returns before calling
// it in that case.
std::string side_word(ArticleBias bias) { return bias == ArticleBias::short_side ? "空头" : "多头"; }

std::string bias_word(ArticleBias bias) {
  switch (bias) {
    case ArticleBias::long_side: return "看多";
    case ArticleBias::short_side: return "看空";
    default: return "观察";
  }
}

std::string type_word(ArticleType type) {
  switch (type) {
    case ArticleType::news: return "事件驱动";
    case ArticleType::opinion: return "观点过滤";
    case ArticleType::education: return "模板提炼";
    default: return "宏观框架";
  }
}

Json string_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// A model value read as a finite real; absent when unreadable.
std::optional<double> model_real(const Json& value) {
  auto v = base::json_to_number(value);
  // Infinity and NaN are refused here because the clamps that follow can't bring a NaN into range.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// A model value made a whole number (a real cut toward zero); absent when unreadable.
std::optional<long long> model_whole(const Json& value) {
  // Models often quote their numbers, so text is accepted as well; lists, objects and null count
  // as absent.
  if (value.is_string()) return base::integer_from_text(value.get<std::string>());
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number()) return base::whole_part(value.get<double>());
  return std::nullopt;
}

// Falls back to the heuristic text when the model's value is missing, falsy or blank, so a reply
// can't empty a field.
std::string trimmed_model_text(const Json& model, const Json& heuristic, const char* key) {
  const Json* v = base::json_find(model, key);
  std::string text = v && base::json_truthy(*v) ? base::trim(base::json_text(*v)) : "";
  return text.empty() ? base::json_text_or(heuristic, key) : text;
}

// Gives the record its full set of keys before the call, so a failed call leaves the same shape
// with blank or null values.
Json record_defaults(bool used) {
  return Json{{"used", used},       {"model", ""},       {"provider", ""},      {"api_type", ""},
              {"error_type", ""},   {"http_status", nullptr}, {"provider_error", ""}, {"usage", Json::object()},
              {"cost_usd", nullptr}, {"retry_count", 0},   {"attempt_count", 1}};
}

// An unreadable bias counts as neutral, which leads to watch-only execution.
ArticleBias bias_of(const Json& candidate) {
  return article_bias_from_text(base::json_text_or(candidate, "bias")).value_or(ArticleBias::neutral);
}
ArticleType type_of(const Json& candidate) {
  return article_type_from_text(base::json_text_or(candidate, "article_type")).value_or(ArticleType::macro_analysis);
}

// Rounds instead of cutting: 0.29 * 100 is slightly below 29 in binary floating point, and a plain
// cast would give 28.
int confidence_percent(double confidence) { return static_cast<int>(base::round_half_even(confidence * 100.0, 0)); }

std::string render_document(const std::string& name, const Json& c) {
  // The value returned is a temporary; binding it to a const reference keeps it alive to the end
  // of the function.
  const Json& budget = c.value("risk_budget", Json::object());
  // The empty strings become the blank lines between sections once the list is joined, and the
  // closing trim removes blank ends.
  std::vector<std::string> lines = {
      "策略名称：" + name,
      "来源文章：" + text_field(c, "article_title"),
      "文章来源：" + text_field(c, "source"),
      "文章链接：" + text_field(c, "url"),
      "发布时间：" + base::json_text_or(c, "published_at", "unknown"),
      "文章类型：" + text_field(c, "article_type"),
      "交易标的：" + text_field(c, "symbol"),
      "方向偏置：" + text_field(c, "bias"),
      "交易风格：" + text_field(c, "strategy_style"),
      "时间尺度：" + text_field(c, "time_horizon"),
      "", "市场假设：", text_field(c, "thesis"),
      "", "入场规则：", text_field(c, "entry_condition"),
      "", "失效条件：", text_field(c, "invalid_condition"),
      "", "止损规则：", text_field(c, "stop_loss_rule"),
      "", "止盈规则：", text_field(c, "take_profit_rule"),
      "", "风险约束：",
      "- 单笔最大风险：" + base::format_fixed(base::json_num(budget, "max_risk_per_trade"), 4),
      "- 最大试错次数：" + base::json_text(budget.value("max_attempts", Json(0))),
      "- 执行模式：" + text_field(c, "execution_mode"),
      "", "证据摘录："};
  for (const auto& e : c.value("evidence", Json::array())) lines.push_back("- " + base::json_text(e));
  return base::trim(base::join(lines, "\n"));
}

Json render_payload(const std::string& name, const Json& c, const Json& article) {
  const Json& budget = c.value("risk_budget", Json::object());
  const double confidence = base::json_num(c, "confidence");
  // The same whole percentage feeds min_confidence and the choice of risk multiplier, so the two
  // agree: 64 takes 0.8, 65 takes 1.0.
  const int pct = confidence_percent(confidence);
  const bool neutral = bias_of(c) == ArticleBias::neutral;
  // The exit rule carries the take-profit text; the stop-loss text appears only in the document.
  // Title and summary come from the article, the remaining import fields from the candidate.
  return Json{
      {"strategy_name", name},
      {"market_hypothesis", text_field(c, "thesis")},
      {"direction_bias", text_field(c, "bias")},
      {"entry_rule", text_field(c, "entry_condition")},
      {"invalid_condition", text_field(c, "invalid_condition")},
      {"exit_rule", text_field(c, "take_profit_rule")},
      {"risk_constraints",
       {{"max_position_size", base::json_num(budget, "max_risk_per_trade", 0.005)},
        {"max_open_positions", 1},
        {"min_confidence", pct},
        {"execution_mode", text_field(c, "execution_mode")}}},
      {"base_engine", "ema_macd"},
      {"params",
       {{"timeframe", timeframe_for(text_field(c, "time_horizon"))},
        {"risk_multiplier", pct < 65 ? 0.8 : 1.0},
        {"sl_multiplier", 1.0},
        {"tp_multiplier", neutral ? 0.8 : 1.2}}},
      {"article_import",
       {{"url", text_field(c, "url")},
        {"title", text_field(article, "title")},
        {"source", text_field(c, "source")},
        {"published_at", text_field(c, "published_at")},
        {"article_type", text_field(c, "article_type")},
        {"bias", text_field(c, "bias")},
        {"strategy_style", text_field(c, "strategy_style")},
        {"time_horizon", text_field(c, "time_horizon")},
        {"summary", text_field(article, "summary")},
        {"confidence", c.value("confidence", Json(0.0))},
        {"freshness_score", c.value("freshness_score", Json(0.0))},
        {"source_score", c.value("source_score", Json(0.0))},
        {"evidence", c.value("evidence", Json::array())}}},
  };
}
}  // namespace

std::string_view to_text(ArticleType type) { return word_of(kTypeWords, type); }
std::string_view to_text(ArticleBias bias) { return word_of(kBiasWords, bias); }
std::string_view to_text(TimeHorizon horizon) { return word_of(kHorizonWords, horizon); }
std::string_view to_text(ArticleExecution mode) { return word_of(kExecutionWords, mode); }
std::optional<ArticleType> article_type_from_text(std::string_view text) { return value_of(kTypeWords, text); }
std::optional<ArticleBias> article_bias_from_text(std::string_view text) { return value_of(kBiasWords, text); }
std::optional<TimeHorizon> time_horizon_from_text(std::string_view text) { return value_of(kHorizonWords, text); }

double source_score(const std::string& source) {
  const std::string host = base::to_lower(source);
  // Empty tokens must be skipped, since an empty string is found in every host and the last tier
  // would then match all that reach it.
  for (const ScoreTier& tier : kSourceTiers)
    for (const char* token : tier.tokens)
      if (*token && host.find(token) != std::string::npos) return tier.score;
  return kOtherSourceScore;
}

double freshness_score(const std::string& published_at) {
  const std::string text = base::trim(published_at);
  // A missing or unreadable date gets a middling 0.45, below an article of up to a week (0.55) and
  // above an older one (0.35).
  if (text.empty()) return 0.45;
  const auto when = base::parse_iso(text);
  if (!when) return 0.45;
  // A date in the future counts as zero hours old and so gets the highest score, 0.95.
  const double hours = std::max(0.0, base::to_epoch(base::now()) - base::to_epoch(*when)) / 3600.0;
  // The bounds are inclusive and tried from the shortest: 24 hours gives 0.85, 30 hours gives
  // 0.72.
  if (hours <= 6) return 0.95;
  if (hours <= 24) return 0.85;
  if (hours <= 72) return 0.72;
  if (hours <= 168) return 0.55;
  return 0.35;
}

// Neutral is settled first for every type, as there is no side to name. Opinion and macro analysis
// share the last text.
std::string entry_condition_text(ArticleType type, ArticleBias bias) {
  if (bias == ArticleBias::neutral) return "仅观察，等待价格结构与动量重新同向后再进入候选池。";
  const std::string side = side_word(bias);
  if (type == ArticleType::news) return "等待 15m 首次冲击后回踩确认，且 " + side + " 动量没有快速衰减时，再考虑进入。";
  if (type == ArticleType::education)
    return "把文章里的 " + side + " 思路沉淀为模板，需额外叠加结构与风险过滤后才允许交易。";
  return "等待 15m 结构顺势回踩/反抽确认，且价差与流动性正常，再考虑 " + side + " 入场。";
}

std::string invalid_condition_text(ArticleBias bias) {
  if (bias == ArticleBias::long_side) return "美元和收益率同步走强，且价格跌回关键支撑下方，则本次文章逻辑失效。";
  if (bias == ArticleBias::short_side)
    return "美元转弱且避险买盘重新抬升，价格重新站回关键阻力上方，则本次文章逻辑失效。";
  return "若新的宏观事件或结构信号与文章结论冲突，则维持观望并放弃执行。";
}

std::string stop_loss_text(ArticleType type) {
  return type == ArticleType::news ? "止损放在事件脉冲结构低/高点之外，并至少保留 1.2 ATR 呼吸空间。"
                                   : "止损放在最近结构拐点之外，并至少保留 1.0-1.2 ATR 呼吸空间。";
}

// Neutral goes before the type here too, so neutral news gets the observation text and not the
// event plan.
std::string take_profit_text(ArticleType type, ArticleBias bias) {
  if (bias == ArticleBias::neutral) return "不执行主动止盈计划，仅记录观察结果。";
  if (type == ArticleType::news) return "1R 减仓，2R 后转保护并跟踪事件后续延续性。";
  return "1R 分批减仓，2R 后启用保本和跟踪止盈。";
}

ArticleExecution execution_mode_for(ArticleType type, ArticleBias bias, double confidence, double freshness) {
  // No score can lift a neutral or educational article above watch-only.
  if (bias == ArticleBias::neutral || type == ArticleType::education) return ArticleExecution::watch_only;
  // Freshness of 0.75 is reached only by the 0.95 and 0.85 steps, that is, within 24 hours.
  // Confidence 0.8 with freshness 0.72 therefore falls through to paper trading.
  if (confidence >= 0.74 && freshness >= 0.75) return ArticleExecution::needs_manual_confirmation;
  if (confidence >= 0.6) return ArticleExecution::paper_trade;
  return ArticleExecution::watch_only;
}

std::string timeframe_for(std::string_view horizon) {
  using core::Timeframe;
  // The optional is compared directly, so an unknown word matches none of the cases and gets the
  // five-minute frame, as intraday does.
  const auto h = time_horizon_from_text(horizon);
  if (h == TimeHorizon::scalp) return std::string(core::to_text(Timeframe::m1));
  if (h == TimeHorizon::swing) return std::string(core::to_text(Timeframe::h1));
  if (h == TimeHorizon::template_only) return std::string(core::to_text(Timeframe::m15));
  return std::string(core::to_text(Timeframe::m5));
}

// Fills every field the candidate needs, because normalize_candidate starts from this object and
// only replaces parts of it.
Json build_heuristic_candidate(const Json& article, const std::string& symbol) {
  const ArticleType type = classify_type(article);
  const ArticleBias bias = classify_bias(article);
  const std::string source = text_field(article, "source");
  const double src = source_score(source);
  const double fresh = freshness_score(text_field(article, "published_at"));
  const std::vector<std::string> evidence = evidence_lines(article);
  // Example: source 0.78, freshness 0.72 and two evidence lines give 0.42 + 0.1716 + 0.1296 + 0.08
  // = 0.8012. With 0.92, 0.95 and four lines the sum is 0.9534 and is capped at 0.86.
  const double confidence =
      std::clamp(0.42 + 0.22 * src + 0.18 * fresh + 0.04 * static_cast<double>(evidence.size()), 0.38, 0.86);
  std::string thesis = base::trim(text_field(article, "summary"));
  if (thesis.empty()) thesis = base::trim(text_field(article, "title"));
  const bool news = type == ArticleType::news;
  // The name takes the source up to its first dot: "example.com" with a long news article gives
  // "EXAMPLE_看多_事件驱动". News gets the smaller budget, 0.003 and one attempt. The execution mode
  // uses the unrounded scores.
  return Json{
      {"article_type", to_text(type)},
      {"symbol", symbol},
      {"bias", to_text(bias)},
      {"strategy_name", base::to_upper(source.substr(0, source.find('.'))) + "_" + bias_word(bias) + "_" + type_word(type)},
      {"strategy_style", style_for(type, bias)},
      {"time_horizon", to_text(horizon_for(type))},
      {"thesis", thesis},
      {"entry_condition", entry_condition_text(type, bias)},
      {"invalid_condition", invalid_condition_text(bias)},
      {"stop_loss_rule", stop_loss_text(type)},
      {"take_profit_rule", take_profit_text(type, bias)},
      {"risk_budget", {{"max_risk_per_trade", news ? 0.003 : 0.005}, {"max_attempts", news ? 1 : 2}}},
      {"evidence", string_list(evidence)},
      {"confidence", round4(confidence)},
      {"freshness_score", round4(fresh)},
      {"source_score", round4(src)},
      {"execution_mode", to_text(execution_mode_for(type, bias, confidence, fresh))},
  };
}

// Starts from a copy of the heuristic candidate and replaces a field only where the model's value
// is usable. Keys not named below, such as symbol or additions by the model, have no influence on
// the result.
Json normalize_candidate(const Json& model_in, const Json& heuristic) {
  const Json model = model_in.is_object() ? model_in : Json::object();
  Json out = heuristic;
  // A missing value gives "", which is in none of the word tables, so the heuristic word stays.
  const auto model_word = [&](const char* key) -> std::string {
    const Json* v = base::json_find_set(model, key);
    return v ? base::trim(base::json_text(*v)) : "";
  };
  if (auto t = article_type_from_text(model_word("article_type"))) out["article_type"] = to_text(*t);
  if (auto b = article_bias_from_text(base::to_upper(model_word("bias")))) out["bias"] = to_text(*b);
  if (auto h = time_horizon_from_text(base::to_lower(model_word("time_horizon")))) out["time_horizon"] = to_text(*h);

  // Takes the first four non-blank entries. A list with nothing usable leaves the heuristic
  // evidence in place instead of clearing it.
  if (const Json* ev = base::json_find(model, "evidence"); ev && ev->is_array()) {
    Json kept = Json::array();
    for (const Json& item : *ev) {
      const std::string line = base::trim(base::json_text(item));
      if (!line.empty() && kept.size() < 4) kept.push_back(line);
    }
    if (!kept.empty()) out["evidence"] = kept;
  }

  const Json* budget_in = base::json_find(model, "risk_budget");
  const Json budget = budget_in && budget_in->is_object() ? *budget_in : Json::object();
  // The two limits are replaced one by one, so a reply with only one readable limit keeps the
  // heuristic value of the other.
  Json risk = heuristic.value("risk_budget", Json::object());
  // Keeps the risk between 0.001 and 0.02 whatever the model asks for: a reply of 0.5 becomes
  // 0.02.
  if (const Json* v = base::json_find(budget, "max_risk_per_trade"))
    if (auto r = model_real(*v)) risk["max_risk_per_trade"] = round4(std::clamp(*r, 0.001, 0.02));
  // Keeps the attempts between 1 and 3, so 10 becomes 3 and 0 becomes 1.
  if (const Json* v = base::json_find(budget, "max_attempts"))
    if (auto n = model_whole(*v)) risk["max_attempts"] = std::clamp<long long>(*n, 1, 3);
  out["risk_budget"] = risk;

  // The model may use the full range from 0 to 1, wider than the 0.38 to 0.86 of the heuristic.
  if (const Json* v = base::json_find(model, "confidence"))
    if (auto r = model_real(*v)) out["confidence"] = round4(std::clamp(*r, 0.0, 1.0));
  // Both scores are taken from the heuristic, so the model can't make an old article look fresh or
  // raise its source.
  out["freshness_score"] = round4(base::json_num(heuristic, "freshness_score"));
  out["source_score"] = round4(base::json_num(heuristic, "source_score"));

  for (const char* key : {"strategy_name", "strategy_style", "thesis", "entry_condition", "invalid_condition",
                          "stop_loss_rule", "take_profit_rule"})
    out[key] = trimmed_model_text(model, heuristic, key);

  // Has to come after the merge, because it reads the final type, bias and confidence. Example: a
  // model bias of LONG with confidence 0.9 and freshness 0.45 gives paper trading on an article
  // that isn't educational.
  out["execution_mode"] = to_text(execution_mode_for(type_of(out), bias_of(out), base::json_num(out, "confidence"),
                                                     base::json_num(out, "freshness_score")));
  return out;
}

std::optional<Json> parse_model_object(std::string_view reply) {
  std::string text = base::trim(reply);
  if (text.rfind("```", 0) == 0) {
    // Removes 7 characters for "```json" and 3 for a bare fence. The longer form must be tested,
    // or "json" would be left in front of the object.
    text.erase(0, text.rfind("```json", 0) == 0 ? 7 : 3);
    if (text.size() >= 3 && text.compare(text.size() - 3, 3, "```") == 0) text.erase(text.size() - 3);
    text = base::trim(text);
  }
  // The model's reply is outside input: read within the bounded reader's limits.
  base::JsonLimits limits;
  // At most 1 MiB and 16 levels of nesting; the same limits hold for the second attempt below.
  limits.max_bytes = std::size_t{1} << 20;
  limits.max_depth = 16;
  std::optional<Json> parsed = base::parse_bounded_json(text, limits).value;
  // Second attempt for an object wrapped in prose: it reads from the first "{" to the last "}". A
  // closing fence followed by more text is also handled this way.
  if (!parsed) {
    const std::size_t open = text.find('{');
    const std::size_t close = text.rfind('}');
    if (open != std::string::npos && close != std::string::npos && close > open)
      parsed = base::parse_bounded_json(std::string_view(text).substr(open, close - open + 1), limits).value;
  }
  // Valid JSON that isn't an object, such as a list, counts as unreadable, since the merge works
  // by key.
  if (parsed && parsed->is_object()) return parsed;
  return std::nullopt;
}

// Returns the candidate and the call record. The failures handled here give an empty candidate,
// with the cause under degraded_reason.
std::pair<std::optional<Json>, Json> compile_article_with_model(const Json& article, const std::string& symbol,
                                                                 const std::string& temp_model) {
  Json record = record_defaults(false);
  // The article text is cut to 6000 characters to bound the size of the request.
  const Json message{{"url", text_field(article, "url")},
                     {"source", text_field(article, "source")},
                     {"title", text_field(article, "title")},
                     {"published_at", text_field(article, "published_at")},
                     {"summary", text_field(article, "summary")},
                     {"content_excerpt", base::utf8_truncate(text_field(article, "text"), 6000)},
                     {"symbol", symbol}};
  llm::AgentCallOptions options;
  options.temperature = 0.2;
  options.max_tokens = 900;
  options.timeout_s = 90;
  // Asks for a JSON object, but the reply is still checked by parse_model_object and not taken on
  // faith.
  options.response_format = Json{{"type", "json_object"}};
  if (!temp_model.empty()) options.model_override = temp_model;  // accepted, without effect: the role's model answers
  llm::LLMCallResult result;
  try {
    result = llm::call_agent_llm(llm::ROLE_STRATEGY_DEVELOPER, kCompilerPrompt, base::dump_pretty(message), options);
  } catch (const std::exception& e) {
    // The model path is advisory: the heuristic candidate stands.
    base::log_warning_once(std::string("[authoring] article compile unavailable: ") + e.what());
    record["degraded_reason"] = "llm_import_failed:exception";
    return {std::nullopt, record};
  }
  record["model"] = result.model;
  // The part before the first slash: "vendor/name" gives "vendor", and a model name without a
  // slash gives an empty provider.
  record["provider"] = result.model.substr(0, result.model.find('/') == std::string::npos ? 0 : result.model.find('/'));
  // Tested before the content is read, so the call's own reason is recorded rather than a parsing
  // failure.
  if (result.degraded) {
    record["degraded_reason"] = result.degraded_reason.empty() ? "llm_degraded" : result.degraded_reason;
    return {std::nullopt, record};
  }
  auto candidate = parse_model_object(result.content);
  if (!candidate) {
    record["degraded_reason"] = "llm_invalid_json";
    record["error_type"] = "llm_invalid_json";
    return {std::nullopt, record};
  }
  // Set only after the reply has been parsed, so "used" means that a candidate was obtained, not
  // merely that a call was made.
  record["used"] = true;
  record["latency_ms"] = result.latency_ms;
  return {candidate, record};
}

Json import_article_as_strategy_draft(const std::string& url_in, const std::string& symbol,
                                      const std::string& preferred_name, bool force_heuristic,
                                      const std::string& temp_model, const ArticleFetcher& fetcher,
                                      const ArticleCompiler& llm_compiler) {
  const std::string url = base::trim(url_in);
  if (url.empty()) throw ArticleError("缺少文章链接");
  // Checked here and not left to the download, because a fetcher passed in by the caller takes the
  // download's place.
  if (!base::starts_with_ci(url, "http://") && !base::starts_with_ci(url, "https://"))
    throw ArticleError("仅支持 http/https 链接");
  const Json fetched = fetcher ? fetcher(url) : download_article_html(url);
  // After redirects the final address is the one stored, and the source name and score follow from
  // it; the given address serves when the fetch reports none.
  const std::string final_url = base::json_text_or(fetched, "url", url);
  const Json article = extract_article_payload(final_url, base::json_text_or(fetched, "html"));
  // Built in each case, as it is the base for the merge and the fallback for the name. Errors of
  // fetching and extraction are not caught and reach the caller.
  const Json heuristic = build_heuristic_candidate(article, symbol);

  std::optional<Json> model_candidate;
  // With force_heuristic the record stays this short form, without the keys record_defaults would
  // add.
  Json record{{"used", false}};
  if (!force_heuristic) {
    auto [candidate, call_record] =
        llm_compiler ? llm_compiler(article, symbol, base::trim(temp_model))
                     : compile_article_with_model(article, symbol, base::trim(temp_model));
    model_candidate = std::move(candidate);
    record = std::move(call_record);
  }
  // An absent model candidate becomes an empty object, so the purely heuristic draft goes through
  // the same merge as the others.
  const Json normalized = normalize_candidate(model_candidate.value_or(Json::object()), heuristic);
  Json candidate{{"url", text_field(article, "url")},
                 {"source", text_field(article, "source")},
                 {"article_title", text_field(article, "title")},
                 {"published_at", text_field(article, "published_at")},
                 {"article_summary", text_field(article, "summary")}};
  // The merged keys don't overlap with the article keys above, so this adds fields without
  // replacing the address, source or title.
  for (const auto& [key, value] : normalized.items()) candidate[key] = value;

  std::string name = base::trim(preferred_name.empty() ? text_field(candidate, "strategy_name") : preferred_name);
  // A name of blanks or a single character is replaced by the heuristic name, not by the model's.
  // Example: a preferred name of "  " is trimmed to nothing and ends up here.
  if (base::utf8_length(name) < 2) name = text_field(heuristic, "strategy_name");
  // The document and the payload are rendered from the same name and candidate, so the readable
  // draft and its parameters agree.
  return Json{{"article", article},
              {"candidate", candidate},
              {"name", name},
              {"document", render_document(name, candidate)},
              {"optimized", render_payload(name, candidate, article)},
              {"llm", record}};
}

}  // namespace pelmora::authoring
