/*
 * Tests the path from web articles to a strategy waiting for human review. The first two tests
 * feed hand-built imports to aggregate_article_pack and hand the pack to the payload and document
 * renderers, whose figures must agree with it. The third drives the address-based entry point with
 * a fake fetcher and compiler, checking what is fetched, what is reported and which failures end
 * the call. The last serves a page from a local HTTP server and carries its draft, under one
 * strategy id, through blueprint, compilation, registration and review submission.
 */
#include <gtest/gtest.h>

#include <map>

#include "authoring/article_fetch.hpp"
#include "authoring/article_pack.hpp"
#include "authoring/review_board.hpp"
#include "authoring/strategy_assets.hpp"
#include "authoring/strategy_blueprint.hpp"
#include "authoring_fixture.hpp"
#include "support/fake_http_server.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::authoring;
namespace pt = pelmora::testing;

// An import whose candidate has weight 0.6 unless told otherwise.
Json imported(const std::string& bias, const std::string& type = "macro_analysis", Json evidence = Json::array(),
              double score = 0.6) {
  // One score fills confidence, freshness_score and source_score alike, so a single number sets
  // how much an article weighs.
  return Json{{"article", {{"url", "u"}, {"title", "T"}, {"source", "s.com"}, {"published_at", ""}}},
              {"candidate", {{"bias", bias}, {"article_type", type}, {"confidence", score}, {"freshness_score", score},
                             {"source_score", score}, {"evidence", evidence}, {"execution_mode", "watch_only"}}}};
}

// The expected directions fit a mean of signed weights, where LONG adds, SHORT subtracts and
// NEUTRAL counts as zero. At 0.6 each, LONG, LONG, SHORT gives 0.6 / 3 = 0.2, which is weak; one
// more LONG gives 1.2 / 4 = 0.3, which is aligned. A lone SHORT among four NEUTRAL gives -0.12 and
// still sets the direction.
TEST(ArticlePack, ConsensusConflictAndRisk) {
  struct Case {
    std::vector<std::string> biases;
    const char* bias;
    const char* state;
    // Share held by the minority direction: one SHORT against two LONG is 1 / 3. The comparison is
    // exact, so the pack has to round to four decimals.
    double conflict;
    // Conflict lowers this limit and the multiplier together. Degrees 0.3333 and 0.5 give 0.0035
    // and 0.75, while 0.25 leaves 0.005 and 1.0, so the cut-off lies between 0.25 and 0.3333.
    double max_risk;
    double risk_multiplier;
  } cases[] = {
      {{"LONG", "LONG", "SHORT"}, "LONG", "weak", 0.3333, 0.0035, 0.75},
      {{"LONG", "LONG", "LONG"}, "LONG", "aligned", 0.0, 0.005, 1.0},
      {{"LONG", "LONG", "LONG", "SHORT"}, "LONG", "aligned", 0.25, 0.005, 1.0},
      {{"SHORT", "NEUTRAL", "NEUTRAL", "NEUTRAL", "NEUTRAL"}, "SHORT", "weak", 0.0, 0.005, 1.0},
      {{"LONG", "SHORT"}, "NEUTRAL", "conflicted", 0.5, 0.0035, 0.75},
      {{"NEUTRAL", "NEUTRAL"}, "NEUTRAL", "conflicted", 0.0, 0.005, 1.0},
      {{"long", "bullish"}, "LONG", "aligned", 0.0, 0.005, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.biases.size());
    std::vector<Json> imports;
    for (const auto& b : c.biases) imports.push_back(imported(b));
    const Json pack = aggregate_article_pack(imports, "XAUUSD");
    EXPECT_EQ(pack["consensus_bias"], c.bias);
    EXPECT_EQ(pack["consensus_state"], c.state);
    EXPECT_EQ(pack["conflict_degree"], c.conflict);
    const Json payload = render_pack_payload(pack);
    EXPECT_EQ(payload["risk_constraints"]["max_position_size"], c.max_risk);
    EXPECT_EQ(payload["params"]["risk_multiplier"], c.risk_multiplier);
    // These limits hold both when LONG and SHORT cancel out and when no article takes a side.
    if (std::string(c.bias) == "NEUTRAL") {
      EXPECT_LE(pack["confidence"].get<double>(), 0.68);
      EXPECT_EQ(pack["execution_mode"], "watch_only");
      EXPECT_EQ(payload["params"]["tp_multiplier"], 0.9);
    }
  }
  // The NEUTRAL article adds nothing, so x is 0.17 / 2. That is below the 0.12 that still counted
  // as weak above, but not the zero of the conflicted cases.
  const Json mixed = aggregate_article_pack({imported("LONG", "news", {}, 0.17), imported("NEUTRAL")}, "XAUUSD");
  EXPECT_EQ(mixed["consensus_state"], "mixed");  // x = 0.085: between the bands
  EXPECT_EQ(mixed["bias_counts"], (Json{{"LONG", 1}, {"SHORT", 0}, {"NEUTRAL", 1}}));
}

