#include <gtest/gtest.h>

#include "authoring/article_fetch.hpp"
#include "base/text.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::authoring;
namespace pt = pelmora::testing;

// Two plain sentences, each long enough to be kept, used wherever a page needs a body that passes
// extraction.
const std::string kPara1 = "Gold rises as the dollar weakens after soft inflation data. Traders add positions.";
// Chinese text that GBK can also hold, so the same paragraph can be served in either encoding. Its
// full stops have no space after them, which matters for sentence splitting.
const std::string kPara2 = "黄金上涨，美元走弱，市场对降息预期升温。收益率回落支撑金价。";

// The fixed title contains an entity, so reading it back also shows that entities are decoded.
// Extra head content goes in before the title.
std::string page(const std::string& head_extra, const std::string& body) {
  return "<!DOCTYPE html><html><head>" + head_extra + "<title>Page &amp; Title</title></head><body>" + body +
         "</body></html>";
}

// Catches ArticleError and nothing else, so an exception of another type still fails the test. The
// returned marker differs from the expected messages, so a call that wrongly succeeds is noticed.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ArticleError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(ArticleExtraction, RecordFromMetaAndBody) {
  // The padded values must come back trimmed, og:title must win over the page's own title, and the
  // meta tags with an empty name or empty content must do no harm.
  const std::string html = page(
      R"(<meta property="og:title" content=" OG Title "><meta name="Description" content="first">)"
      R"(<meta name="description" content="second"><meta property="article:published_time" content=" 2026-12-15T08:00:00Z ">)"
      R"(<meta name="" content="x"><meta name="keywords" content="">)",
      "<article><h1>Heading that is long enough to keep</h1><p>" + kPara1 + "</p><p>" + kPara2 +
          "</p><div>short line</div><p>" + kPara1 + "</p></article>");
  const Json a = extract_article_payload("https://www.Example.com:8443/a?b=1", html);
  EXPECT_EQ(a["url"], "https://www.Example.com:8443/a?b=1");
  EXPECT_EQ(a["title"], "OG Title");
  EXPECT_EQ(a["description"], "second");  // a later meta tag with the same key wins
  EXPECT_EQ(a["published_at"], "2026-12-15T08:00:00Z");
  EXPECT_EQ(a["source"], "example.com");
  // Block tags break lines; a short line is dropped; a repeated paragraph is kept once.
  EXPECT_EQ(a["text"], "Heading that is long enough to keep\n\n" + kPara1 + "\n\n" + kPara2);
  // The heading has no full stop, so it opens the first sentence.
  EXPECT_EQ(a["summary"], "Heading that is long enough to keep\n\n" + kPara1);
}

TEST(ArticleExtraction, SkippedTagsNeverReachTheBody) {
  // The inner svg closes before the outer one does, so skipping has to follow nesting depth. If
  // the first closing tag ended it, "still inside the outer svg element" would reach the text.
  const std::string html = page(
      "<style>p { color: red } secret-style-text-long-enough</style>",
      "<p>" + kPara1 + "</p><script>var hidden = 'script text that is quite long';</script>"
      "<noscript><p>noscript text that is long enough to count</p></noscript>"
      "<svg><g><text>svg text that is long enough to count</text><svg><text>nested svg text long enough</text></svg>"
      "<text>still inside the outer svg element</text></g></svg>"
      "<p>Visible paragraph after the skipped elements here.</p>");
  const std::string text = extract_article_payload("http://x.org/", html)["text"];
  for (const char* hidden : {"secret", "script text", "noscript text", "svg text", "nested svg", "outer svg"})
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  // Guards against the opposite error, a skip that never ends: text after the last skipped element
  // must come back.
  EXPECT_NE(text.find("Visible paragraph"), std::string::npos);
}

TEST(ArticleExtraction, TitleFallbacksAndFailures) {
  const Json a = extract_article_payload("http://news.test/x", page("", "<p>" + kPara1 + "</p>"));
  EXPECT_EQ(a["title"], "Page & Title");
  EXPECT_EQ(a["description"], "");
  EXPECT_EQ(a["published_at"], "");
  // Without an og:title or a title tag the title becomes "unknown", and an address without a host
  // does the same to the source. Neither stops the extraction.
  const Json b = extract_article_payload("file-without-host", "<html><body><p>" + kPara1 + "</p></body></html>");
  EXPECT_EQ(b["title"], "unknown");
  EXPECT_EQ(b["source"], "unknown");
  // "tiny" is too short to keep and the long paragraph sits inside a script, so no text is left.
  // That is an error and not an empty article.
  EXPECT_EQ(error_of([] { extract_article_payload("http://x/", page("", "<p>tiny</p><script>" + kPara1 + "</script>")); }),
            "文章正文提取失败，未识别到可用内容");
}

