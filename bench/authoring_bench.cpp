// Article ingestion without the network: the extraction of a 1.5 MB article
// page (the read limit) through the HTML push parser into the article
// record, one heuristic strategy candidate from an extracted article, and
// the rule-based optimise and evaluate of a 5,000-character strategy document.
#include <benchmark/benchmark.h>

#include <string>

#include "authoring/article_fetch.hpp"
#include "authoring/article_import.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "dashboard/strategies/draft_compiler.hpp"

using namespace pelmora;

namespace {

// A news page of about `bytes`: head meta tags, navigation, scripts and
// styles, and paragraphs in English and Chinese.
std::string article_page(std::size_t bytes) {
  std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Gold rises as the dollar weakens</title>"
      "<meta property=\"og:title\" content=\"Gold rises as the dollar weakens\">"
      "<meta name=\"description\" content=\"Bullion climbs as yields fall.\">"
      "<meta property=\"article:published_time\" content=\"2026-12-15T08:00:00Z\">"
      "<style>body { font-family: sans-serif } .nav { color: #333 }</style></head><body>"
      "<header><nav><ul><li>Home</li><li>Markets</li><li>Commodities</li></ul></nav></header><article>";
  for (int i = 0; html.size() < bytes; ++i) {
    html += "<p>Paragraph " + std::to_string(i) +
            ": gold rises as the dollar weakens and yields fall; traders price rate cuts &amp; safe-haven demand.</p>"
            "<p>第" + std::to_string(i) + "段：黄金上涨，美元走弱，降息预期升温，避险需求支撑金价。</p>"
            "<script>window.dataLayer = window.dataLayer || []; dataLayer.push({'slot': " + std::to_string(i) + "});</script>"
            "<div class=\"ad\"><svg><path d=\"M0 0L10 10\"/></svg><span>Advertisement</span></div>";
  }
  return html + "</article><footer>Copyright</footer></body></html>";
}

void BM_ExtractLargeArticle(benchmark::State& state) {
  const std::string html = article_page(authoring::kArticleReadLimitBytes);
  for (auto _ : state) {
    Json record = authoring::extract_article_payload("https://www.example.com/gold", html);
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_ExtractLargeArticle)->Unit(benchmark::kMillisecond);

void BM_HeuristicCandidate(benchmark::State& state) {
  const Json article = authoring::extract_article_payload("https://www.example.com/gold", article_page(200'000));
  for (auto _ : state) {
    Json candidate = authoring::build_heuristic_candidate(article, "XAUUSD");
    benchmark::DoNotOptimize(candidate);
  }
}
BENCHMARK(BM_HeuristicCandidate)->Unit(benchmark::kMicrosecond);

// A strategy document of 5,000 characters, Chinese and English mixed.
std::string strategy_document() {
  std::string doc;
  const std::string unit = "趋势突破策略：伦敦时段突破前高入场，止损 20 点，止盈 40 点。Risk 1% per trade. ";
  while (base::utf8_length(doc) < 5000) doc += unit;
  return base::utf8_truncate(doc, 5000);
}

void BM_RuleBasedDraftOptimiseAndEvaluate(benchmark::State& state) {
  const std::string document = strategy_document();
  for (auto _ : state) {
    Json optimized = dashboard::_heuristic_optimize_strategy_custom_draft("Gold Breakout", document);
    Json evaluation = dashboard::_heuristic_evaluate_strategy_custom_draft(document, optimized);
    benchmark::DoNotOptimize(evaluation);
  }
}
BENCHMARK(BM_RuleBasedDraftOptimiseAndEvaluate)->Unit(benchmark::kMicrosecond);

}  // namespace