TEST(ArticlePack, TypesEvidenceNameAndDocument) {
  // Evidence here holds a padded entry, an empty one and a repeat of e2, leaving eight distinct
  // entries, two more than the pack keeps.
  std::vector<Json> imports = {imported("LONG", "news", {"e1", " e2 ", ""}), imported("LONG", "opinion", {"e2", "e3"}),
                               imported("SHORT", "opinion", {"e4", "e5", "e6"}), imported("LONG", "news", {"e7", "e8"})};
  const Json pack = aggregate_article_pack(imports, "XAUUSD", " Gold Bundle ");
  EXPECT_EQ(pack["type_counts"], (Json{{"news", 2}, {"opinion", 2}}));
  // News and opinion tie at two each. News is both first seen and first in the alphabet, so this
  // check does not show which of the two breaks the tie.
  EXPECT_EQ(pack["article_type"], "news");
  EXPECT_EQ(pack["strategy_style"], "event_consensus_bundle");
  EXPECT_EQ(pack["time_horizon"], "intraday");
  // Entries are trimmed, blanks and repeats dropped, and first-seen order kept; the list stops at
  // six, so e7 and e8 are lost.
  EXPECT_EQ(pack["evidence"], Json::array({"e1", "e2", "e3", "e4", "e5", "e6"}));
  EXPECT_EQ(pack["strategy_name"], "Gold Bundle");
  EXPECT_EQ(pack["thesis"],
            "多篇文章加权后整体偏向黄金多头。 样本共 4 篇，LONG=3、SHORT=1、NEUTRAL=0。 方向冲突度 0.25，执行前需要更强技术确认。");
  const std::string doc = render_pack_document(pack);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(doc.rfind("策略名称：Gold Bundle\n交易标的：XAUUSD\n聚合文章数：4\n共识方向：LONG\n共识状态：aligned\n方向冲突度：0.25\n", 0), 0u)
      << doc;
  // Articles that disagree with the LONG consensus are still listed.
  EXPECT_NE(doc.find("- [SHORT] s.com | T | conf=0.6\n"), std::string::npos);
  // The confidence figure is read from the payload instead of written out, so document and payload
  // cannot drift apart unnoticed.
  EXPECT_NE(doc.find("- 单笔最大风险：0.0050\n- 最低执行置信度：" + std::to_string(render_pack_payload(pack)["risk_constraints"]["min_confidence"].get<int>())),
            std::string::npos);
  EXPECT_EQ(doc.substr(doc.size() - 5), "\n- e6");
  // The requested name "X" is not kept, unlike "Gold Bundle"; a name built from the pack's
  // direction takes its place.
  EXPECT_EQ(aggregate_article_pack({imported("SHORT")}, "XAUUSD", "X")["strategy_name"], "多源文章_看空_宏观策略包");
  // The article type steers style and horizon: news gave event_consensus_bundle and intraday
  // above, while opinion gives swing.
  EXPECT_EQ(aggregate_article_pack({imported("SHORT", "education")}, "XAUUSD")["strategy_style"], "template_bundle");
  EXPECT_EQ(aggregate_article_pack({imported("SHORT", "opinion")}, "XAUUSD")["time_horizon"], "swing");
}

