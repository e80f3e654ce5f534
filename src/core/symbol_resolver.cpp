/*
 * Brings symbol names to one canonical spelling and judges them from that text alone, against
 * constant tables and with no state kept between calls. Classification and matching both start
 * with normalize_symbol, while the suffix test trims and upper-cases for itself. Choosing an
 * instrument builds on symbol_matches_preferred, which in turn asks is_broker_suffix about
 * whatever follows the preferred name.
 */
#include "core/symbol_resolver.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.hpp"

namespace pelmora::core {

namespace {

constexpr std::array<const char*, 14> kCryptoHints{"ADA", "BCH", "BTC", "DOT", "ETH", "LTC", "SOL",
                                                   "UNI", "XRP", "AVAX", "DOGE", "LINK", "MATIC", "CRYPTO"};
constexpr std::array<const char*, 8> kMetalHints{"XAG", "XAU", "XPD", "XPT", "GOLD", "SILVER", "PLATINUM", "PALLADIUM"};
constexpr std::array<const char*, 13> kIndexHints{"UK",  "A50", "DAX", "DJI", "GER",  "HSI",   "JPN",
                                                  "NAS", "NDX", "SPX", "FTSE", "US30", "NIKKEI"};
constexpr std::array<const char*, 16> kCurrencies{"AUD", "CAD", "CHF", "CNH", "EUR", "GBP", "HKD", "JPY",
                                                  "MXN", "NOK", "NZD", "SEK", "SGD", "TRY", "USD", "ZAR"};

template <std::size_t N>
bool has_any_hint(const std::string& s, const std::array<const char*, N>& hints) {
  for (const char* h : hints)
    if (s.find(h) != std::string::npos) return true;
  return false;
}

bool is_currency(std::string_view code) {
  for (const char* c : kCurrencies)
    if (code == c) return true;
  return false;
}

// Each branch of classify_symbol builds its answer here, which keeps the key set the same for each
// category.
Json make(const char* category, const char* category_cn, double pip, int spread, const char* characteristics,
          const char* drivers, bool dxy) {
  return Json{{"category", category},          {"category_cn", category_cn},
              {"pip_size", pip},               {"typical_spread", spread},
              {"characteristics", characteristics}, {"macro_drivers", drivers},
              {"dxy_relevant", dxy}};
}

}  // namespace

std::string normalize_symbol(std::string_view symbol, std::string_view fallback) {
  std::string s = base::to_upper(base::trim(symbol));
  // Aliases are compared after trimming and upper-casing and only as whole names: " gold " becomes
  // XAUUSD, GOLD.A stays GOLD.A.
  if (s == "GOLD" || s == "XAUUSDUSD") s = "XAUUSD";
  // The fallback is returned as passed, without normalising. Passing "" lets a caller tell an
  // empty name from a real one.
  if (s.empty()) return std::string(fallback);
  return s;
}

Json classify_symbol(std::string_view symbol) {
  // An empty name stays empty here, fails each test below and ends as a commodity.
  std::string s = normalize_symbol(symbol, "");
  if (has_any_hint(s, kCryptoHints))
    return make("crypto", "加密货币", 1.0, 200,
                "extremely volatile, driven by risk sentiment, regulatory news, and on-chain metrics",
                "global risk appetite, regulatory developments, institutional adoption, BTC ETF flows, Fed policy on "
                "risk assets",
                false);
  if (has_any_hint(s, kMetalHints))
    return make("metal", "贵金属", 0.01, 50,
                "safe-haven asset, inverse correlation with USD, driven by real yields and geopolitical risk",
                "US Dollar Index (DXY), real interest rates, inflation expectations, central bank gold reserves, "
                "geopolitical tensions",
                true);
  // The length test comes first: it keeps both substr calls in range and makes each half exactly
  // three characters. EURUSD gets pip 0.0001 and is dxy-relevant; EURJPY gets 0.01 and is not.
  if (s.size() == 6 && is_currency(std::string_view(s).substr(0, 3)) && is_currency(std::string_view(s).substr(3)))
    return make("forex", "外汇", s.substr(3) == "JPY" ? 0.01 : 0.0001, 2,
                "mean-reverting tendencies, driven by interest rate differentials and economic data",
                "central bank policy divergence, economic data surprises (NFP, CPI, GDP), bond yield spreads, trade "
                "flows",
                s.find("USD") != std::string::npos);
  if (has_any_hint(s, kIndexHints))
    return make("index", "指数", 1.0, 15, "trending instrument, driven by macro sentiment and earnings expectations",
                "economic growth outlook, corporate earnings, central bank policy, sector rotation, VIX", false);
  // With no category left to go by, dxy_relevant follows the name's length: USOIL (5) gives true,
  // a name of seven or more characters false.
  return make("commodity", "商品", 0.01, 30, "commodity instrument, driven by supply-demand dynamics and macro cycles",
              "supply-demand balance, inventory data, macro sentiment, seasonality", s.size() <= 6);
}

bool is_broker_suffix(std::string_view suffix) {
  std::string s = base::to_upper(base::trim(suffix));
  auto strip = [](char c) { return c == '.' || c == '_' || c == '-' || c == '+' || c == '#'; };
  // Only the ends are stripped, so "-ECN" becomes ECN, while a separator between letters stays and
  // makes the comparison below fail.
  std::size_t b = 0, e = s.size();
  while (b < e && strip(s[b])) ++b;
  while (e > b && strip(s[e - 1])) --e;
  s = s.substr(b, e - b);
  if (s.empty()) return false;
  for (const char* known : {"I", "M", "R", "ECN", "PRO", "RAW", "STD", "CASH", "MINI", "MICRO"})
    if (s == known) return true;
  // The cast is needed because isalnum is undefined for negative char values, which bytes of
  // non-ASCII text can be.
  return s.size() == 1 && std::isalnum(static_cast<unsigned char>(s[0]));
}

bool symbol_matches_preferred(std::string_view candidate, std::string_view preferred) {
  std::string c = normalize_symbol(candidate, "");
  // An empty preferred name means XAUUSD, whereas an empty candidate stays empty and is refused on
  // the next line.
  std::string p = normalize_symbol(preferred, "XAUUSD");
  if (c.empty()) return false;
  if (c == p) return true;
  if (c.size() <= p.size() || c.compare(0, p.size(), p) != 0) return false;
  std::string rest = c.substr(p.size());
  bool has_alnum = std::any_of(rest.begin(), rest.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); });
  // For XAUUSD, the candidate XAUUSDM matches through the suffix M and "XAUUSD." because its rest
  // has no letter or digit, a case is_broker_suffix alone would refuse. XAUUSDEUR fails both.
  return !has_alnum || is_broker_suffix(rest);
}

std::optional<std::pair<std::string, Json>> pick_best_instrument(const Json& instruments,
                                                                 std::string_view preferred) {
  if (!instruments.is_object()) return std::nullopt;
  std::string wanted(preferred);
  std::optional<std::pair<std::string, Json>> first;
  // An exact key ends the search at once, even after a suffixed one was seen, so the first match
  // is only remembered until the whole map has been walked.
  for (auto it = instruments.begin(); it != instruments.end(); ++it) {
    if (!it.value().is_object() || !symbol_matches_preferred(it.key(), preferred)) continue;
    if (base::to_upper(base::trim(it.key())) == wanted) return std::make_pair(it.key(), it.value());
    if (!first) first = std::make_pair(it.key(), it.value());
  }
  if (first) return first;
  // Reached only when no key matched. It catches names with something in front, such as MXAUUSD
  // for XAUUSD, which the prefix test above cannot accept.
  for (auto it = instruments.begin(); it != instruments.end(); ++it) {
    if (!it.value().is_object()) continue;
    if (base::to_upper(base::trim(it.key())).find(wanted) != std::string::npos)
      return std::make_pair(it.key(), it.value());
  }
  return std::nullopt;
}

}  // namespace pelmora::core