TEST(ArticleExtraction, TextLimits) {
  std::string body;
  // Each paragraph is about 420 characters, so 50 of them make some 21,000 and the length limit
  // has to cut. Even the first 36 exceed 12,000, so the line limit tested below does not decide
  // this case.
  for (int i = 0; i < 50; ++i) body += "<p>Paragraph number " + std::to_string(i) + " " + std::string(400, 'x') + ".</p>";
  const std::string text = extract_article_payload("http://x/", page("", body))["text"];
  EXPECT_EQ(base::utf8_length(text), 12000u);
  std::string few;
  // Forty lines of about 31 characters stay far below the length limit, so here the number of
  // lines decides: 0 to 35 are kept, which is 36 lines.
  for (int i = 0; i < 40; ++i) few += "<li>Line number " + std::to_string(i) + " of the list here</li>";
  const std::string lines = extract_article_payload("http://x/", page("", "<ul>" + few + "</ul>"))["text"];
  EXPECT_NE(lines.find("Line number 35 "), std::string::npos);
  EXPECT_EQ(lines.find("Line number 36 "), std::string::npos);
}

TEST(ArticleText, SentencesAndSummary) {
  // A sentence has to be neither too short nor too long: "Short one." and "ok." are dropped, and
  // so is a run of 241 characters.
  struct Case { std::string text; std::vector<std::string> sentences; } cases[] = {
      {"Short one. This sentence is long enough to keep! Another fine sentence here? ok.",
       {"This sentence is long enough to keep!", "Another fine sentence here?"}},
      // Chinese full stops without a following space do not split.
      {"黄金上涨，美元走弱，市场对降息预期升温。收益率回落支撑金价。", {"黄金上涨，美元走弱，市场对降息预期升温。收益率回落支撑金价。"}},
      {"No terminator but long enough to be one sentence", {"No terminator but long enough to be one sentence"}},
      {std::string(241, 'a'), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_sentences(c.text), c.sentences);
  }
  // None of the three sentences is long enough to keep, so the summary falls back to the text
  // itself.
  EXPECT_EQ(summarize_article_text("Short one. Tiny two. Small three."), "Short one. Tiny two. Small three.");
  // The first sentence has 301 characters and is too long, and "x" is too short. The fallback to
  // the plain text is then cut at 220 characters.
  EXPECT_EQ(base::utf8_length(summarize_article_text(std::string(300, 'b') + ". x")), 220u);
  // Both long sentences have 201 characters and qualify, so together they pass 400 and the joined
  // summary is cut at 280.
  const std::string two = summarize_article_text(std::string(200, 'c') + ". " + std::string(200, 'd') + ". third one.");
  EXPECT_EQ(base::utf8_length(two), 280u);
}