TEST(ArticlePack, AddressesImportedOnceInOrderAndFailuresEndThePack) {
  std::vector<std::string> fetched;
  std::map<std::string, std::string> pages = {
      {"https://a.test/1", "<p>Gold rises and gold gains as the weaker dollar helps bullion.</p>"},
      {"https://b.test/2", "<p>Gold falls and gold drops as a stronger dollar weighs on it.</p>"}};
  const ArticleFetcher fetcher = [&](const std::string& url) {
    // Recorded before the page lookup, so a repeated download would show up in the list.
    fetched.push_back(url);
    // The count check also keeps pages[url] below from inserting an empty page for an unknown
    // address.
    if (!pages.count(url)) throw ArticleError("文章下载失败: HTTP 404");
    return Json{{"url", url}, {"html", pages[url]}};
  };
  const ArticleCompiler compiler = [](const Json& a, const std::string&, const std::string&) {
    const bool first = a["url"] == "https://a.test/1";
    // The first article gets a model candidate, the second none plus a reason, so the summary has
    // one success and one fallback to count.
    return std::pair<std::optional<Json>, Json>{
        first ? std::optional<Json>(Json{{"confidence", 0.9}}) : std::nullopt,
        first ? Json{{"used", true}, {"model", "p/m"}} : Json{{"used", false}, {"model", "p/m"}, {"degraded_reason", "llm_degraded"}}};
  };
  const Json r = import_articles_as_strategy_pack({" https://a.test/1", "", "https://b.test/2", "https://a.test/1 "},
                                                  "XAUUSD", "", false, "", fetcher, compiler);
  // Addresses are trimmed before they are compared: the last one, with its trailing space, equals
  // the first and is not fetched again.
  EXPECT_EQ(fetched, (std::vector<std::string>{"https://a.test/1", "https://b.test/2"}));
  EXPECT_EQ(r["imports"].size(), 2u);
  EXPECT_EQ(r["pack"]["article_count"], 2);
  // Both articles count towards the total, but one used the model. The first result shows an empty
  // degraded_reason although the compiler gave none, so the field is filled in.
  EXPECT_EQ(r["llm"], (Json{{"used_count", 1},
                            {"total_count", 2},
                            {"results", {{{"url", "https://a.test/1"}, {"used", true}, {"model", "p/m"}, {"degraded_reason", ""}},
                                         {{"url", "https://b.test/2"}, {"used", false}, {"model", "p/m"},
                                          {"degraded_reason", "llm_degraded"}}}}}));
  EXPECT_EQ(r["name"], r["pack"]["strategy_name"]);
  EXPECT_EQ(r["optimized"]["article_bundle"]["article_count"], 2);

  // In the second case the first page loads and the next one fails; the error must still reach the
  // caller instead of a pack made from one article.
  struct Case { std::vector<std::string> urls; const char* error; } cases[] = {
      {{"", "  "}, "请至少提供一个有效链接"},
      {{"https://a.test/1", "https://c.test/missing"}, "文章下载失败: HTTP 404"},
      {{"https://a.test/1", "mailto:x@y"}, "仅支持 http/https 链接"},
  };
  for (const auto& c : cases) {
    try {
      import_articles_as_strategy_pack(c.urls, "XAUUSD", "", true, "", fetcher);
      // Reached only when nothing was thrown; without it a call that wrongly succeeds would pass.
      ADD_FAILURE() << c.error;
    } catch (const ArticleError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // No imports is an error, not a NEUTRAL pack.
  EXPECT_THROW(aggregate_article_pack({}, "XAUUSD"), ArticleError);
}

// An article from the local server becomes a draft and is published as a
// plug-in pending review.
class ArticleToMarket : public pt::AuthoringTest {};

TEST_F(ArticleToMarket, ArticleDraftPublishedAsPluginPendingReview) {
  require_walls();
  // A proxy set on the developer's machine could otherwise take the request away from the loopback
  // server.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) fx.env().unset(v);
  fx.env().set("PMR_ARTICLE_IMPORT_ALLOW_NETWORKS", "127.0.0.1/32");  // the article server is on loopback
  pt::FakeHttpServer server;
  server.set_response("/gold", {200,
                                "<html><head><title>Gold rises on rate cuts</title></head><body><p>Gold rises as the "
                                "dollar weakens and rate cuts come closer, traders say.</p></body></html>",
                                "text/html"});
  const Json draft = import_article_as_strategy_draft(server.base_url() + "/gold", "XAUUSD", "Article Gold", true);
  // The same id goes to the blueprint, the artifact, the asset and the review entry; the lookups
  // at the end depend on them matching.
  const std::string id = "custom_article_gold";
  const Json blueprint = build_strategy_blueprint(draft["name"], draft["document"], draft["optimized"], "plugin", id);
  const Json report = build_validation_report(Json{{"verdict", "pass"}}, draft["optimized"]);
  const Json compiled = compile_custom_strategy_artifact(id, draft["name"], draft["document"], nullptr, blueprint["compile_target"]);
  // Stops here on failure, because the asset and the review entry below are filled from the
  // compiled result.
  ASSERT_TRUE(compiled["success"]) << compiled.dump();
  AssetRegistration asset;
  asset.strategy_id = id;
  asset.name = draft["name"];
  asset.document = draft["document"];
  asset.base_engine = "ema_macd";
  asset.optimized = draft["optimized"];
  asset.evaluation = Json{{"verdict", "pass"}};
  asset.artifact_type = compiled["artifact_type"];
  asset.artifact_ref = compiled["artifact_ref"];
  asset.strategy_blueprint = blueprint;
  asset.validation_report = report;
  // Registration takes a state and returns the updated one; starting from an empty object leaves
  // this strategy as the one registered here.
  const Json state = register_custom_strategy_asset(Json::object(), asset);
  EXPECT_EQ(submit_review_entry(id, "custom_draft", asset.evaluation, compiled["codegen"]["code"]),
            (Json{{"available", true}, {"submitted", true}, {"status", "pending"}}));

  const Json& row = state["strategies"][id];
  EXPECT_EQ(row["artifact_type"], "plugin");
  EXPECT_EQ(row["review_status"], "pending");
  // Compilation and registration leave the plug-in at sandbox trust, and submitting it for review
  // does not approve it.
  EXPECT_EQ(pt::read_json_file(strategies() / (id + ".manifest.json"))["trust_level"], "sandbox");
  EXPECT_FALSE(is_review_approved(id));
  const Json why = build_strategy_review_explanation(state, id);
  // The whole array is compared, so any blocker besides the outstanding human review would fail
  // the test.
  EXPECT_EQ(why["blockers"], Json::array({"尚未完成人工审核"}));
  EXPECT_EQ(why["name"], "Article Gold");
}

}  // namespace PELMORA_UNITY_ID
