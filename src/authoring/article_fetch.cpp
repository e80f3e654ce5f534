/*
 * Turns the address of one article into a record with title, description, publication time,
 * source, text and summary. The path runs in two halves: the download fetches the page under a
 * destination policy and decodes it to UTF-8, and the extraction feeds that UTF-8 to an HTML push
 * parser. The parser's callbacks share one Collector, which gathers title pieces, meta entries and
 * body text in document order. The body is then normalized, cut into lines, filtered and shortened
 * before the summary is made from it. The halves meet only in the decoded HTML string, so the
 * extraction also works on HTML obtained elsewhere.
 */
#include "authoring/article_fetch.hpp"

#include <libxml/HTMLparser.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/env.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace pelmora::authoring {

namespace {
// Applied before kMaxTextChars: the text is first cut to 36 lines and then, once joined, to 12,000
// characters.
constexpr std::size_t kMaxLines = 36;
constexpr std::size_t kMaxTextChars = 12'000;
// Shorter lines are dropped, which removes menu entries and button labels; a page made up of
// nothing but short lines therefore counts as having no text.
constexpr std::size_t kMinLineChars = 20;
constexpr const char* kNoBodyText = "文章正文提取失败，未识别到可用内容";

// Both the start and the end of these tags add a newline, so "<p>a</p><p>b</p>" gives
// "\na\n\nb\n". Names must be lower-case because the callbacks lower the tag before the lookup.
const std::set<std::string, std::less<>> kBlockTags = {
    "p",  "br", "h1", "h2", "h3",    "h4",     "h5",     "h6",      "li",      "ol",        "td",
    "tr", "ul", "div", "main", "table", "footer", "header", "article", "section", "blockquote"};
// The start and end callbacks must both test this same set, or skip_depth would no longer balance.
const std::set<std::string, std::less<>> kSkippedTags = {"svg", "style", "script", "noscript"};


// Decodes the code point at s[i] (valid UTF-8 assumed; a bad byte counts as
// itself) and advances i.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The caller must make sure that i < s.size(). Example: the bytes C2 A0 give length 2 and (2 <<
  // 6) | 0x20 = 0xA0, the no-break space.
  const auto c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text is read as a single byte, which keeps the loop below
  // inside the view.
  if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  // The length is at least 1, so callers that loop on i make progress on malformed bytes too.
  i += static_cast<std::size_t>(len);
  return cp;
}

