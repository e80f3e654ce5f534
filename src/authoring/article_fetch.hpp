#pragma once
// Article fetch and text extraction: downloads one web article over http or
// https and reduces its HTML to an article record.
//
// The download is one GET with a browser User-Agent, 12 s for the whole
// exchange, at most 5 redirects (http and https only: a redirect elsewhere
// fails the fetch) and at most 1,500,000 bytes of body kept (the rest is
// never read into memory). The address is a user's: every address the
// fetch connects to, after name resolution and on every redirect, must be
// public; a loopback, link-local, private, unspecified or reserved one is
// refused before anything is sent (ArticleError "文章链接地址不允许访问:
// destination refused: <address> is a <kind> address"), unless it lies in
// a network the setting PMR_ARTICLE_IMPORT_ALLOW_NETWORKS lists (CIDR
// ranges or single addresses, separated by commas or spaces). The charset comes from the Content-Type header,
// else the first "charset=" in the first 2,048 bytes, else UTF-8; bytes that
// do not decode become U+FFFD. A network failure, time-out, error status or
// unknown charset throws ArticleError with its text.
//
// Extraction walks libxml2's HTML push parser events in document order:
// text inside svg, style, script and noscript never counts; 21 block tags
// break lines; <title> text, <meta> entries and body text are collected.
// Malformed markup is recovered the way that parser recovers it.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/net_address.hpp"

namespace pelmora::authoring {

class ArticleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kArticleReadLimitBytes = 1'500'000;
inline constexpr double kArticleTimeoutS = 12.0;
inline constexpr const char* kArticleUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 "
    "Safari/537.36";

// The destination policy of article fetches: public addresses, and the
// networks PMR_ARTICLE_IMPORT_ALLOW_NETWORKS lists (a malformed entry is
// left out with a warning).
base::DestinationPolicy article_destination_policy();

// {url (the final address), status_code, content_type, html (decoded)}.
Json download_article_html(const std::string& url, double timeout_s = kArticleTimeoutS);

// The charset named by a Content-Type value and a body's first bytes
// ("utf-8" when neither names one).
std::string sniff_charset(std::string_view content_type, std::string_view body);

// The article record {url, title, description, published_at, source, text,
// summary}; throws ArticleError "文章正文提取失败，未识别到可用内容" when no body
// text remains.
Json extract_article_payload(const std::string& url, const std::string& html);

// The host of an address, lower-cased, without "www."; "unknown" without one.
std::string article_source(const std::string& url);

// Text operations shared with the candidate builder.
std::string normalize_article_text(std::string_view text);
std::vector<std::string> clean_text_lines(std::string_view text);
std::vector<std::string> split_sentences(std::string_view text);
std::string summarize_article_text(std::string_view text);

}  // namespace pelmora::authoring
