#pragma once
// One web article turned into a custom strategy draft.
//
// The article is fetched and extracted (article_fetch.hpp); a heuristic
// candidate is built from keyword tables and scores; unless the caller
// forces the heuristic, the developer-role model (llm/llm_call.hpp,
// role "AI 策略开发师", json_object replies, 90 s) compiles the article into
// a candidate; a normaliser keeps every value of that candidate inside the
// fixed vocabularies and bounds, falling back to the heuristic's value
// field by field. A model that is not configured, fails or answers without
// a usable object never ends the import: the heuristic candidate stands and
// the model-call record says why. The result is rendered as a draft
// document (labelled Chinese text) and an optimised payload.
//
// Only http and https addresses are fetched; nothing from the article
// decides a file path.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace pelmora::authoring {

enum class ArticleType { news, opinion, education, macro_analysis };
enum class ArticleBias { long_side, short_side, neutral };
enum class TimeHorizon { scalp, swing, intraday, template_only };
enum class ArticleExecution { watch_only, paper_trade, needs_manual_confirmation };

std::string_view to_text(ArticleType type);
std::string_view to_text(ArticleBias bias);
std::string_view to_text(TimeHorizon horizon);
std::string_view to_text(ArticleExecution mode);
std::optional<ArticleType> article_type_from_text(std::string_view text);   // exact
std::optional<ArticleBias> article_bias_from_text(std::string_view text);   // exact, upper case
std::optional<TimeHorizon> time_horizon_from_text(std::string_view text);   // exact, lower case

// Takes an address; returns a fetch result {url, status_code, content_type, html}.
using ArticleFetcher = std::function<Json(const std::string& url)>;
// Takes (article record, symbol, temporary model); returns the model's
// candidate (absent when none) and the model-call record.
using ArticleCompiler =
    std::function<std::pair<std::optional<Json>, Json>(const Json& article, const std::string& symbol,
                                                        const std::string& temp_model)>;

// The score of a source host, by the first tier whose token it holds
// (0.92 agencies and financial papers, 0.78 market-news and charting
// portals, 0.58 newsletter and blog platforms, else 0.68).
double source_score(const std::string& source);

// Freshness of a publication time (ISO 8601; "Z" and naive times read as
// UTC), by its age now: 0.95 / 0.85 / 0.72 / 0.55 / 0.35; 0.45 when empty
// or unreadable.
double freshness_score(const std::string& published_at);

// The heuristic candidate from an article record (fields from
// article_type on).
Json build_heuristic_candidate(const Json& article, const std::string& symbol);

// The rule texts and the execution mode, shared with the strategy pack.
std::string entry_condition_text(ArticleType type, ArticleBias bias);
std::string invalid_condition_text(ArticleBias bias);
std::string stop_loss_text(ArticleType type);
std::string take_profit_text(ArticleType type, ArticleBias bias);
ArticleExecution execution_mode_for(ArticleType type, ArticleBias bias, double confidence, double freshness);
// The timeframe of a horizon: scalp M1, swing H1, template M15, else M5.
std::string timeframe_for(std::string_view horizon);

// The model candidate normalised against the heuristic one (a non-map
// model candidate counts as empty).
Json normalize_candidate(const Json& model, const Json& heuristic);

// The developer-role compile: (candidate or absent, model-call record).
std::pair<std::optional<Json>, Json> compile_article_with_model(const Json& article, const std::string& symbol,
                                                                 const std::string& temp_model);
// A model reply parsed as one object by the bounded reader (1 MiB, 16
// levels): fences removed, else the span from the first "{" to the last
// "}"; absent when no object results.
std::optional<Json> parse_model_object(std::string_view reply);

// {article, candidate, name, document, optimized, llm}. Throws ArticleError
// with "缺少文章链接", "仅支持 http/https 链接" or the fetch or extraction error.
Json import_article_as_strategy_draft(const std::string& url, const std::string& symbol = "XAUUSD",
                                      const std::string& preferred_name = "", bool force_heuristic = false,
                                      const std::string& temp_model = "", const ArticleFetcher& fetcher = nullptr,
                                      const ArticleCompiler& llm_compiler = nullptr);

}  // namespace pelmora::authoring