// Unicode white space as a text's words are separated by.
bool is_unicode_space(char32_t cp) {
  // Covers the ideographic space U+3000 used in Chinese text, but not the zero-width space U+200B,
  // which stays part of a word.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || (cp >= 0x1C && cp <= 0x1F) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Character references left in text (a page that escaped its text twice):
// numeric ones and the common named ones; anything else stays as written.
std::string unescape_references(std::string_view s) {
  // The lookup is case-sensitive: "&amp;" is decoded and "&AMP;" stays as written.
  static const std::map<std::string, char32_t, std::less<>> kNamed = {
      {"amp", '&'},     {"lt", '<'},      {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
      {"nbsp", 0xA0},   {"ndash", 0x2013}, {"mdash", 0x2014}, {"hellip", 0x2026}, {"lsquo", 0x2018},
      {"rsquo", 0x2019}, {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"copy", 0xA9},    {"reg", 0xAE}};
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    const std::size_t semi = s.find(';', i);
    // At most 11 characters may stand between "&" and ";". Without the limit, a plain "&" would be
    // paired with a semicolon far along in the text.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += s[i++];
      continue;
    }
    const std::string_view name = s.substr(i + 1, semi - i - 1);
    char32_t cp = 0;
    // The size test sends "&#;" to the name lookup, where it fails and stays as written, while
    // "&#x;" comes in here and becomes U+FFFD for want of digits.
    if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      bool ok = !digits.empty();
      for (char d : digits) {
        int v = d >= '0' && d <= '9' ? d - '0' : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                                              : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10 : -1;
        // The range is tested before each multiplication, so the value can't overflow: the largest
        // cp let through, 0x10FFFF, times 16 plus 15 still fits in 32 bits.
        if (v < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(v);
      }
      // Zero, surrogates and values past U+10FFFF have no valid UTF-8 form here, so "&#0;" and
      // "&#xD800;" both become U+FFFD.
      if (!ok || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    } else if (auto it = kNamed.find(name); it != kNamed.end()) {
      cp = it->second;
    } else {
      // Copies the "&" alone and scans on from the next character, so in "&x &amp;" the second
      // reference is still decoded.
      out += s[i++];
      continue;
    }
    base::append_utf8(out, cp);
    // Decoded output isn't scanned again: one pass turns "&amp;lt;" into "&lt;", not into "<".
    i = semi + 1;
  }
  return out;
}

std::string utf8_prefix(std::string_view s, std::size_t chars) { return base::utf8_truncate(s, chars); }

// Every run of Unicode white space as one blank, trimmed.
std::string collapse_spaces(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  bool pending_space = false;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(s, i);
    if (is_unicode_space(cp)) {
      // A blank is only remembered here and written when the next visible character comes. Leading
      // white space is dropped because out is still empty, trailing white space because nothing
      // follows it.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    // Copies the original bytes rather than encoding cp again, so a malformed byte passes through
    // unchanged.
    out.append(s.substr(start, i - start));
  }
  return out;
}

// ---- the parser's events ----

struct Collector {
  // Number of skipped elements now open; text and block breaks count only while it is 0. A counter
  // rather than a flag, so that a style inside an svg doesn't end the skipping early.
  int skip_depth = 0;
  bool in_title = false;
  std::vector<std::string> title_pieces;
  std::string body;
  std::map<std::string, std::string> meta;
};

std::string lower_name(const xmlChar* name) { return base::to_lower(reinterpret_cast<const char*>(name)); }

// The push parser calls this with the Collector given to parse_html as ctx. A skipped tag returns
// before the newline step, so it leaves no trace in the body.
void on_start(void* ctx, const xmlChar* name, const xmlChar** atts) {
  auto* c = static_cast<Collector*>(ctx);
  const std::string tag = lower_name(name);
  if (kSkippedTags.count(tag)) {
    ++c->skip_depth;
    return;
  }
  if (tag == "title") c->in_title = true;
  if (c->skip_depth > 0) return;
  if (tag == "meta" && atts) {
    std::map<std::string, std::string> attr;
    // The list alternates name and value and ends with a null name. A value is null for an
    // attribute written without one, and the first of two equal attribute names wins.
    for (const xmlChar** a = atts; a[0]; a += 2) {
      const std::string key = lower_name(a[0]);
      if (!attr.count(key)) attr[key] = a[1] ? reinterpret_cast<const char*>(a[1]) : "";
    }
    std::string key;
    // The first non-empty one of these names the entry, so "property" goes before "name" when a
    // tag carries both.
    for (const char* k : {"property", "name", "http-equiv"})
      if (auto it = attr.find(k); it != attr.end() && !it->second.empty()) {
        key = it->second;
        break;
      }
    key = base::to_lower(base::trim(key));
    const std::string value = base::trim(attr.count("content") ? attr["content"] : "");
    // Entries without a name or a value are left out, so first_meta never returns a blank in place
    // of a later key. When a key repeats, the last tag wins.
    if (!key.empty() && !value.empty()) c->meta[key] = value;
  }
  if (kBlockTags.count(tag)) c->body += '\n';
}

void on_end(void* ctx, const xmlChar* name) {
  auto* c = static_cast<Collector*>(ctx);
  const std::string tag = lower_name(name);
  if (kSkippedTags.count(tag)) {
    // Stops at 0 for an end tag without a start. A negative depth would let the text of the next
    // script through, because its start would only bring the count back to 0.
    c->skip_depth = std::max(0, c->skip_depth - 1);
    return;
  }
  if (tag == "title") c->in_title = false;
  if (c->skip_depth > 0) return;
  if (kBlockTags.count(tag)) c->body += '\n';
}

// Serves characters, CDATA and ignorable white space alike. The bytes come with a length and must
// not be read as a terminated string. Pieces of white space alone are dropped; others keep their
// spacing until normalization.
void on_text(void* ctx, const xmlChar* chars, int len) {
  auto* c = static_cast<Collector*>(ctx);
  if (c->skip_depth > 0 || len <= 0) return;
  const std::string_view text(reinterpret_cast<const char*>(chars), static_cast<std::size_t>(len));
  if (collapse_spaces(text).empty()) return;
  if (c->in_title)
    c->title_pieces.emplace_back(text);
  else
    c->body.append(text);
}

void quiet(void*, const char*, ...) {}

// Events are delivered while htmlParseChunk runs, so the collector is complete once the closing
// call returns. It must outlive the parser context, which holds its address.
Collector parse_html(std::string_view html) {
  Collector collector;
  htmlSAXHandler sax{};
  sax.startElement = on_start;
  sax.endElement = on_end;
  sax.characters = on_text;
  sax.cdataBlock = on_text;
  sax.ignorableWhitespace = on_text;
  sax.warning = quiet;
  sax.error = quiet;
  htmlParserCtxtPtr ctxt = htmlCreatePushParserCtxt(&sax, &collector, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
  if (!ctxt) throw ArticleError("HTML parser unavailable");
  // The text is already UTF-8: a charset named inside the page must not
  // switch the parser's decoding again.
  htmlCtxtUseOptions(ctxt, HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                               HTML_PARSE_IGNORE_ENC);
  // The parser takes its length as an int, so the page goes in by pieces: 150,000 bytes become two
  // of 65,536 and one of 18,928.
  constexpr std::size_t kChunk = 64 * 1024;
  for (std::size_t pos = 0; pos < html.size(); pos += kChunk) {
    const std::size_t n = std::min(kChunk, html.size() - pos);
    htmlParseChunk(ctxt, html.data() + pos, static_cast<int>(n), 0);
  }
  // The terminating call makes the parser handle input it still holds and close open elements;
  // without it the end of the page could be lost.
  htmlParseChunk(ctxt, nullptr, 0, 1);
  htmlFreeParserCtxt(ctxt);
  return collector;
}

// The order of keys is the order of preference, whatever the order of the tags in the page.
std::string first_meta(const std::map<std::string, std::string>& meta, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (auto it = meta.find(k); it != meta.end()) return it->second;
  return "";
}

// The name after "charset=" (letters, digits, "_" and "-"), from `from`.
std::string charset_after(std::string_view text, bool allow_quote) {
  // The lowered copy is used only to find the position; the name is read from the original and
  // keeps its case. This relies on lowering leaving byte offsets unchanged. Example: "text/html;
  // charset=GBK" gives "GBK".
  const std::string lower = base::to_lower(text);
  const std::size_t at = lower.find("charset=");
  if (at == std::string::npos) return "";
  std::size_t i = at + 8;
  if (allow_quote && i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
  std::string name;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '-'))
    name += text[i++];
  return name;
}
}  // namespace

