/*
 * Follows an article from its record to a strategy draft. build_heuristic_candidate() derives a
 * full candidate from words, source and age; normalize_candidate() then lays a model's reply over
 * it, field by field, and keeps the heuristic value where the reply is unusable.
 * import_article_as_strategy_draft() joins these with the fetch and the model call and adds a
 * document and settings. The import tests need a page server and a model server on loopback, with
 * configuration files that name the second.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "authoring/article_fetch.hpp"
#include "authoring/article_import.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "llm/llm_call.hpp"
#include "llm/llm_config.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::authoring;
namespace pt = pelmora::testing;

// An article record; the summary is left empty unless given, so hints in
// the text count once.
Json article(const std::string& title, const std::string& text, const std::string& source = "example.com",
             const std::string& published = "", const std::string& summary = "") {
  return Json{{"url", "https://" + source + "/a"}, {"title", title}, {"description", ""},
              {"published_at", published}, {"source", source}, {"text", text}, {"summary", summary}};
}

// Fractions of an hour are kept, and a negative value gives a time in the future. The result
// follows base::now(), so a test that compares ages has to hold a ClockGuard.
std::string hours_ago(double h) {
  return base::fmt_utc_z(base::now() - std::chrono::duration_cast<base::SysTime::duration>(std::chrono::duration<double>(h * 3600)));
}

TEST(ArticleHeuristic, BiasFromHintCounts) {
  // A direction needs a clear lead. Two hints against two give NEUTRAL, and in the last row the
  // repeated word leads by one at most, which is not enough.
  struct Case { const char* text; const char* bias; } cases[] = {
      {"gold rises. gold gains. weaker dollar. gold falls.", "LONG"},
      {"gold rises. gold gains. gold falls. gold drops.", "NEUTRAL"},
      {"markets price rate cuts now", "LONG"},  // "rate cut" and "rate cuts" both count
      {"hawkish fed and 美元走强 weigh", "SHORT"},
      {"鹰派 鹰派 黄金上涨", "NEUTRAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(build_heuristic_candidate(article("t", c.text), "XAUUSD")["bias"], c.bias);
  }
}

TEST(ArticleHeuristic, TypeHorizonAndStyle) {
  // The first title has both a news word and a teaching word, and the teaching word wins. The last
  // two rows share a title and differ only in their hints: with a direction the style is
  // pullback_continuation, without one it is watchlist_bias.
  struct Case { const char* title; const char* text; const char* type; const char* horizon; const char* style; } cases[] = {
      {"Breaking: a tutorial", "nothing", "education", "template", "strategy_template"},
      {"Editorial", "gold rises gold gains", "opinion", "swing", "bias_filter"},
      {"快讯", "text", "news", "intraday", "event_reaction"},
      {"Weekly view", "gold rises gold gains", "macro_analysis", "intraday", "pullback_continuation"},
      {"Weekly view", "calm", "macro_analysis", "intraday", "watchlist_bias"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const Json h = build_heuristic_candidate(article(c.title, c.text), "XAUUSD");
    EXPECT_EQ(h["article_type"], c.type);
    EXPECT_EQ(h["time_horizon"], c.horizon);
    EXPECT_EQ(h["strategy_style"], c.style);
  }
}

TEST(ArticleHeuristic, SourceTiersAndFreshness) {
  // A subdomain such as markets.ft.com gets the score of its parent site. A host that is not
  // recognised scores 0.68, which is more than the two blog hosts get.
  struct Src { const char* host; double score; } sources[] = {
      {"reuters.com", 0.92}, {"markets.ft.com", 0.92}, {"kitco.com", 0.78}, {"tradingview.com", 0.78},
      {"someone.substack.com", 0.58}, {"myblog.net", 0.58}, {"example.com", 0.68}, {"unknown", 0.68},
  };
  for (const auto& s : sources) EXPECT_EQ(source_score(s.host), s.score) << s.host;

  // Holds the time still, so an age of exactly 6 hours is still 6 hours when the score is
  // computed. Without it the boundary rows could slip into the next band.
  pt::ClockGuard clock;
  // Six hours still scores 0.95 and seven drops to 0.85; a time in the future counts as fresh. A
  // missing or unreadable time gets 0.45, which is better than an article over a week old and
  // worse than one 100 hours old.
  struct Fresh { std::string at; double score; } times[] = {
      {hours_ago(-5), 0.95}, {hours_ago(6), 0.95},  {hours_ago(7), 0.85},  {hours_ago(24), 0.85},
      {hours_ago(72), 0.72}, {hours_ago(100), 0.55}, {hours_ago(169), 0.35}, {"", 0.45}, {"yesterday", 0.45},
      {"2027-01-15T07:00:00", 0.95},  // no zone: UTC, one hour before the clock
  };
  for (const auto& t : times) EXPECT_EQ(freshness_score(t.at), t.score) << t.at;
}

TEST(ArticleHeuristic, EvidenceConfidenceNameAndTexts) {
  pt::ClockGuard clock;
  const std::string long_gold = "Gold " + std::string(70, 'g') + " keeps rising on the week.";
  // The four sentences differ in length and in whether they mention gold or the dollar, so the
  // scores noted below decide which of them become evidence.
  const std::string text = "The dollar slips a little today. " + long_gold + " " + std::string(200, 'w') + " end. " +
                           "Weather is quite nice in the city.";
  const Json h = build_heuristic_candidate(article("t", text, "www.kitco.com", hours_ago(1)), "XAUUSD");
  // "dollar" alone scores 2; the long gold sentence 3; the long plain one 3; the short plain one 0.
  EXPECT_EQ(h["evidence"], Json::array({long_gold, std::string(200, 'w') + " end."}));
  EXPECT_EQ(h["source_score"], 0.78);
  EXPECT_EQ(h["freshness_score"], 0.95);
  // With these scores the sum is 0.42 + 0.1716 + 0.171 + 0.08 = 0.8426.
  EXPECT_EQ(h["confidence"], base::round_half_even(0.42 + 0.22 * 0.78 + 0.18 * 0.95 + 0.08, 4));
  EXPECT_EQ(h["strategy_name"], "WWW_观察_宏观框架");
  // A confidence of 0.8426 does not help here: a candidate without a direction is only watched.
  EXPECT_EQ(h["execution_mode"], "watch_only");
  EXPECT_EQ(h["take_profit_rule"], "不执行主动止盈计划，仅记录观察结果。");
  EXPECT_EQ(h["risk_budget"], (Json{{"max_risk_per_trade", 0.005}, {"max_attempts", 2}}));
  // No evidence sentence: the summary stands in; the confidence floor holds.
  const Json bare =
      build_heuristic_candidate(article("t", "short words only here okay", "x.com", "", "the summary"), "XAUUSD");
  // With no usable sentence the evidence is still not empty, so whoever reads the candidate finds
  // at least one entry, and the thesis takes the same text.
  EXPECT_EQ(bare["evidence"], Json::array({"the summary"}));
  EXPECT_EQ(bare["thesis"], "the summary");
  // The summary is one of the texts the hints are counted in.
  EXPECT_EQ(build_heuristic_candidate(article("t", "", "x.com", "", "gold rises, rate cut"), "XAUUSD")["bias"], "LONG");

  // A neutral bias or an education article is watched whatever its numbers are. Otherwise 0.74
  // with freshness 0.75 asks for manual confirmation, the same confidence at 0.7 falls back to
  // paper trading, and so does 0.6 on an old article. At 0.59 even a fresh article is only
  // watched.
  struct Mode { const char* type; const char* bias; double conf; double fresh; const char* want; } modes[] = {
      {"news", "NEUTRAL", 0.9, 0.9, "watch_only"},  {"education", "LONG", 0.9, 0.9, "watch_only"},
      {"news", "LONG", 0.74, 0.75, "needs_manual_confirmation"}, {"news", "SHORT", 0.74, 0.7, "paper_trade"},
      {"opinion", "LONG", 0.6, 0.1, "paper_trade"}, {"opinion", "LONG", 0.59, 0.9, "watch_only"},
  };
  for (const auto& m : modes)
    EXPECT_EQ(to_text(execution_mode_for(*article_type_from_text(m.type), *article_bias_from_text(m.bias), m.conf, m.fresh)),
              m.want)
        << m.type << m.bias << m.conf;
  EXPECT_EQ(entry_condition_text(ArticleType::news, ArticleBias::short_side),
            "等待 15m 首次冲击后回踩确认，且 空头 动量没有快速衰减时，再考虑进入。");
}

TEST(ArticleNormaliser, BoundsAndFallbacks) {
  // This title and text give an opinion article with a LONG bias, so the rows below can tell a
  // model value that was taken from a heuristic one that was kept.
  const Json heuristic = build_heuristic_candidate(article("Editorial", "gold rises gold gains"), "XAUUSD");
  // Bias and horizon are accepted in either case, but the article type must match exactly, so
  // "News" is refused. Numbers out of range are pulled to the nearest limit: 0.05 becomes 0.02 and
  // 0.00012 becomes 0.001. The number 2.7 is cut to 2 attempts, while the string "2.5" is
  // unreadable and leaves the heuristic value. Evidence is trimmed, freed of empty entries and
  // ended after four. The freshness score is not the model's to set.
  struct Case { Json model; const char* key; Json want; } cases[] = {
      {{{"bias", " long "}}, "bias", "LONG"},
      {{{"bias", "BULLISH"}}, "bias", heuristic["bias"]},
      {{{"article_type", " news "}}, "article_type", "news"},
      {{{"article_type", "News"}}, "article_type", heuristic["article_type"]},
      {{{"time_horizon", "SCALP"}}, "time_horizon", "scalp"},
      {{{"risk_budget", {{"max_risk_per_trade", 0.05}, {"max_attempts", 7}}}}, "risk_budget",
       {{"max_risk_per_trade", 0.02}, {"max_attempts", 3}}},
      {{{"risk_budget", {{"max_risk_per_trade", "0.00012"}, {"max_attempts", 2.7}}}}, "risk_budget",
       {{"max_risk_per_trade", 0.001}, {"max_attempts", 2}}},
      {{{"risk_budget", {{"max_risk_per_trade", "lots"}, {"max_attempts", "2.5"}}}}, "risk_budget",
       heuristic["risk_budget"]},
      {{{"risk_budget", "none"}}, "risk_budget", heuristic["risk_budget"]},
      {{{"confidence", 1.4}}, "confidence", 1.0},
      {{{"confidence", "0.123456"}}, "confidence", 0.1235},
      {{{"confidence", "high"}}, "confidence", heuristic["confidence"]},
      {{{"confidence", "nan"}}, "confidence", heuristic["confidence"]},  // not finite: unreadable
      {{{"risk_budget", {{"max_risk_per_trade", "inf"}, {"max_attempts", 1e300}}}}, "risk_budget", heuristic["risk_budget"]},
      {{{"evidence", {" a ", "", 3, "b", "c", "d", "e"}}}, "evidence", {"a", "3", "b", "c"}},
      {{{"evidence", {"", "  "}}}, "evidence", heuristic["evidence"]},
      {{{"evidence", "one line"}}, "evidence", heuristic["evidence"]},
      {{{"thesis", "  model thesis  "}}, "thesis", "model thesis"},
      {{{"thesis", "   "}}, "thesis", heuristic["thesis"]},
      {{{"strategy_name", 0}}, "strategy_name", heuristic["strategy_name"]},
      {{{"freshness_score", 0.99}}, "freshness_score", heuristic["freshness_score"]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model.dump());
    // Each row gives the model a single field, so the result also shows that a reply with most
    // fields missing is accepted.
    EXPECT_EQ(normalize_candidate(c.model, heuristic)[c.key], c.want);
  }
  // The execution mode is computed again from the normalised values.
  const Json n = normalize_candidate(Json{{"bias", "LONG"}, {"article_type", "news"}, {"confidence", 0.65}}, heuristic);
  // The heuristic article has no publication time, so its freshness is 0.45. The confidence of
  // 0.65 is enough for paper trading, but the age rules out manual confirmation.
  EXPECT_EQ(n["execution_mode"], "paper_trade");
  // A reply that is not an object changes nothing, so the heuristic candidate comes back whole.
  EXPECT_EQ(normalize_candidate(Json("not a map"), heuristic), heuristic);
}

TEST(ArticleNormaliser, ModelReplyParsing) {
  // The object may stand alone, in a code fence with or without a language, or inside prose. Valid
  // JSON of another kind, such as a list, is refused, and the last row is an object whose deep
  // nesting gets it refused too.
  struct Case { const char* reply; bool object; } cases[] = {
      {"{\"bias\": \"LONG\"}", true}, {"```json\n{\"bias\": \"LONG\"}\n```", true}, {"```\n{\"a\": 1}```", true},
      {"Here: {\"a\": 1} done", true}, {"[1, 2]", false}, {"no json", false}, {"", false},
      {"{\"a\": [[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_model_object(c.reply).has_value(), c.object) << c.reply;
}

// An article server and a developer-role provider on 127.0.0.1.
class ArticleImport : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the usual provider keys removed, the fake provider configured below is the one left to
    // answer, and without proxies the loopback addresses are reached directly.
    for (const char* v : {"DEEPSEEK_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      app_.env().unset(v);
    app_.env().set("PMR_ARTICLE_IMPORT_ALLOW_NETWORKS", "127.0.0.1/32");  // the article server is on loopback
    // Cleared before and after each test, because the model server's address differs between tests
    // and nothing remembered about models may pass from one to the next.
    llm::forget_model_sync();
    const auto config = app_.app_dir() / "config";
    // Provider key and model id give "fakeai/dev", the name under which the role is bound below
    // and which the import reports back.
    pt::write_file(config / "llm_providers.json",
                   Json{{"providers", {{"fakeai", {{"baseUrl", model_.base_url() + "/v1"}, {"api", "openai-completions"},
                                                   {"apiKey", "sk-test-0123456789abcdef"},
                                                   {"models", Json::array({{{"id", "dev"}}})}}}}}}
                       .dump(2));
    pt::write_file(config / "agent_models.json",
                   Json::array({{{"role", llm::ROLE_STRATEGY_DEVELOPER}, {"model", "fakeai/dev"}}}).dump(2));
    pages_.set_response("/gold", {200, kPage, "text/html; charset=utf-8"});
  }
  void TearDown() override { llm::forget_model_sync(); }
  // Sends the text as the assistant's message without checking it, so a test can also answer with
  // prose or a list. A later call replaces the earlier answer.
  void model_answers(const std::string& text) {
    model_.set_response("/v1/chat/completions",
                        {200, Json{{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", text}}}}})}}.dump()});
  }
  std::string url() const { return pages_.base_url() + "/gold"; }

  // Gives no publication time, so drafts from this page have a freshness of 0.45, and its wording
  // yields a LONG bias. Several expected values below depend on both.
  static constexpr const char* kPage =
      "<html><head><title>Gold rises as the dollar weakens</title></head><body><article>"
      "<p>Gold rises as the dollar weakens and yields fall after the data release today.</p>"
      "<p>Analysts expect the Fed to deliver rate cuts soon, supporting bullion prices.</p></article></body></html>";

  pt::AppDirFixture app_;
  pt::FakeHttpServer pages_;
  pt::FakeHttpServer model_;
};

TEST_F(ArticleImport, AddressChecksBeforeAnyFetch) {
  // Blank input is trimmed first and then reported as a missing link, not as a wrong scheme.
  struct Case { const char* url; const char* error; } cases[] = {
      {"  ", "缺少文章链接"}, {"ftp://127.0.0.1/x", "仅支持 http/https 链接"}, {"file:///etc/passwd", "仅支持 http/https 链接"},
      {"javascript:alert(1)", "仅支持 http/https 链接"},
  };
  for (const auto& c : cases) {
    try {
      import_article_as_strategy_draft(c.url);
      // Without this line a call that throws nothing would pass unnoticed.
      ADD_FAILURE() << c.url;
    } catch (const ArticleError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  EXPECT_TRUE(pages_.requests().empty());
}

TEST_F(ArticleImport, ModelCandidateIsNormalisedIntoTheDraft) {
  // Every value here needs work: the bias and horizon are in the wrong case, and the confidence
  // and both budget numbers are over their limits.
  model_answers(R"({"article_type": "news", "bias": "long", "strategy_name": "Fed Cut Breakout", "time_horizon": "SWING",
                    "thesis": "Cuts lift gold", "confidence": 1.4, "risk_budget": {"max_risk_per_trade": 0.05, "max_attempts": 7},
                    "evidence": ["cuts", "dollar"]})");
  // The scheme is in upper case and the address has blanks around it, and both must be accepted.
  // The last argument names another model, yet the request further down still goes to the one
  // bound to the role.
  const Json r = import_article_as_strategy_draft(" HTTP" + url().substr(4) + " ", "XAUUSD", "", false, " tmp-model ");
  const Json& c = r["candidate"];
  EXPECT_EQ(r["llm"]["used"], true);
  EXPECT_EQ(r["llm"]["model"], "fakeai/dev");
  // The name argument was empty, so the draft takes the candidate's name.
  EXPECT_EQ(r["name"], "Fed Cut Breakout");
  EXPECT_EQ(c["bias"], "LONG");
  EXPECT_EQ(c["time_horizon"], "swing");
  EXPECT_EQ(c["confidence"], 1.0);
  EXPECT_EQ(c["risk_budget"], (Json{{"max_risk_per_trade", 0.02}, {"max_attempts", 3}}));
  EXPECT_EQ(c["source"], "127.0.0.1");
  EXPECT_EQ(c["execution_mode"], "paper_trade");  // no publication time: freshness 0.45, below manual confirmation
  const Json& o = r["optimized"];
  // The swing horizon leads to the H1 timeframe; the take-profit factor is 1.2 for this LONG
  // draft, against 0.8 for the neutral one in the last test.
  EXPECT_EQ(o["params"], (Json{{"timeframe", "H1"}, {"risk_multiplier", 1.0}, {"sl_multiplier", 1.0}, {"tp_multiplier", 1.2}}));
  // The confidence of 1.0 is given here as a percentage, and the position limit below repeats the
  // risk per trade after it was capped at 0.02.
  EXPECT_EQ(o["risk_constraints"]["min_confidence"], 100);
  EXPECT_EQ(o["risk_constraints"]["max_position_size"], 0.02);
  EXPECT_EQ(o["article_import"]["title"], "Gold rises as the dollar weakens");
  const std::string doc = r["document"];
  // rfind() from position 0 can match only at the start, so this checks how the document begins.
  EXPECT_EQ(doc.rfind("策略名称：Fed Cut Breakout\n来源文章：Gold rises as the dollar weakens\n", 0), 0u) << doc;
  EXPECT_NE(doc.find("发布时间：unknown\n"), std::string::npos);
  EXPECT_NE(doc.find("- 单笔最大风险：0.0200\n- 最大试错次数：3\n- 执行模式：paper_trade"), std::string::npos);
  EXPECT_NE(doc.find("证据摘录：\n- cuts\n- dollar"), std::string::npos);

  const auto sent = model_.requests();
  // One import asks the model exactly once, and the request carries the model id without the
  // provider's prefix.
  ASSERT_EQ(sent.size(), 1u);
  const Json body = *base::parse_json(sent[0].body);
  EXPECT_EQ(body["response_format"], (Json{{"type", "json_object"}}));
  EXPECT_EQ(body["model"], "dev");
  EXPECT_NE(body["messages"][1]["content"].get<std::string>().find("\"content_excerpt\""), std::string::npos);
}

TEST_F(ArticleImport, HeuristicStandsWhenTheModelCannotHelp) {
  // When the provider itself fails, the reason is left open and must merely not be empty. A reply
  // that cannot be used has the fixed reason llm_invalid_json.
  struct Case { const char* name; std::function<void()> arrange; const char* reason; } cases[] = {
      {"down", [&] { model_.set_response("/v1/chat/completions", {500, "{}"}); }, nullptr},
      {"prose", [&] { model_answers("I cannot help with that."); }, "llm_invalid_json"},
      {"list", [&] { model_answers("[1, 2, 3]"); }, "llm_invalid_json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const Json r = import_article_as_strategy_draft(url());
    EXPECT_EQ(r["llm"]["used"], false);
    EXPECT_FALSE(r["llm"]["degraded_reason"].get<std::string>().empty());
    if (c.reason) EXPECT_EQ(r["llm"]["degraded_reason"], c.reason);
    if (c.reason) EXPECT_EQ(r["llm"]["error_type"], c.reason);
    // The heuristic is built again from the article the import returned, so the draft's name can
    // be compared with what would have come without a model.
    const Json heuristic = build_heuristic_candidate(r["article"], "XAUUSD");
    EXPECT_EQ(r["candidate"]["bias"], "LONG");
    EXPECT_EQ(r["candidate"]["strategy_name"], heuristic["strategy_name"]);
    EXPECT_EQ(r["name"], "127_看多_宏观框架");
  }
}

TEST_F(ArticleImport, ForcedHeuristicAsksNoModelAndShortNamesFallBack) {
  // A one-letter name is too short, so the candidate's own name is used; "My Gold" below is long
  // enough and is taken after trimming.
  const Json r = import_article_as_strategy_draft(url(), "XAUUSD", "X", true);
  // The whole report is compared: a forced heuristic is a choice and not a failure, so it carries
  // no reason.
  EXPECT_EQ(r["llm"], (Json{{"used", false}}));
  EXPECT_TRUE(model_.requests().empty());
  EXPECT_EQ(r["name"], "127_看多_宏观框架");
  EXPECT_EQ(import_article_as_strategy_draft(url(), "XAUUSD", " My Gold ", true)["name"], "My Gold");
  // A fetcher and a compiler can be put in.
  const Json injected = import_article_as_strategy_draft(
      "https://feed.example/x", "XAGUSD", "", false, "",
      [](const std::string&) { return Json{{"url", ""}, {"html", std::string("<p>") + "Tutorial: how to trade the " +
                                                                   "silver breakout calmly.</p>"}}; },
      [](const Json&, const std::string&, const std::string&) {
        // Stands in for the model call and returns a candidate with just a bias, plus the report
        // on its use. The remaining fields have to come from the heuristic.
        return std::pair<std::optional<Json>, Json>{Json{{"bias", "SHORT"}}, Json{{"used", true}, {"model", "x/y"}}};
      });
  // The fetcher returned an empty address, so the one that was asked for takes its place.
  EXPECT_EQ(injected["article"]["url"], "https://feed.example/x");
  EXPECT_EQ(injected["candidate"]["bias"], "SHORT");
  EXPECT_EQ(injected["candidate"]["symbol"], "XAGUSD");
  EXPECT_EQ(injected["candidate"]["article_type"], "education");
  // The SHORT bias alone would allow more, but the article still counts as education, which is
  // only watched.
  EXPECT_EQ(injected["candidate"]["execution_mode"], "watch_only");
  EXPECT_EQ(injected["optimized"]["params"]["timeframe"], "M15");
}

TEST_F(ArticleImport, NeutralDraftWatchesOnly) {
  // A bare paragraph without html, head or title is enough for an import, provided its line is
  // long enough to keep. It has no word that points in a direction.
  pages_.set_response("/calm", {200, "<p>Markets were quiet today with little movement overall.</p>", "text/html"});
  const Json r = import_article_as_strategy_draft(pages_.base_url() + "/calm", "XAUUSD", "", true);
  EXPECT_EQ(r["candidate"]["bias"], "NEUTRAL");
  EXPECT_EQ(r["candidate"]["execution_mode"], "watch_only");
  EXPECT_EQ(r["candidate"]["take_profit_rule"], "不执行主动止盈计划，仅记录观察结果。");
  // A neutral draft gets a smaller take-profit factor than the 1.2 of the LONG draft above.
  EXPECT_EQ(r["optimized"]["params"]["tp_multiplier"], 0.8);
}

}  // namespace PELMORA_UNITY_ID