TEST(ArticleText, NormaliseAndCleanLines) {
  // Blanks shrink to one space, and four carriage returns become two line breaks. Entities are
  // decoded once, so "&amp;lt;" ends as "&lt;" and not as "<".
  EXPECT_EQ(normalize_article_text("  a \t\f b\r\r\r\rc &amp;lt; &#x41;&#66;  "), "a b\n\nc &lt; AB");
  // Twenty characters is the shortest line kept; the first line has 19. Spaces are collapsed
  // before lines are compared, and a repeat is dropped even when other lines stand between.
  EXPECT_EQ(clean_text_lines("1234567890123456789\nexactly twenty chars\n\n\nexactly   twenty chars x\n"
                             "exactly twenty chars"),
            (std::vector<std::string>{"exactly twenty chars", "exactly twenty chars x"}));
  struct Case { const char* url; const char* source; } cases[] = {
      {"https://www.Reuters.com/markets", "reuters.com"}, {"http://user@blog.example:80/x", "blog.example"},
      {"https://wwwx.io", "wwwx.io"}, {"no-scheme", "unknown"}, {"http:///path", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(article_source(c.url), c.source) << c.url;
}

TEST(ArticleText, CharsetSniffing) {
  // A charset in the header wins over one in the page, and the name comes back as written, without
  // quotes. Bytes outside ASCII before the meta tag do not hide it, but 2,100 blanks push it out
  // of the part that is searched, so the default utf-8 applies.
  struct Case { const char* content_type; std::string body; const char* want; } cases[] = {
      {"text/html; Charset=GBK", "<meta charset=utf-8>", "GBK"},
      {"text/html", "<meta http-equiv='Content-Type' content='text/html; charset=\"gb2312\"'>", "gb2312"},
      {"text/html", "<meta CHARSET='big5'>", "big5"},
      {"", "\xe4\xb8\xad<meta charset=shift_jis>", "shift_jis"},
      {"text/html", std::string(2100, ' ') + "<meta charset=gbk>", "utf-8"},
      {"", "", "utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_charset(c.content_type, c.body), c.want) << c.content_type;
}

class ArticleDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy set on the developer's machine would otherwise take the requests meant for the
    // loopback server.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.unset(v);
    // The fake article server is on loopback, which imports reach only when allowed.
    env.set("PMR_ARTICLE_IMPORT_ALLOW_NETWORKS", "127.0.0.1/32");
  }
  pt::EnvGuard env;
  // Dereferences the result unchecked, so the text passed in has to be valid UTF-8 that GBK can
  // represent.
  static std::string gbk(const std::string& utf8) { return *base::convert_encoding(utf8, "UTF-8", "GBK"); }
  pt::FakeHttpServer server;
};

TEST_F(ArticleDownload, PageKindsDecodeToTheSameArticle) {
  const std::string utf8_page = page("", "<p>" + kPara2 + "</p>");
  // The charset comes from the header, from the default or from a meta tag. The meta tag can be
  // found before decoding because GBK leaves ASCII characters as single bytes.
  struct Case { const char* path; pt::FakeResponse response; } cases[] = {
      {"/utf8", {200, utf8_page, "text/html; charset=utf-8"}},
      {"/undeclared", {200, utf8_page, "text/html"}},
      {"/gbk-meta", {200, gbk(page("<meta charset=\"gbk\">", "<p>" + kPara2 + "</p>")), "text/html"}},
      {"/gbk-header", {200, gbk(utf8_page), "text/html; charset=GBK"}},
  };
  for (auto& c : cases) server.set_response(c.path, c.response);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Json fetched = download_article_html(server.base_url() + c.path);
    EXPECT_EQ(fetched["url"], server.base_url() + c.path);
    EXPECT_EQ(fetched["status_code"], 200);
    EXPECT_EQ(fetched["content_type"], c.response.content_type);
    const Json a = extract_article_payload(fetched["url"], fetched["html"]);
    // The comparison is with the UTF-8 constant, so a page decoded with the wrong charset fails
    // here even though its download succeeded.
    EXPECT_EQ(a["text"], kPara2);
    EXPECT_EQ(a["source"], "127.0.0.1");
  }
  EXPECT_EQ(server.requests()[0].header("user-agent"), kArticleUserAgent);
}

TEST_F(ArticleDownload, UndecodableBytesAreReplacedAndUnknownCharsetsFail) {
  server.set_response("/bad", {200, "<p>ok \xff\xfe end</p>", "text/html; charset=utf-8"});
  // Each of the two invalid bytes becomes its own replacement character, and the text around them
  // survives.
  EXPECT_EQ(download_article_html(server.base_url() + "/bad")["html"], "<p>ok \xEF\xBF\xBD\xEF\xBF\xBD end</p>");
  // A charset that is named but not known is an error; it does not fall back to utf-8 as a missing
  // charset does.
  server.set_response("/odd", {200, "<p>x</p>", "text/html; charset=no-such-set"});
  EXPECT_EQ(error_of([&] { download_article_html(server.base_url() + "/odd"); }), "unknown encoding: no-such-set");
  server.set_response("/gone", {404, "missing", "text/html"});
  EXPECT_NE(error_of([&] { download_article_html(server.base_url() + "/gone"); }).find("404"), std::string::npos);
}

TEST_F(ArticleDownload, RedirectsEndAtTheFinalAddressAndStayOnTheWeb) {
  const std::string base = server.base_url();
  server.set_response("/r1", {302, "", "text/html", {{"Location", base + "/r2"}}});
  // This redirect is relative, so it has to be resolved against the address that sent it. The
  // record then carries the last address, not the one asked for.
  server.set_response("/r2", {301, "", "text/html", {{"Location", "/final"}}});
  server.set_response("/final", {200, page("", "<p>" + kPara1 + "</p>"), "text/html"});
  EXPECT_EQ(download_article_html(base + "/r1")["url"], base + "/final");

  // The first address is an ordinary web address; the scheme has to be checked again on the
  // redirect target.
  for (const char* target : {"file:///etc/passwd", "ftp://127.0.0.1/", "dict://127.0.0.1/x"}) {
    SCOPED_TRACE(target);
    server.set_response("/evil", {302, "", "text/html", {{"Location", target}}});
    const std::string error = error_of([&] { download_article_html(base + "/evil"); });
    EXPECT_NE(error.find("redirect to a scheme other than http/https refused"), std::string::npos) << error;
  }
  // Each page points to the next, from /loop0 up to /loop7, and the fetch has to end in an
  // ArticleError instead of an article.
  for (int i = 0; i < 7; ++i)
    server.set_response("/loop" + std::to_string(i), {302, "", "text/html", {{"Location", "/loop" + std::to_string(i + 1)}}});
  EXPECT_NE(error_of([&] { download_article_html(base + "/loop0"); }), "<no error>");
}

// A pasted address reaches only public addresses, also after name resolution
// and on every redirect, unless the setting allows a network; the refusal
// names the address and its kind, and nothing is fetched from it.
TEST_F(ArticleDownload, InternalAddressesAreRefusedWithTheReason) {
  const std::string base = server.base_url();
  const std::string port = std::to_string(server.port());
  // A complete article that would import without trouble if it were reached, so its request count
  // at the end shows whether a refusal came too late.
  server.set_response("/secret", {200, page("", "<p>" + kPara1 + "</p>"), "text/html"});
  // The redirecting page is on the allowed address and its target is outside the /32, so the
  // allowance for the first address must not carry over to the second.
  server.set_response("/to-loopback", {302, "", "text/html", {{"Location", "http://127.0.0.2:" + port + "/secret"}}});
  server.set_response("/to-unspecified", {302, "", "text/html", {{"Location", "http://0.0.0.0:" + port + "/secret"}}});
  struct Case {
    std::string url;
    const char* reason;
  } cases[] = {
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254 is a link-local address"},
      {"http://10.1.2.3:" + port + "/secret", "10.1.2.3 is a private address"},
      {"http://0.0.0.0:" + port + "/secret", "0.0.0.0 is an unspecified address"},
      {"http://[::1]:" + port + "/secret", "::1 is a loopback address"},
      {base + "/to-loopback", "127.0.0.2 is a loopback address"},
      {base + "/to-unspecified", "0.0.0.0 is an unspecified address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string error = error_of([&] { download_article_html(c.url); });
    EXPECT_EQ(error, std::string("文章链接地址不允许访问: destination refused: ") + c.reason);
  }
  // Without the setting, this machine's own server is refused too, by name.
  env.unset("PMR_ARTICLE_IMPORT_ALLOW_NETWORKS");
  for (const std::string url : {base + "/secret", "http://localhost:" + port + "/secret"}) {
    SCOPED_TRACE(url);
    const std::string error = error_of([&] { download_article_html(url); });
    // "localhost" may resolve to an IPv4 or an IPv6 loopback address, so the kind of address is
    // checked and not its digits.
    EXPECT_NE(error.find("is a loopback address"), std::string::npos) << error;
  }
  EXPECT_EQ(server.count("/secret"), 0u);
}

TEST_F(ArticleDownload, BodyIsCutAtTheReadLimit) {
  // The paragraph comes first, so it lies inside the part that is read; the closing body and html
  // tags are cut off, and extraction has to cope without them.
  std::string huge = "<html><body><p>" + kPara1 + "</p>" + std::string(5'000'000, 'z') + "</body></html>";
  server.set_response("/big", {200, huge, "text/html"});
  const Json fetched = download_article_html(server.base_url() + "/big");
  // The page is pure ASCII, so the decoded text has as many bytes as were read and can be compared
  // with the byte limit directly.
  EXPECT_EQ(fetched["html"].get<std::string>().size(), kArticleReadLimitBytes);
  EXPECT_EQ(extract_article_payload(fetched["url"], fetched["html"])["text"].get<std::string>().substr(0, 20),
            kPara1.substr(0, 20));
}

TEST_F(ArticleDownload, SilentServerFailsAtTheTimeLimit) {
  // No time limit is passed in, so this test lasts as long as the download's own limit.
  server.set_response("/silent", {200, "", "text/html", {}, false, true});
  const std::string error = error_of([&] { download_article_html(server.base_url() + "/silent"); });
  EXPECT_NE(error.find("文章下载超时"), std::string::npos) << error;
}

}  // namespace PELMORA_UNITY_ID