std::string normalize_article_text(std::string_view text) {
  // References are decoded first, so that a newline or blank written as a reference goes through
  // the same reduction as a literal one.
  std::string s = unescape_references(text);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '\r') c = '\n';
    if (c == ' ' || c == '\t' || c == '\f' || c == '\v') {
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\f' || s[i] == '\v')) ++i;
      out += ' ';
      continue;
    }
    if (c == '\n') {
      std::size_t run = 0;
      while (i < s.size() && (s[i] == '\n' || s[i] == '\r')) {
        ++run;
        ++i;
      }
      // Each "\r" and "\n" counts as one, so "\r\n" gives two newlines and longer runs are cut to
      // two. A blank between newlines starts a new run.
      out.append(std::min<std::size_t>(run, 2), '\n');
      continue;
    }
    out += c;
    ++i;
  }
  return base::trim(out);
}

// Keeps the first occurrence of each line in document order, so a teaser repeated further down the
// page counts once.
std::vector<std::string> clean_text_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::set<std::string> seen;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    const std::string piece = normalize_article_text(text.substr(i, end - i));
    i = end;
    while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;
    if (base::utf8_length(piece) < kMinLineChars) continue;
    // Decoding may have put a newline inside the piece; collapsing turns it into a blank, so each
    // result is a single line and duplicates that differ only in spacing match.
    std::string line = collapse_spaces(piece);
    if (seen.insert(line).second) lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> split_sentences(std::string_view text) {
  std::vector<std::string> sentences;
  auto keep = [&](std::string_view piece) {
    std::string s = normalize_article_text(piece);
    const std::size_t n = base::utf8_length(s);
    // Pieces outside 18 to 240 characters are dropped, not shortened, so the result can be empty
    // for a text that isn't.
    if (n >= 18 && n <= 240) sentences.push_back(std::move(s));
  };
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t cp = next_code_point(text, i);
    const bool ends = cp == U'。' || cp == U'！' || cp == U'？' || cp == '.' || cp == '!' || cp == '?';
    // A mark at the very end needs no split here: the rest from start is handed over after the
    // loop.
    if (!ends || i >= text.size()) continue;
    std::size_t j = i;
    std::size_t after_space = i;
    while (j < text.size()) {
      const std::size_t k = j;
      if (!is_unicode_space(next_code_point(text, j))) {
        j = k;
        break;
      }
      after_space = j;
    }
    // A mark splits only when white space follows, so "3.5" stays whole, and so does a "。" with
    // text directly after it.
    if (after_space == i) continue;
    keep(text.substr(start, i - start));
    (void)at;
    start = after_space;
    i = after_space;
  }
  if (start < text.size()) keep(text.substr(start));
  return sentences;
}

std::string summarize_article_text(std::string_view text) {
  const std::vector<std::string> sentences = split_sentences(text);
  // With no sentence of acceptable length, the summary is the opening of the normalized text.
  if (sentences.empty()) return utf8_prefix(normalize_article_text(text), 220);
  std::string joined = sentences[0];
  if (sentences.size() > 1) joined += " " + sentences[1];
  return utf8_prefix(joined, 280);
}

