#pragma once
// A strategy pack: several web articles weighed into one macro strategy
// draft. Each address is imported on its own (article_import.hpp), one
// after another; the articles' biases are weighed by confidence, freshness
// and source quality into a consensus (aligned, weak, mixed, conflicted),
// their disagreement measured as a conflict degree (0 to 0.5), and one
// draft document and one optimised payload rendered, whose risk settings
// tighten when the disagreement is large. The first article that fails to
// import fails the whole pack with its error (ArticleError); no partial
// pack is built.

#include <string>
#include <vector>

#include "authoring/article_import.hpp"
#include "base/json.hpp"

namespace pelmora::authoring {

// The pack record from import results (each with `article` and
// `candidate`); throws ArticleError "没有可聚合的文章" for none.
Json aggregate_article_pack(const std::vector<Json>& imports, const std::string& symbol,
                            const std::string& preferred_name = "");

// The pack's draft document and optimised payload.
std::string render_pack_document(const Json& pack);
Json render_pack_payload(const Json& pack);

// {pack, name, document, optimized, imports, llm {used_count, total_count,
// results [{url, used, model, degraded_reason}]}}. Addresses are trimmed,
// empty ones and repeats dropped; none left: "请至少提供一个有效链接".
Json import_articles_as_strategy_pack(const std::vector<std::string>& urls, const std::string& symbol = "XAUUSD",
                                      const std::string& preferred_name = "", bool force_heuristic = false,
                                      const std::string& temp_model = "", const ArticleFetcher& fetcher = nullptr,
                                      const ArticleCompiler& llm_compiler = nullptr);

}  // namespace pelmora::authoring