std::string article_source(const std::string& url) {
  std::string_view rest = url;
  const std::size_t scheme = rest.find("://");
  if (scheme == std::string_view::npos) return "unknown";
  rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest[0] == '[') {
    // Keeps a bracketed IPv6 host whole despite its colons. Without a closing bracket, npos + 1
    // wraps to 0, the host is empty and the result is "unknown".
    rest = rest.substr(0, rest.find(']') + 1);
  } else if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    rest = rest.substr(0, colon);
  }
  std::string host = base::to_lower(rest);
  if (host.rfind("www.", 0) == 0) host.erase(0, 4);
  return host.empty() ? "unknown" : host;
}

std::string sniff_charset(std::string_view content_type, std::string_view body) {
  std::string name = charset_after(content_type, false);
  if (!name.empty()) return name;
  std::string head;
  // The encoding isn't known yet, so bytes above 0x7F are left out and the search for "charset="
  // works on plain ASCII.
  for (char c : body.substr(0, 2048))
    if (!(static_cast<unsigned char>(c) & 0x80)) head += c;
  name = charset_after(head, true);
  return name.empty() ? "utf-8" : name;
}

base::DestinationPolicy article_destination_policy() {
  base::DestinationPolicy policy = base::DestinationPolicy::public_only();
  if (auto allowed = base::get_env_nonblank("PMR_ARTICLE_IMPORT_ALLOW_NETWORKS")) {
    std::vector<std::string> bad;
    // The listed networks are passed as exceptions to the public-only policy; malformed entries
    // are reported and don't stop the usable ones.
    policy.allowed = base::parse_network_ranges(*allowed, &bad);
    for (const std::string& entry : bad)
      base::log_warning_once("[article import] PMR_ARTICLE_IMPORT_ALLOW_NETWORKS: '" + entry +
                             "' is not a network; left out");
  }
  return policy;
}

Json download_article_html(const std::string& url, double timeout_s) {
  base::HttpRequest request;
  request.destination = article_destination_policy();
  request.url = url;
  request.headers = {{"User-Agent", kArticleUserAgent}};
  request.timeout_s = timeout_s;
  request.max_body_bytes = kArticleReadLimitBytes;
  request.cut_at_limit = true;
  const base::HttpResponse response = base::http_request(request);
  // Tested before the general transport failure so that a refused address gets its own message
  // instead of "download failed".
  if (response.destination_refused) throw ArticleError("文章链接地址不允许访问: " + response.error);
  if (!response.transport_ok)
    throw ArticleError(response.timed_out ? "文章下载超时: " + response.error : "文章下载失败: " + response.error);
  if (response.status >= 400) throw ArticleError("文章下载失败: HTTP " + std::to_string(response.status));
  const std::string content_type = response.header("content-type");
  const std::string charset = sniff_charset(content_type, response.body);
  auto html = base::decode_to_utf8_replacing(response.body, charset.c_str());
  // The decoder replaces bad bytes by itself, so an empty result is treated as a charset name it
  // doesn't know.
  if (!html) throw ArticleError("unknown encoding: " + charset);
  return Json{{"url", response.final_url.empty() ? url : response.final_url},
              {"status_code", response.status ? response.status : 200},
              {"content_type", content_type},
              {"html", *html}};
}

Json extract_article_payload(const std::string& url, const std::string& html) {
  const Collector c = parse_html(html);
  const std::string page_title = normalize_article_text(base::join(c.title_pieces, " "));
  const std::string body = normalize_article_text(c.body);
  // Order matters: the filter for short and repeated lines runs before the 36-line cut, so menus
  // don't use up the limit.
  std::vector<std::string> lines = clean_text_lines(body);
  if (lines.size() > kMaxLines) lines.resize(kMaxLines);
  const std::string text = utf8_prefix(base::join(lines, "\n\n"), kMaxTextChars);
  const std::string source = article_source(url);
  std::string title = normalize_article_text(first_meta(c.meta, {"og:title", "twitter:title", "title"}));
  if (title.empty()) title = page_title;
  // The last fallback is the host or "unknown", so the title is never empty.
  if (title.empty()) title = source;
  const std::string description =
      normalize_article_text(first_meta(c.meta, {"description", "og:description", "twitter:description"}));
  const std::string published = base::trim(
      first_meta(c.meta, {"article:published_time", "published_time", "og:published_time", "pubdate"}));
  // Title and description alone don't make an article: without body text that passed the line
  // filter, the import stops here.
  if (text.empty()) throw ArticleError(kNoBodyText);
  return Json{{"url", url},
              {"title", title},
              {"description", description},
              {"published_at", published},
              {"source", source},
              {"text", text},
              {"summary", summarize_article_text(text)}};
}

}  // namespace pelmora::authoring
