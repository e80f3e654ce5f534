/*
 * Plays the terminal side of a file bridge: it keeps a market of five-minute bars with positions,
 * deals and a balance, takes request files and writes status files and reports. `step` runs a full
 * round, in which earlier unfinished writes are completed, the market moves, stops are checked,
 * requests are answered and the status is published; `answer_arrivals` is a shorter pass that
 * answers without publishing. Orders go through `order_report`, and state is saved before a report
 * is written, so the constructor can resume after a restart. Most output passes through `emit`,
 * where the write faults are applied. Times come from the base clock and price moves from seeded
 * generators, which makes runs repeatable.
 */
#include "advisor_sim.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>

#include <date/tz.h>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/safe_name.hpp"
#include "base/text.hpp"

namespace pelmora::advisor_sim {

using core::Action;
using core::report_status_field;
using core::ReportStatus;

namespace {

// The price a position closes at: the bid for a buy, the ask for a sell.
double closing_price(const Position& p, double bid, double ask) { return p.side == core::Side::buy ? bid : ask; }

// The level a quote reaches of the position's stop or target (the stop when
// both), absent when it reaches neither.
std::optional<double> stop_or_target_touched(const Position& p, double bid, double ask) {
  // A stop or target of 0 means none is set. The result is the level itself, not the quote: a buy
  // with its stop at 2390 that meets a bid of 2389.5 closes at 2390, so there is no slippage.
  const double price = closing_price(p, bid, ask);
  const bool buy = p.side == core::Side::buy;
  if (p.sl > 0 && (buy ? price <= p.sl : price >= p.sl)) return p.sl;
  if (p.tp > 0 && (buy ? price >= p.tp : price <= p.tp)) return p.tp;
  return std::nullopt;
}

// The length of one bar in seconds. Bar times are multiples of it, and the other timeframes are
// derived from these bars.
constexpr long long kBarSeconds = 300;
constexpr std::string_view kRequestSuffix = ".request.json";
constexpr std::string_view kTakenSuffix = ".taken";

// The SplitMix64 generator. The caller holds the whole state, so the same seed gives the same
// sequence, and one extra draw anywhere shifts every later value taken from that state.
unsigned long long splitmix(unsigned long long& state) {
  unsigned long long z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Uniform in [-1, 1).
double uniform(unsigned long long& state) {
  // The top 53 bits fill a double's precision and give a value in [0, 1), which is then stretched
  // to [-1, 1).
  return static_cast<double>(splitmix(state) >> 11) / static_cast<double>(1ULL << 53) * 2.0 - 1.0;
}

// The start of the bar that holds `t`: 1000 gives 900. The second modulo keeps this right below
// zero, where the remainder is negative in C++: -1 gives -300, not 0.
long long bucket_of(long long t) { return t - ((t % kBarSeconds) + kBarSeconds) % kBarSeconds; }

std::string upper_trim(const std::string& s) { return base::to_upper(base::trim(s)); }

// A field of the request, else of its `signal` map.
const Json* field(const Json& request, const char* key) {
  // A null counts as absent, so a null at the top level still lets the value in `signal` be found.
  // The pointer returned leads into `request` and is good as long as that object lives unchanged.
  auto it = request.find(key);
  if (it != request.end() && !it->is_null()) return &*it;
  auto sig = request.find("signal");
  if (sig != request.end() && sig->is_object()) {
    auto jt = sig->find(key);
    if (jt != sig->end() && !jt->is_null()) return &*jt;
  }
  return nullptr;
}

// Accepts a number or a number written as text, so 0.05 and "0.05" read alike. Other types and
// unreadable text give the fallback, not an error.
double num_field(const Json& request, const char* key, double fallback = 0.0) {
  const Json* v = field(request, key);
  if (!v) return fallback;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return base::number_from_text(v->get_ref<const std::string&>()).value_or(fallback);
  return fallback;
}

// A value that is not text reads as empty, the same as a missing field; numbers are not converted.
std::string str_field(const Json& request, const char* key) {
  const Json* v = field(request, key);
  if (!v || !v->is_string()) return "";
  return v->get<std::string>();
}

bool has_field(const Json& request, const char* key) { return field(request, key) != nullptr; }

std::string unquote_terminal_times(const std::string& text) {
  // "time":"YYYY.MM.DD HH:MM:SS"  ->  "time":YYYY.MM.DD HH:MM:SS
  static constexpr std::string_view key = "\"time\":\"";
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // The pattern is judged by its key and by a closing quote exactly 19 characters on; the 19
    // characters themselves are not checked. The 20 in the bound is those characters plus the
    // quote. Anything else is copied byte by byte.
    if (text.compare(i, key.size(), key) == 0 && i + key.size() + 20 <= text.size() &&
        text[i + key.size() + 19] == '"') {
      out += "\"time\":";
      out.append(text, i + key.size(), 19);
      i += key.size() + 20;
      continue;
    }
    out += text[i++];
  }
  return out;
}

void set_mtime(const fs::path& p, base::SysTime t) { base::set_file_mtime(p, t); }

// The first line with content is the header and decides what each column means, so the columns may
// come in any order and unknown ones are ignored. A row is kept when its close is above zero and
// its time, if given, could be read.
std::vector<Bar> parse_csv_bars(const std::string& text) {
  std::vector<Bar> out;
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> header;
  while (std::getline(in, line)) {
    line = base::trim(line);
    if (line.empty()) continue;
    auto cells = base::split(line, ',');
    for (auto& c : cells) c = base::to_lower(base::trim(c));
    if (header.empty()) {
      header = cells;
      continue;
    }
    Bar b;
    bool ok = true;
    // Stops at the shorter of header and row, so a short row leaves its last fields at their
    // defaults and surplus cells are ignored.
    for (std::size_t k = 0; k < header.size() && k < cells.size(); ++k) {
      std::optional<double> n = base::number_from_text(cells[k]);
      if (!n && header[k] == "time") {
        // A written time: the terminal's form or ISO 8601.
        auto t = base::parse_terminal(cells[k]);
        if (!t) t = base::parse_iso(cells[k]);
        if (t) n = base::to_epoch(*t);
        else ok = false;
      }
      // An unreadable cell leaves its field at the default and the rest of the row is still read.
      if (!n) continue;
      const double v = *n;
      const std::string& h = header[k];
      if (h == "time") b.time = base::whole_part(v).value_or(0);
      else if (h == "open") b.open = v;
      else if (h == "high") b.high = v;
      else if (h == "low") b.low = v;
      else if (h == "close") b.close = v;
      else if (h == "tick_volume" || h == "volume") b.tick_volume = v;
      else if (h == "spread") b.spread = v;
    }
    if (ok && b.close > 0) out.push_back(b);
  }
  return out;
}

// A walk's start price for the dollar pairs and the index; 100 for others.
double walk_start_price(const std::string& symbol) {
  // The dollar index is matched by prefix, so a name with a suffix such as DXYm still starts at
  // 104; the pairs must match in full.
  const std::string s = base::to_upper(symbol);
  if (s.rfind("DXY", 0) == 0 || s.rfind("USDX", 0) == 0) return 104.0;
  if (s == "USDJPY") return 150.0;
  if (s == "EURUSD") return 1.08;
  if (s == "USDCHF") return 0.88;
  return 100.0;
}

// A raw control character (SOH) after the first character of a name.
std::string with_control_char(const std::string& name) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character. Skipping them puts the cut behind a
  // whole character: behind byte 3 for a name that starts with a three-byte one, behind byte 1 for
  // plain letters.
  std::size_t cut = 0;
  if (!name.empty()) {
    cut = 1;
    while (cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) ++cut;
  }
  return name.substr(0, cut) + '\x01' + name.substr(cut);
}

// The advisor's files are replaced whole (a temporary file beside the target,
// renamed over it), so a reader never meets half of one, but not forced to
// disk: as with the state file, only this process may die, and what it wrote
// before is in the system's cache for every reader. The file carries its time
// `stamp` before it lands, so no reader ever sees it with another. A replace
// that fails falls back to a direct write, stamped after.
void sim_replace_file(const fs::path& path, const std::string& text, base::SysTime stamp) {
  fs::path tmp = path;
  // The random part, the process number and the clock together keep two writers from sharing a
  // temporary file. It lies in the target's own folder because a rename replaces a file in one
  // step only within one file system.
  tmp += "." + base::random_hex(8) + "." + std::to_string(::getpid()) + "." +
         std::to_string(base::now().time_since_epoch().count()) + ".tmp";
  // The order matters: text, then time, then the rename that makes both visible together.
  // `replace_file` answers 0 when it succeeded.
  if (base::write_text(tmp, text) && base::set_file_mtime(tmp, stamp) && base::replace_file(tmp, path) == 0) return;
  std::error_code ec;
  fs::remove(tmp, ec);
  base::write_text(path, text);
  base::set_file_mtime(path, stamp);
}

// Holds a file open while it is replaced, so its blocks are freed only when
// this goes out of scope: freeing them may wait on the disk (discards), and
// that is better done after an answer is out than before.
class SimHeldFile {
 public:
  // An empty path or a file that cannot be opened leaves -1, and the destructor then has nothing
  // to close.
  explicit SimHeldFile(const fs::path& path) : fd_(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~SimHeldFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after the number had been given
  // to another file.
  SimHeldFile(const SimHeldFile&) = delete;
  SimHeldFile& operator=(const SimHeldFile&) = delete;

 private:
  int fd_;
};

}  // namespace

ExtraInstrument parse_extra_instrument(const std::string& text) {
  ExtraInstrument e;
  // Three forms are accepted: "XAGUSD=silver.csv" reads a file, "XAGUSD:500" draws 500 bars, and
  // "XAGUSD" alone leaves the count unset. The equals sign is tested first, so a file path may
  // contain a colon.
  const auto eq = text.find('=');
  const auto colon = text.find(':');
  if (eq != std::string::npos) {
    e.symbol = base::trim(text.substr(0, eq));
    e.bars_file = base::trim(text.substr(eq + 1));
    if (e.bars_file.empty()) throw std::invalid_argument("--instrument " + text + ": no bar file after '='");
  } else if (colon != std::string::npos) {
    e.symbol = base::trim(text.substr(0, colon));
    auto n = base::integer_from_text(base::trim(text.substr(colon + 1)));
    // The bounds are checked on the wide integer, before it is narrowed to int.
    if (!n || *n < 1 || *n > 100000)
      throw std::invalid_argument("--instrument " + text + ": the bar count must be 1 to 100000");
    e.bar_count = static_cast<int>(*n);
  } else {
    e.symbol = base::trim(text);
  }
  if (e.symbol.empty()) throw std::invalid_argument("--instrument " + text + ": no symbol");
  return e;
}

std::vector<Bar> extra_instrument_bars(const ExtraInstrument& extra, unsigned long long seed, int default_count,
                                       long long now_bucket) {
  std::vector<Bar> out;
  if (!extra.bars_file.empty()) {
    out = load_bar_file(extra.bars_file);
    // The times in the file are replaced so that the last bar is the current one. With three bars
    // and a current bar at 900 they become 300, 600 and 900.
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i].time = now_bucket - static_cast<long long>(out.size() - 1 - i) * kBarSeconds;
    return out;
  }
  unsigned long long state = seed;
  // The name is mixed into the seed, so instruments with one seed walk differently and each
  // repeats its own walk. With seed 7 the letter A (65) gives 7 * 131 + 65 = 982.
  for (unsigned char c : extra.symbol) state = state * 131 + c;
  const int n = extra.bar_count > 0 ? extra.bar_count : std::max(1, default_count);
  double price = walk_start_price(extra.symbol);
  // The step stays fixed at 0.04% of the start price, for instance 0.06 at 150, and bounds how far
  // one bar can close from its open.
  const double step = price * 0.0004;
  for (int i = n - 1; i >= 0; --i) {
    Bar b;
    b.time = now_bucket - static_cast<long long>(i) * kBarSeconds;
    b.open = price;
    // No bar may lose more than half its price, which keeps the walk above zero.
    price = std::max(price + uniform(state) * step, price * 0.5);
    b.close = price;
    b.high = std::max(b.open, b.close) + std::fabs(uniform(state)) * step * 0.3;
    b.low = std::min(b.open, b.close) - std::fabs(uniform(state)) * step * 0.3;
    b.tick_volume = std::floor(100 + (uniform(state) + 1.0) * 200);
    // Rounding a copy leaves `price` exact for the next bar. That bar opens at the same exact
    // value, so after rounding its open still equals this close.
    for (double* v : {&b.open, &b.high, &b.low, &b.close}) *v = base::round_half_even(*v, 5);
    out.push_back(b);
  }
  return out;
}

// Text that parses as JSON may be a bare list of bars or an object holding it under "bars"; text
// that does not is read as CSV. The caller gets at least one bar, each with a positive close, or
// an exception.
std::vector<Bar> load_bar_file(const fs::path& path) {
  auto text = base::read_text(path);
  if (!text) throw std::runtime_error("cannot read bar file " + path.string());
  std::vector<Bar> out;
  auto j = base::parse_json(*text);
  if (j) {
    Json list = j->is_object() ? j->value("bars", Json::array()) : *j;
    if (!list.is_array()) throw std::runtime_error("bar file holds no bar list: " + path.string());
    for (const auto& row : list) {
      if (!row.is_object()) continue;
      Bar b;
      auto t = row.find("time");
      if (t != row.end() && t->is_number()) b.time = base::whole_part(t->get<double>()).value_or(0);
      else if (t != row.end() && t->is_string()) {
        // A written time is tried in the terminal's form first and then as ISO 8601; when neither
        // fits the bar keeps its default time.
        auto p = base::parse_terminal(t->get<std::string>());
        if (!p) p = base::parse_iso(t->get<std::string>());
        if (p) b.time = static_cast<long long>(base::to_epoch(*p));
      }
      b.open = base::json_num(row, "open");
      b.high = base::json_num(row, "high");
      b.low = base::json_num(row, "low");
      b.close = base::json_num(row, "close");
      // "volume" is the second choice, used when the row has no "tick_volume".
      b.tick_volume = base::json_num(row, "tick_volume", base::json_num(row, "volume"));
      b.spread = base::json_num(row, "spread");
      if (b.close > 0) out.push_back(b);
    }
  } else {
    out = parse_csv_bars(*text);
  }
  if (out.empty()) throw std::runtime_error("bar file holds no usable bar: " + path.string());
  // Fills gaps so that low <= open, close <= high holds for every bar, which `bar_path` relies on
  // when it clamps prices. The open is mended first because high and low are compared with it. A
  // bar with just a close of 100 becomes 100 in all four prices.
  for (auto& b : out) {
    if (b.open <= 0) b.open = b.close;
    b.high = std::max({b.high, b.open, b.close});
    b.low = b.low > 0 ? std::min({b.low, b.open, b.close}) : std::min(b.open, b.close);
  }
  return out;
}

std::vector<double> bar_path(const Bar& bar, unsigned long long seed, double ticks_per_second, int digits) {
  const double tps = ticks_per_second > 0 ? ticks_per_second : 1.0;
  // One tick per entry: 300 at one tick a second. At least four are needed so that the open, the
  // two extremes and the close can each have a place of their own.
  const long long n = std::max<long long>(4, std::llround(static_cast<double>(kBarSeconds) * tps));
  // The generator is seeded from the seed and the bar's time, not from the simulator's running
  // state. The same bar therefore gives the same path whenever it is drawn, which lets
  // `check_stops_along_path` draw a finished bar again and meet the ticks it had.
  unsigned long long state = seed ^ (static_cast<unsigned long long>(bar.time) * 0xD1B54A32D192ED03ULL);
  const bool high_first = uniform(state) < 0.0;
  const double a = 0.15 + 0.15 * (uniform(state) + 1.0);  // first extreme, 15-45% into the bar
  const double b = 0.55 + 0.15 * (uniform(state) + 1.0);  // second extreme, 55-85%
  const long long last = n - 1;
  // The clamps keep 0 < ka < kb < last even on the shortest path: with four ticks they give 1 and
  // 2. On 300 ticks, a = 0.3 gives 0.3 * 299 = 89.7, so tick 90.
  const long long ka = std::clamp<long long>(std::llround(a * static_cast<double>(last)), 1, last - 2);
  const long long kb = std::clamp<long long>(std::llround(b * static_cast<double>(last)), ka + 1, last - 1);
  const std::array<std::pair<long long, double>, 4> way = {{{0, bar.open},
                                                           {ka, high_first ? bar.high : bar.low},
                                                           {kb, high_first ? bar.low : bar.high},
                                                           {last, bar.close}}};
  // The noise reaches at most 8% of the bar's range to either side.
  const double wiggle = (bar.high - bar.low) * 0.08;
  std::vector<double> out(static_cast<std::size_t>(n));
  std::size_t seg = 0;
  for (long long k = 0; k < n; ++k) {
    while (seg + 2 < way.size() && k > way[seg + 1].first) ++seg;
    const auto [k0, p0] = way[seg];
    const auto [k1, p1] = way[seg + 1];
    // The share of the current leg already covered. Halfway from 100 at tick 0 to 104 at tick 90,
    // tick 45 has f = 0.5 and a base price of 102, and there the noise has its full size.
    const double f = k1 > k0 ? static_cast<double>(k - k0) / static_cast<double>(k1 - k0) : 1.0;
    // The wiggle vanishes at each waypoint, so the path touches them exactly.
    const double noise = uniform(state) * wiggle * std::sin(f * std::numbers::pi);
    // Noise near an extreme could pass it; the clamp keeps the path inside the bar, so high and
    // low remain the true extremes.
    const double price = std::clamp(p0 + (p1 - p0) * f + noise, bar.low, bar.high);
    out[static_cast<std::size_t>(k)] = base::round_half_even(price, digits);
  }
  return out;
}

std::vector<PricePoint> load_price_path(const fs::path& path) {
  auto text = base::read_text(path);
  if (!text) throw std::runtime_error("cannot read price path " + path.string());
  std::vector<PricePoint> out;
  if (auto j = base::parse_json(*text)) {
    Json list = j->is_object() ? j->value("points", Json::array()) : *j;
    if (!list.is_array()) throw std::runtime_error("price path holds no point list: " + path.string());
    for (const auto& row : list) {
      if (!row.is_object()) continue;
      // The default of -1 makes a row without "after" fail the test below, while an explicit 0 is
      // a valid first point.
      PricePoint p{base::json_num(row, "after", -1.0), base::json_num(row, "bid")};
      if (p.after >= 0 && p.bid > 0) out.push_back(p);
    }
  } else {
    // The first line with content is skipped whatever it holds, so a CSV file needs a header line
    // or it loses a point. The columns are fixed: seconds first, then bid.
    bool header = true;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      line = base::trim(line);
      if (line.empty()) continue;
      if (header) {
        header = false;
        continue;
      }
      auto cells = base::split(line, ',');
      if (cells.size() < 2) continue;
      auto after = base::number_from_text(base::trim(cells[0]));
      auto bid = base::number_from_text(base::trim(cells[1]));
      if (after && bid && *after >= 0 && *bid > 0) out.push_back({*after, *bid});
    }
  }
  if (out.empty()) throw std::runtime_error("price path holds no usable point: " + path.string());
  // `follow_price_path` takes the last point that is due and so needs them in time order. A stable
  // sort keeps file order among equal times, where the later line wins.
  std::stable_sort(out.begin(), out.end(), [](const PricePoint& a, const PricePoint& b) { return a.after < b.after; });
  return out;
}

void check_terminal_zone(const std::string& zone) {
  // An empty zone is valid and stands for the machine's local time. Any other name is looked up
  // once here, so a bad one stops the start and not a later report.
  if (zone.empty()) return;
  try {
    (void)date::locate_zone(zone);
  } catch (const std::exception&) {
    throw std::invalid_argument("unknown terminal zone: " + zone + " (an IANA name such as Asia/Shanghai or UTC)");
  }
}

std::string AdvisorSim::terminal_text(double epoch) const {
  const base::SysTime t = base::from_epoch(std::floor(epoch));
  if (opt_.terminal_zone.empty()) return base::fmt_terminal_local(t);
  // The zone's wall clock is put into a system time as if it were UTC, so that the plain formatter
  // prints it unchanged. In Asia/Shanghai epoch 0 prints as 08:00:00.
  const auto wall = date::locate_zone(opt_.terminal_zone)->to_local(t);
  return base::fmt_terminal(base::SysTime(wall.time_since_epoch()));
}

AdvisorSim::AdvisorSim(Options options)
    : opt_(std::move(options)), rng_(opt_.seed), balance_(opt_.balance), started_at_(base::now_epoch()) {
  // Comes before any bar is built, and before anything in `terminal_text` can depend on the zone.
  check_terminal_zone(opt_.terminal_zone);
  if (opt_.instrument_key.empty()) opt_.instrument_key = opt_.symbol;
  if (opt_.history_bars < 1) opt_.history_bars = 1;
  long long now_bucket = bucket_of(base::now_epoch_s());
  if (!opt_.bars_file.empty()) {
    bars_ = load_bar_file(opt_.bars_file);
    // Lay the file's bars out so that the last one is the current bar.
    for (std::size_t i = 0; i < bars_.size(); ++i)
      bars_[i].time = now_bucket - static_cast<long long>(bars_.size() - 1 - i) * kBarSeconds;
    // A file may leave the spread out; such bars get the configured one.
    for (auto& b : bars_)
      if (b.spread <= 0) b.spread = opt_.spread_points;
  } else {
    double price = opt_.start_price;
    // Counts down so that the last bar drawn, i = 0, is the current one, and the bars are stored
    // oldest first.
    for (int i = opt_.history_bars - 1; i >= 0; --i) {
      Bar b;
      b.time = now_bucket - static_cast<long long>(i) * kBarSeconds;
      b.open = price;
      double hi = price, lo = price;
      // Five small moves make up a bar, each up to 0.6 times the volatility, so a bar closes at
      // most 3 times the volatility from its open. The lower limit is one point, 0.01 with two
      // digits, which keeps prices positive.
      for (int k = 0; k < 5; ++k) {
        price = std::max(price + uniform(rng_) * opt_.volatility * 0.6, std::pow(10.0, -opt_.digits));
        hi = std::max(hi, price);
        lo = std::min(lo, price);
      }
      b.close = price;
      // The wicks are added outside the range walked, by up to 0.2 times the volatility, so high
      // and low still enclose open and close.
      b.high = hi + std::fabs(uniform(rng_)) * opt_.volatility * 0.2;
      b.low = std::max(lo - std::fabs(uniform(rng_)) * opt_.volatility * 0.2, std::pow(10.0, -opt_.digits));
      b.tick_volume = std::floor(100 + (uniform(rng_) + 1.0) * 200);
      b.spread = opt_.spread_points;
      bars_.push_back(b);
    }
  }
  // A scripted path starts where the history ends: the history is moved so
  // that its last close is the path's first bid (no jump into the path).
  if (!opt_.price_path.empty() && !bars_.empty()) {
    // For example, a last close of 2400.0 and a first bid of 2405.5 lift every price by 5.5,
    // leaving the shape of the history as it was.
    const double shift = opt_.price_path.front().bid - bars_.back().close;
    for (auto& b : bars_) {
      b.open += shift;
      b.high += shift;
      b.low += shift;
      b.close += shift;
    }
  }
  // Done after the shift, as adding it could bring back digits beyond the instrument's precision.
  for (auto& b : bars_) {
    b.open = round_price(b.open);
    b.high = round_price(b.high);
    b.low = round_price(b.low);
    b.close = round_price(b.close);
  }
  if (!opt_.calendar_file.empty()) {
    if (auto j = base::read_json(opt_.calendar_file)) {
      if (j->is_array()) calendar_events_ = *j;
      else if (j->is_object() && j->contains("events")) calendar_events_ = (*j)["events"];
      else if (j->is_object()) calendar_events_ = *j;  // per economy
    }
  }
  for (const auto& extra : opt_.extra_instruments)
    extra_bars_.emplace_back(extra.symbol, extra_instrument_bars(extra, opt_.seed, opt_.history_bars, now_bucket));
  // Set again after the loading and drawing above, so that elapsed times, such as those of the
  // price path and the silent period, count from when the market is ready.
  started_at_ = base::now_epoch();
  if (moving() && !bars_.empty()) {
    // In a moving market the last bar of the history is the finished shape to grow into. The
    // visible bar is replaced by the part whose time has come.
    current_target_ = bars_.back();
    current_path_ = bar_path(current_target_, opt_.seed, opt_.ticks_per_second, opt_.digits);
    form_current_bar(started_at_);
  }
  // Ticks of the current bar before the start are not held against positions restored from the
  // state.
  stops_checked_until_ = started_at_;
  // The state has to come first: `restore_taken_requests` decides by the list of answered requests
  // that it loads.
  load_state();
  restore_taken_requests();
}

double AdvisorSim::round_price(double x) const { return base::round_half_even(x, opt_.digits); }

double AdvisorSim::bid() const { return bars_.empty() ? 0.0 : bars_.back().close; }

double AdvisorSim::ask() const {
  // The spread is in points of the last digit: 20 points at two digits is 0.20, so a bid of
  // 2402.00 gives an ask of 2402.20.
  return round_price(bid() + opt_.spread_points * std::pow(10.0, -opt_.digits));
}

long long AdvisorSim::terminal_epoch() const {
  // The terminal's clock, which may be set off from the engine's by a fault. Positions and deals
  // are stamped with it.
  return static_cast<long long>(std::floor(base::now_epoch() + opt_.faults.clock_offset_s));
}

double AdvisorSim::pnl_of(const Position& p, double price, double volume) const {
  double diff = p.side == core::Side::buy ? price - p.entry : p.entry - price;
  return base::round_half_even(diff * volume * opt_.contract_size, 2);
}

double AdvisorSim::equity() const {
  double floating = 0;
  // Sums the profits stored by the last `mark_positions`; after a change of quote or positions
  // that has to run first for the equity to be current.
  for (const auto& p : positions_) floating += p.profit;
  return base::round_half_even(balance_ + floating, 2);
}

void AdvisorSim::advance_market(long long now_s) {
  long long target = bucket_of(now_s);
  const bool moving_bar = moving() && !bars_.empty();
  // One bar is added for each period passed, so a pause leaves no gap in the times: with the last
  // bar at 900 and a target of 1800 the bars 1200, 1500 and 1800 follow.
  while (!bars_.empty() && bars_.back().time < target) {
    // A finished bar shows all of its path: the next one opens at its close.
    if (moving_bar) bars_.back() = current_target_;
    Bar b;
    b.time = bars_.back().time + kBarSeconds;
    double price = bars_.back().close;
    b.open = price;
    double hi = price, lo = price;
    for (int k = 0; k < 5; ++k) {
      price = std::max(price + uniform(rng_) * opt_.volatility * 0.6, std::pow(10.0, -opt_.digits));
      hi = std::max(hi, price);
      lo = std::min(lo, price);
    }
    b.close = round_price(price);
    b.open = round_price(b.open);
    b.high = round_price(hi);
    b.low = round_price(lo);
    b.tick_volume = std::floor(100 + (uniform(rng_) + 1.0) * 200);
    b.spread = opt_.spread_points;
    bars_.push_back(b);
    // The new bar is drawn finished and kept aside as the target. Its path is made from the
    // rounded prices, the same ones it will have when drawn again later.
    if (moving_bar) {
      current_target_ = b;
      current_path_ = bar_path(b, opt_.seed, opt_.ticks_per_second, opt_.digits);
    }
  }
  // Uses the clock with its fraction of a second, as ticks may fall closer together than one
  // second.
  if (moving_bar) form_current_bar(base::now_epoch());
  constexpr std::size_t kKeep = 5000;
  // Drops the oldest bars, so a long run does not grow without bound.
  if (bars_.size() > kKeep) bars_.erase(bars_.begin(), bars_.end() - kKeep);
  // The further instruments walk on with the market, keeping their length.
  for (auto& [symbol, extra] : extra_bars_) {
    while (!extra.empty() && extra.back().time < target) {
      Bar b;
      b.time = extra.back().time + kBarSeconds;
      b.open = extra.back().close;
      // Here the step follows the last close, so the size of the moves scales with the price.
      const double step = b.open * 0.0004;
      b.close = base::round_half_even(std::max(b.open + uniform(rng_) * step, b.open * 0.5), 5);
      b.high = base::round_half_even(std::max(b.open, b.close) + std::fabs(uniform(rng_)) * step * 0.3, 5);
      b.low = base::round_half_even(std::min(b.open, b.close) - std::fabs(uniform(rng_)) * step * 0.3, 5);
      b.tick_volume = std::floor(100 + (uniform(rng_) + 1.0) * 200);
      extra.push_back(b);
      // One bar goes for each one added, which keeps the length of the series as configured.
      extra.erase(extra.begin());
    }
  }
}

// Books a full or partial close: balance, a deal and the reduced volume. It leaves a position of
// volume 0 in the list, since callers are looping over that list or hold pointers into it; they
// erase the empty ones when done.
void AdvisorSim::close_one(Position& p, double volume, double price) {
  double pnl = pnl_of(p, price, volume);
  balance_ = base::round_half_even(balance_ + pnl, 2);
  Deal d;
  d.ticket = next_deal_++;
  d.position_id = p.ticket;
  d.entry_type = 1;
  // A closing deal has the opposite type to the position: a buy (0) is closed by a sell (1).
  d.type = p.side == core::Side::buy ? 1 : 0;
  d.time = terminal_epoch();
  d.price = price;
  d.volume = volume;
  d.profit = pnl;
  d.symbol = p.symbol;
  // Set while `close_positions` runs and empty otherwise, so a deal closed by a stop, a target or
  // by hand carries no request id.
  d.signal_id = close_signal_id_;
  deals_.push_back(d);
  // Rounding removes the binary remainder: 0.3 - 0.1 is 0.19999999999999998 and becomes 0.2.
  // Without it, leftovers could keep a closed position alive.
  p.volume = base::round_half_up_decimal(p.volume - volume, 2);
}

// Shows the part of the current bar whose ticks have passed. The finished bar stays in
// `current_target_`, so each call starts from it afresh and can be repeated.
void AdvisorSim::form_current_bar(double now) {
  if (current_path_.empty() || bars_.empty()) return;
  const long long n = static_cast<long long>(current_path_.size());
  const double into = (now - static_cast<double>(current_target_.time)) * opt_.ticks_per_second;
  // The index of the latest tick. At two ticks a second, 10.5 seconds into the bar, it is 21, so
  // 22 ticks are drawn. The clamp holds the first tick before the bar starts and the last after it
  // ends.
  const long long k = std::clamp<long long>(static_cast<long long>(std::floor(into)), 0, n - 1);
  Bar b = current_target_;
  b.open = current_path_.front();
  b.close = current_path_[static_cast<std::size_t>(k)];
  const auto drawn = current_path_.begin() + static_cast<std::ptrdiff_t>(k) + 1;
  // High and low come from the ticks drawn so far, so the bar does not give away an extreme that
  // is still to come.
  b.high = *std::max_element(current_path_.begin(), drawn);
  b.low = *std::min_element(current_path_.begin(), drawn);
  // Volume grows with the ticks: 22 of 600 ticks of a bar that ends at 300 show 300 * 22 / 600 =
  // 11. It is at least 1.
  b.tick_volume =
      std::max(1.0, std::floor(current_target_.tick_volume * static_cast<double>(k + 1) / static_cast<double>(n)));
  bars_.back() = b;
}

void AdvisorSim::check_stops_along_path(double now) {
  const double from = stops_checked_until_;
  // Moves on even when there is no position. Otherwise a position opened later would be checked
  // against ticks from before it existed.
  stops_checked_until_ = std::max(from, now);
  if (positions_.empty() || bars_.empty() || !(now > from)) return;
  const double spread = opt_.spread_points * std::pow(10.0, -opt_.digits);
  // The bars whose ticks fall after the last check, oldest first; a long
  // gap (a suspended machine) is checked over its last few bars only.
  constexpr std::size_t kMaxBars = 3;
  // Steps back from the current bar to the one that holds the last check. With bars at 600, 900,
  // 1200 and 1500 and a last check at 1250 it passes 1500 and stops at 1200.
  std::size_t first = bars_.size() - 1;
  while (first > 0 && bars_.size() - first < kMaxBars &&
         static_cast<double>(bars_[first].time) > from)
    --first;
  for (std::size_t i = first; i < bars_.size() && !positions_.empty(); ++i) {
    // The current bar's path is at hand; older bars are drawn again, which gives their original
    // ticks because `advance_market` put back the finished shape.
    const bool current = i + 1 == bars_.size();
    const std::vector<double> path =
        current ? current_path_ : bar_path(bars_[i], opt_.seed, opt_.ticks_per_second, opt_.digits);
    for (std::size_t k = 0; k < path.size() && !positions_.empty(); ++k) {
      const double t = static_cast<double>(bars_[i].time) + static_cast<double>(k) / opt_.ticks_per_second;
      // The window is open at its start and closed at its end, so a tick is met in one check and
      // not again in the next.
      if (t <= from) continue;
      if (t > now) break;
      const double bid_k = path[k];
      const double ask_k = round_price(bid_k + spread);
      // A stop closes in full at its level, and the emptied positions are erased after the loop.
      // Doing so before the next tick keeps a closed position from being closed twice.
      for (auto& p : positions_)
        if (const auto level = stop_or_target_touched(p, bid_k, ask_k)) close_one(p, p.volume, *level);
      std::erase_if(positions_, [](const Position& p) { return p.volume <= 1e-9; });
    }
  }
}

void AdvisorSim::follow_price_path(long long /*now_s*/) {
  if (opt_.price_path.empty() || bars_.empty()) return;
  const double elapsed = base::now_epoch() - started_at_;
  const PricePoint* point = nullptr;
  // The points are in time order, so the last match is the newest one due. With points at 0, 10
  // and 20 seconds, 12 seconds in the price is that of point 10, and the last point holds for
  // good.
  for (const auto& p : opt_.price_path)
    if (p.after <= elapsed) point = &p;
  if (!point) return;
  Bar& b = bars_.back();
  b.close = round_price(point->bid);
  // The current bar is stretched to include the scripted price, so its high and low enclose the
  // close.
  b.high = std::max(b.high, b.close);
  b.low = std::min(b.low, b.close);
}

void AdvisorSim::close_by_hand() {
  // Zero or less turns these closes off.
  if (!(opt_.external_close_after_s > 0)) return;
  const std::size_t before = deals_.size();
  const long long now = terminal_epoch();
  for (auto& p : positions_) {
    // Both times are on the terminal's clock, so a constant clock offset cancels out of the
    // holding time.
    if (static_cast<double>(now - p.open_time) >= opt_.external_close_after_s)
      close_one(p, p.volume, closing_price(p, bid(), ask()));
  }
  std::erase_if(positions_, [](const Position& p) { return p.volume <= 1e-9; });
  // A closed position stays closed across a restart, as in a terminal.
  if (deals_.size() != before) save_state();
}

void AdvisorSim::check_stops() {
  // With this option the simulator leaves stops and targets alone, and positions are closed by
  // requests.
  if (opt_.engine_stops) return;
  // Each close adds one deal, so a changed count shows that something closed and the state has to
  // be saved.
  const std::size_t before = deals_.size();
  // A moving market is checked at every tick since the last look, which finds a stop touched and
  // left again between two steps. Otherwise the present quote is all there is to compare.
  if (moving()) {
    check_stops_along_path(base::now_epoch());
  } else {
    check_stops_at_the_quote();
  }
  // A position closed at its stop or target stays closed across a restart.
  if (deals_.size() != before) save_state();
}

void AdvisorSim::check_stops_at_the_quote() {
  for (auto& p : positions_)
    if (const auto level = stop_or_target_touched(p, bid(), ask())) close_one(p, p.volume, *level);
  std::erase_if(positions_, [](const Position& p) { return p.volume <= 1e-9; });
}

// Refreshes price and profit at the present quote. `equity` and the status read these stored
// values, so `step` calls this before answering and again after, when orders may have changed the
// list.
void AdvisorSim::mark_positions() {
  for (auto& p : positions_) {
    p.current_price = closing_price(p, bid(), ask());
    p.profit = pnl_of(p, p.current_price, p.volume);
  }
}

void AdvisorSim::emit(const fs::path& path, const std::string& text, bool stale_mtime) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const double back = stale_mtime ? opt_.faults.stale_s : 0.0;
  // A stale file is dated back by the configured seconds; the conversion to microseconds keeps
  // fractions of a second.
  const base::SysTime stamp = base::now() - std::chrono::microseconds(static_cast<long long>(back * 1e6));
  // The first half is written straight to the final path, where a reader can meet it, and the full
  // text is kept for `finish_half_writes` at the start of the next step.
  if (opt_.faults.half_written) {
    base::write_text(path, text.substr(0, text.size() / 2));
    set_mtime(path, stamp);
    half_written_.push_back({path, text});
  } else {
    sim_replace_file(path, text, stamp);
  }
}

void AdvisorSim::stamp_report_clock(const fs::path& report) {
  const Faults& f = opt_.faults;
  if (!(f.clock_step_back_s > 0)) return;
  // The setback adds up from report to report. With steps of 10 seconds the first report is dated
  // 10 seconds back and the second 20; with a limit of one step later reports stay at 10. A
  // negative limit means no limit.
  if (f.clock_steps < 0 || report_clock_steps_ < f.clock_steps) {
    report_clock_back_s_ += f.clock_step_back_s;
    ++report_clock_steps_;
  }
  set_mtime(report, base::now() - std::chrono::microseconds(static_cast<long long>(report_clock_back_s_ * 1e6)));
}

void AdvisorSim::finish_half_writes() {
  // The list is taken over before the loop. The files are completed with `sim_replace_file`, not
  // `emit`, which would cut them in half again.
  auto pending = std::move(half_written_);
  half_written_.clear();
  for (const auto& p : pending) {
    // A file the engine already took stays gone.
    std::error_code ec;
    if (!fs::exists(p.path, ec)) continue;
    sim_replace_file(p.path, p.text, base::now());
  }
}

// The second copy goes out once the first has been taken from the folder, and its entry is then
// dropped, so each report is repeated once. Writing it earlier would merely overwrite the first.
void AdvisorSim::resend_duplicates() {
  std::vector<Pending> keep;
  for (const auto& d : duplicates_) {
    std::error_code ec;
    if (fs::exists(d.path, ec)) {
      keep.push_back(d);  // the first copy has not been taken yet
      continue;
    }
    sim_replace_file(d.path, d.text, base::now());
  }
  duplicates_ = std::move(keep);
}

Json AdvisorSim::bars_json(const std::vector<Bar>& bars, bool text_times) const {
  Json out = Json::array();
  // The bars carry the terminal's clock: their stored times stay true and the offset is added as
  // they are written out.
  long long offset = static_cast<long long>(std::llround(opt_.faults.clock_offset_s));
  for (const auto& b : bars) {
    Json row = Json::object();
    long long t = b.time + offset;
    if (text_times) row["time"] = terminal_text(static_cast<double>(t));
    else row["time"] = t;
    row["open"] = b.open;
    row["high"] = b.high;
    row["low"] = b.low;
    row["close"] = b.close;
    row["tick_volume"] = b.tick_volume;
    row["spread"] = b.spread;
    out.push_back(row);
  }
  return out;
}

Json AdvisorSim::status_payload() const {
  const double stale = opt_.faults.stale_s;
  double terminal_now = base::now_epoch() + opt_.faults.clock_offset_s - stale;
  long long time_msc = static_cast<long long>(std::floor(terminal_now * 1000.0));
  std::size_t n = std::min<std::size_t>(bars_.size(), static_cast<std::size_t>(opt_.history_bars));
  // Takes the newest bars, at most `history_bars`; the store may hold more after a long run.
  std::vector<Bar> recent(bars_.end() - static_cast<std::ptrdiff_t>(n), bars_.end());
  Json bars = bars_json(recent, false);
  if (opt_.faults.bar_age_s > 0 && !bars.empty()) {
    // The whole series moves so that its last bar's time lies that long ago.
    long long last = bars.back()["time"].get<long long>();
    // With the last bar at 9900, the clock at 10000 and an age of 3600, the last bar should show
    // 6400; the shift is 3500 and every bar moves by it, so the spacing stays.
    long long shift = last - static_cast<long long>(std::floor(base::now_epoch() - opt_.faults.bar_age_s));
    for (auto& row : bars) row["time"] = row["time"].get<long long>() - shift;
  }

  Json positions = Json::array();
  for (const auto& p : positions_) {
    // The same entry price and profit go out under several names, so readers that know any one of
    // them find it.
    positions.push_back(Json{{"ticket", p.ticket},
                             {"symbol", p.symbol},
                             {"side", core::to_text(p.side)},
                             {"type", p.side == core::Side::buy ? 0 : 1},
                             {"volume", p.volume},
                             {"entry", p.entry},
                             {"entry_price", p.entry},
                             {"open_price", p.entry},
                             {"current_price", p.current_price},
                             {"sl", p.sl},
                             {"tp", p.tp},
                             {"pnl", p.profit},
                             {"profit", p.profit},
                             {"swap", 0.0},
                             {"commission", 0.0},
                             {"open_time", p.open_time},
                             {"comment", p.comment}});
  }
  double margin = 0;
  // The margin is volume times contract size times entry over leverage: 0.1 * 100 * 2400 / 100 =
  // 240. The lower limit of 1 prevents a division by zero.
  for (const auto& p : positions_) margin += p.volume * opt_.contract_size * p.entry / std::max(1, opt_.leverage);
  margin = base::round_half_even(margin, 2);
  double eq = equity();

  Json s = Json::object();
  s["symbol"] = opt_.symbol;
  s["marketSymbol"] = opt_.symbol;
  s["timeframe"] = core::to_text(core::Timeframe::m5);
  s["bid"] = bid();
  s["ask"] = ask();
  s["spread"] = opt_.spread_points;
  s["time_msc"] = time_msc;
  s["tick"] = Json{{"bid", bid()}, {"ask", ask()}, {"time_msc", time_msc}, {"spread_points", opt_.spread_points},
                   {"symbol", opt_.symbol}};
  s["bars"] = bars;
  // The key "none" leaves the main symbol out of the map; the map can still appear below for the
  // further instruments.
  if (opt_.instrument_key != "none") {
    s["instruments"] = Json{{opt_.instrument_key, Json{{"bid", bid()},
                                                      {"ask", ask()},
                                                      {"spread", opt_.spread_points},
                                                      {"time_msc", time_msc},
                                                      {"bars", bars}}}};
  }
  for (const auto& [symbol, extra] : extra_bars_) {
    if (!s.contains("instruments")) s["instruments"] = Json::object();
    // A further instrument has no spread of its own: bid and ask are both its last close, or 0
    // without bars.
    const double last = extra.empty() ? 0.0 : extra.back().close;
    s["instruments"][symbol] =
        Json{{"bid", last}, {"ask", last}, {"spread", 0.0}, {"time_msc", time_msc}, {"bars", bars_json(extra, false)}};
  }
  s["quotes"] = Json{{opt_.symbol, Json{{"bid", bid()}, {"ask", ask()}, {"spread", opt_.spread_points}}}};
  s["updated"] = terminal_text(terminal_now);
  // Follows the engine's clock, without the terminal's offset; only staleness is taken off.
  s["_ts"] = base::now_epoch() - stale;
  s["account"] = Json{{"login", opt_.login},
                      {"balance", balance_},
                      {"equity", eq},
                      {"margin", margin},
                      {"margin_free", base::round_half_even(eq - margin, 2)},
                      {"margin_level", margin > 0 ? base::round_half_even(eq / margin * 100.0, 2) : 0.0},
                      {"currency", opt_.currency},
                      {"leverage", opt_.leverage}};
  s["balance"] = balance_;
  s["equity"] = eq;
  s["positions"] = positions;
  s["positions_all"] = positions;
  s["positions_count"] = static_cast<long long>(positions_.size());
  return s;
}

void AdvisorSim::publish_status() {
  if (opt_.faults.no_status) return;
  // With half-written files steps alternate: one writes the halves, the next completes them at its
  // start and publishes nothing new. Publishing each time would put a new half over a file just
  // completed.
  if (opt_.faults.half_written && status_half_pending_) {
    // This step only completes the halves left by the last one.
    status_half_pending_ = false;
    return;
  }
  Json payload = status_payload();
  std::string text = base::dump_pretty(payload, -1);
  std::string status_text = text;
  if (opt_.faults.no_position_list) {
    // The count stays; the lists are left out of the status file only.
    payload.erase("positions");
    payload.erase("positions_all");
    status_text = base::dump_pretty(payload, -1);
  }
  // A status folder setting other than the three names checked here yields no status or snapshot
  // there; the quote snapshot further down is still written.
  std::vector<fs::path> dirs;
  if (opt_.status_dir == "root" || opt_.status_dir == "both") dirs.push_back(opt_.bridge_dir);
  if (opt_.status_dir == "from_ea" || opt_.status_dir == "both") dirs.push_back(opt_.bridge_dir / "from_ea");
  for (const auto& d : dirs) {
    emit(d / "terminal_status.json", status_text, true);
    emit(d / "market_snapshot.json", text, true);
  }
  // The multi-instrument snapshot also lies directly in the common files
  // folder (the bridge folder is <common>/pelmora/bridge).
  if (opt_.common_snapshot) emit(opt_.bridge_dir.parent_path().parent_path() / "market_snapshot.json", text, true);
  Json quote{{"symbol", opt_.symbol}, {"bid", bid()}, {"ask", ask()}, {"ts", base::now_epoch() - opt_.faults.stale_s}};
  emit(opt_.bridge_dir / "from_ea" / "quote_snapshot.json", base::dump_pretty(quote, -1), true);
  status_half_pending_ = opt_.faults.half_written;
}

// The text code goes into both "retcode" and "reason", whereas a filled report has a number as its
// "retcode".
Json AdvisorSim::rejected(const std::string& id, std::string_view action, const std::string& code) const {
  return Json{{"signal_id", id}, {"status", core::to_text(ReportStatus::rejected)},
              {"action", action},   {"retcode", code},
              {"reason", code},     {"comment", "advisor-sim"}};
}

Json AdvisorSim::rejected(const std::string& id, core::Action action, const std::string& code) const {
  return rejected(id, core::to_text(action), code);
}

Json AdvisorSim::open_position(const std::string& id, const Json& request) {
  const std::optional<core::Side> side = core::side_from_text(upper_trim(str_field(request, "side")));
  double volume = num_field(request, "volume", num_field(request, "volume_lots"));
  // Every check comes before the first change, so a refused order uses up no ticket and leaves no
  // deal. `!(volume > 0)` also refuses a value that is not a number.
  if (!side || !core::is_entry_side(*side)) return rejected(id, Action::open, "INVALID_SIDE");
  if (!(volume > 0)) return rejected(id, Action::open, "INVALID_VOLUME");
  std::string symbol = upper_trim(str_field(request, "symbol"));
  // A request without a symbol means the simulated one.
  if (!symbol.empty() && symbol != base::to_upper(opt_.symbol)) return rejected(id, Action::open, "UNKNOWN_SYMBOL");
  Position p;
  p.ticket = next_ticket_++;
  p.symbol = opt_.symbol;
  p.side = *side;
  p.volume = base::round_half_up_decimal(volume, 2);
  // A buy fills at the ask and a sell at the bid, so a new position starts with the spread as its
  // loss.
  p.entry = p.side == core::Side::buy ? ask() : bid();
  // A missing or negative level becomes 0, which the stop checks read as none.
  p.sl = round_price(std::max(0.0, num_field(request, "sl_price")));
  p.tp = round_price(std::max(0.0, num_field(request, "tp_price")));
  p.open_time = terminal_epoch();
  p.comment = id;
  positions_.push_back(p);
  Deal d;
  d.ticket = next_deal_++;
  // `position_id` ties the opening deal to the later closing ones; entry type 0 marks the opening
  // and 1 a close.
  d.position_id = p.ticket;
  d.entry_type = 0;
  d.type = p.side == core::Side::buy ? 0 : 1;
  d.time = p.open_time;
  d.price = p.entry;
  d.volume = p.volume;
  d.symbol = p.symbol;
  d.signal_id = id;
  deals_.push_back(d);
  Json r = Json::object();
  r["signal_id"] = id;
  r["status"] = core::to_text(ReportStatus::filled);
  r["action"] = core::to_text(Action::open);
  r["ticket"] = p.ticket;
  r["order_id"] = p.ticket;
  r["deal_id"] = d.ticket;
  r["side"] = core::to_text(p.side);
  r["volume"] = p.volume;
  r["fill_price"] = p.entry;
  r["sl_price"] = p.sl;
  r["tp_price"] = p.tp;
  r["retcode"] = 10009;
  r["comment"] = "advisor-sim";
  return r;
}

Json AdvisorSim::close_positions(const std::string& id, const Json& request, Action action) {
  long long ticket = base::whole_part(num_field(request, "ticket")).value_or(0);
  const std::string side_word = upper_trim(str_field(request, "side"));
  const std::optional<core::Side> side = core::side_from_text(side_word);
  double volume = num_field(request, "volume", num_field(request, "volume_lots"));
  bool partial = action == Action::close_partial || action == Action::reduce;
  // These pointers lead into `positions_`, so nothing may be added or erased until the closing
  // loop is done.
  std::vector<Position*> targets;
  close_signal_id_ = id;
  // Clears the id on every way out of the method, the rejections included. Left set, it would mark
  // later closes by a stop or target as the work of this request.
  struct ClearId {
    std::string& id;
    ~ClearId() { id.clear(); }
  } clear_close_id{close_signal_id_};
  for (auto& p : positions_) {
    // A ticket decides alone, whatever side is given. A close by ticket that names none matches
    // nothing and ends in NO_POSITION.
    if (ticket > 0) {
      if (p.ticket == ticket) targets.push_back(&p);
    } else if (action == Action::close_ticket) {
      continue;
    } else if (action == Action::close_all || side_word.empty() || side == core::Side::none || side == p.side || partial) {
      targets.push_back(&p);
    }
  }
  // A partial close acts on a single position, the first one matched.
  if (partial && targets.size() > 1) targets.resize(1);
  if (targets.empty()) return rejected(id, action, ticket > 0 ? "POSITION_NOT_FOUND" : "NO_POSITION");
  if (partial && !(volume > 0)) return rejected(id, action, "INVALID_VOLUME");
  double pnl = 0, closed = 0, price = 0;
  // Ticket and side are copied now because the erase below invalidates the pointers.
  long long first_ticket = targets.front()->ticket;
  const core::Side closed_side = targets.front()->side;
  for (Position* p : targets) {
    // A partial close takes no more than is there: 0.5 asked of a 0.2 position closes 0.2.
    double v = partial ? std::min(volume, p->volume) : p->volume;
    price = closing_price(*p, bid(), ask());
    pnl += pnl_of(*p, price, v);
    closed += v;
    close_one(*p, v, price);
  }
  std::erase_if(positions_, [](const Position& p) { return p.volume <= 1e-9; });
  pnl = base::round_half_even(pnl, 2);
  Json r = Json::object();
  r["signal_id"] = id;
  r["status"] = core::to_text(ReportStatus::filled);
  r["action"] = core::to_text(action);
  r["ticket"] = first_ticket;
  r["order_id"] = first_ticket;
  // The closing loop ran at least once, so the last deal belongs to this request. With several
  // positions closed, the report names the first ticket, the last deal and the last price, and
  // sums volume and profit.
  r["deal_id"] = deals_.back().ticket;
  r["side"] = core::to_text(closed_side);
  r["volume"] = base::round_half_up_decimal(closed, 2);
  r["close_price"] = price;
  r["pnl"] = pnl;
  r["close_profit"] = pnl;
  r["profit"] = pnl;
  r["retcode"] = 10009;
  r["comment"] = "advisor-sim";
  return r;
}

Json AdvisorSim::modify_positions(const std::string& id, const Json& request, Action action) {
  long long ticket = base::whole_part(num_field(request, "ticket")).value_or(0);
  // `modify_sl` sets the stop even without a price, which then clears it to 0, and takes the
  // target along when the request has one. Plain `modify` changes just the levels given above
  // zero, so it cannot clear either.
  bool set_sl = action == Action::modify_sl || (action == Action::modify && num_field(request, "sl_price") > 0);
  bool set_tp = action == Action::modify_tp || (action == Action::modify_sl && has_field(request, "tp_price")) ||
                (action == Action::modify && num_field(request, "tp_price") > 0);
  if (!set_sl && !set_tp) return rejected(id, action, "NOTHING_TO_MODIFY");
  double sl = round_price(std::max(0.0, num_field(request, "sl_price")));
  double tp = round_price(std::max(0.0, num_field(request, "tp_price")));
  Position* first = nullptr;
  for (auto& p : positions_) {
    // Without a ticket the new levels go to every open position, and the report shows the first of
    // them.
    if (ticket > 0 && p.ticket != ticket) continue;
    if (set_sl) p.sl = sl;
    if (set_tp) p.tp = tp;
    if (!first) first = &p;
  }
  if (!first) return rejected(id, action, ticket > 0 ? "POSITION_NOT_FOUND" : "NO_POSITION");
  Json r = Json::object();
  r["signal_id"] = id;
  // When both levels changed the report counts as a stop change; both prices are in it all the
  // same.
  r["status"] = core::to_text(set_sl ? ReportStatus::sl_modified : ReportStatus::tp_modified);
  r["action"] = core::to_text(action);
  r["ticket"] = first->ticket;
  r["sl_price"] = first->sl;
  r["tp_price"] = first->tp;
  r["retcode"] = 10009;
  r["comment"] = set_sl ? "sl=" + base::format_fixed(first->sl, opt_.digits)
                        : "tp=" + base::format_fixed(first->tp, opt_.digits);
  return r;
}

Json AdvisorSim::order_report(const std::string& id, const Json& request, Action action) {
  Json r;
  // Configured refusals come before any execution, so they change no position. The general code
  // wins over one set for a single action.
  if (!opt_.faults.reject_code.empty()) r = rejected(id, action, opt_.faults.reject_code);
  else if (auto refused = opt_.faults.reject_actions.find(std::string(core::to_text(action)));
           refused != opt_.faults.reject_actions.end())
    r = rejected(id, action, refused->second);
  else if (action == Action::open) r = open_position(id, request);
  else if (action == Action::close || action == Action::close_all || action == Action::close_ticket ||
           action == Action::close_partial || action == Action::reduce)
    r = close_positions(id, request, action);
  else r = modify_positions(id, request, action);
  // Applies to filled closes, as opening reports carry no "pnl". The deal and the balance keep the
  // true profit; just the report is changed.
  if (opt_.faults.estimated_profit_close && report_status_field(r, "status") == ReportStatus::filled &&
      r.contains("pnl")) {
    // The older advisor reports no profit fields, only its estimate.
    const double pnl = num_field(r, "pnl");
    r["pnl"] = 0.0;
    r["close_profit"] = 0.0;
    r["profit"] = 0.0;
    r["retcode"] = "ALL_CLOSED_EST_PROFIT_" + base::py_str(Json(pnl));
  }
    // Ownership data travels back when the request carried it.
  for (const char* key : {"decision_id", "attribution", "writer_owner", "request_origin", "confidence"}) {
    if (const Json* v = field(request, key)) r[key] = *v;
  }
  // Runs after the ticket was filled in by the handler and touches the report alone; the position
  // keeps its number.
  if (opt_.faults.ticket_zero && r.contains("ticket") && r["ticket"] != 0) {
    // Ticket 0: only deal_id still names the position.
    r["deal_id"] = r["ticket"];
    r["ticket"] = 0;
    r["order_id"] = 0;
  }
  r["ts"] = terminal_text(static_cast<double>(terminal_epoch()));
  return r;
}

std::string AdvisorSim::bars_reply(const Json& request) const {
  std::string symbol = upper_trim(str_field(request, "symbol"));
  const std::string tf_word = upper_trim(str_field(request, "timeframe"));
  // An empty word means M5. An unknown word leaves this empty, is treated as W1 in the switch and
  // refused there, so `*tf` has a value when the reply is built.
  const std::optional<core::Timeframe> tf =
      tf_word.empty() ? std::optional<core::Timeframe>(core::Timeframe::m5) : core::timeframe_from_text(tf_word);
  // The clamp comes before the conversion, so a huge number still fits an integer; a count of zero
  // or less falls back to 200.
  long long count = base::whole_part(std::clamp(num_field(request, "count", 200), -1e9, 1e9)).value_or(200);
  if (count <= 0) count = 200;
  auto error = [&](const std::string& reason) {
    return base::dump_pretty(Json{{"status", "ERROR"}, {"reason", reason}, {"bars", Json::array()}}, -1);
  };
  if (!symbol.empty() && symbol != base::to_upper(opt_.symbol)) return error("UNKNOWN_SYMBOL");
  // The terminal's bar lengths; weekly and monthly bars are not served.
  long long len = 0;
  switch (tf.value_or(core::Timeframe::w1)) {
    case core::Timeframe::m1: len = 60; break;
    case core::Timeframe::m5: len = 300; break;
    case core::Timeframe::m15: len = 900; break;
    case core::Timeframe::m30: len = 1800; break;
    case core::Timeframe::h1: len = 3600; break;
    case core::Timeframe::h4: len = 14400; break;
    case core::Timeframe::d1: len = 86400; break;
    case core::Timeframe::w1:
    case core::Timeframe::mn1: return error("UNKNOWN_TIMEFRAME");
  }
  std::vector<Bar> out;
  if (len == 60) {
    // One-minute bars drawn inside each five-minute bar.
    for (const auto& b : bars_) {
      // The five closes divide the way from open to close evenly: from 100 to 105 they are 101,
      // 102, 103, 104 and 105. The third minute carries the bar's real high and low, so the five
      // together span the same range.
      for (int k = 0; k < 5; ++k) {
        Bar m;
        m.time = b.time + 60 * k;
        m.open = round_price(b.open + (b.close - b.open) * k / 5.0);
        m.close = round_price(b.open + (b.close - b.open) * (k + 1) / 5.0);
        m.high = k == 2 ? b.high : std::max(m.open, m.close);
        m.low = k == 2 ? b.low : std::min(m.open, m.close);
        m.tick_volume = std::floor(b.tick_volume / 5);
        m.spread = b.spread;
        out.push_back(m);
      }
    }
  } else if (len == 300) {
    out = bars_;
  } else {
    for (const auto& b : bars_) {
      // The start of the longer bar this one falls into. For M15 the bars at 900, 1200 and 1500
      // all start at 900, and 1800 opens a new one. Comparing with the last group is enough
      // because the bars are in time order.
      long long start = b.time - ((b.time % len) + len) % len;
      if (!out.empty() && out.back().time == start) {
        Bar& a = out.back();
        // The group keeps the open of its first bar, takes the close of its latest and adds up the
        // volumes.
        a.high = std::max(a.high, b.high);
        a.low = std::min(a.low, b.low);
        a.close = b.close;
        a.tick_volume += b.tick_volume;
      } else {
        Bar a = b;
        a.time = start;
        out.push_back(a);
      }
    }
  }
  // Cut after the conversion, so `count` is in bars of the requested timeframe, the newest ones.
  if (static_cast<long long>(out.size()) > count) out.erase(out.begin(), out.end() - count);
  bool text = opt_.bar_times != "epoch";
  Json reply{{"signal_id", str_field(request, "signal_id")},
             {"symbol", opt_.symbol},
             {"timeframe", core::to_text(*tf)},
             {"bars", bars_json(out, text)}};
  std::string s = base::dump_pretty(reply, -1);
  // The quotes around times are removed from the finished text, since a JSON writer cannot produce
  // bare times. With epoch times the reply stays regular JSON.
  return text ? unquote_terminal_times(s) : s;
}

std::string AdvisorSim::calendar_reply(const std::string& id, const std::string& country) const {
  Json list = Json::array();
  if (calendar_events_.is_array()) {
    list = calendar_events_;
  } else if (calendar_events_.is_object()) {
    // When events are kept per economy, the request's country picks the list; an unknown one gives
    // an empty list.
    auto it = calendar_events_.find(base::to_upper(country));
    if (it != calendar_events_.end() && it->is_array()) list = *it;
  }
  // Raw control characters cannot pass through the JSON writer (it escapes
  // them): names carry a marker that becomes the raw character afterwards.
  static constexpr std::string_view kMarker = "@@advisor-sim-ctrl@@";
  if (opt_.calendar_control_char) {
    for (auto& e : list)
      if (e.is_object() && e.contains("event") && e["event"].is_string()) {
        // For example, CPI becomes C, the marker, then PI. The control character is found again by
        // searching for it and swapped for the marker.
        std::string marked = with_control_char(e["event"].get<std::string>());
        const auto at = marked.find('\x01');
        e["event"] = marked.replace(at, 1, kMarker);
      }
  }
  std::string events = base::dump_pretty(Json{{"events", list}}, -1);
  // The list travels as text inside the "retcode" string. With single quotes in place of double
  // ones the outer writer does not have to escape them.
  std::replace(events.begin(), events.end(), '"', '\'');
  Json r{{"signal_id", id}, {"status", "SUCCESS"}, {"action", "GET_CALENDAR"}, {"retcode", events}};
  std::string text = base::dump_pretty(r, -1);
  for (std::size_t at = text.find(kMarker); at != std::string::npos; at = text.find(kMarker, at))
    text.replace(at, kMarker.size(), "\x01");
  // The conversion comes last, on the finished text. If it fails the reply goes out as UTF-8.
  if (opt_.calendar_gbk) {
    if (auto g = base::convert_encoding(text, "UTF-8", "GBK")) return *g;
  }
  return text;
}

Json AdvisorSim::history_reply(const Json& request) const {
  double days = num_field(request, "days", 30);
  // 30 days are 2592000 seconds back on the terminal's clock, the same clock as the deal times.
  // Negative values count as 0, and the upper limit keeps the product within range.
  long long since = terminal_epoch() - base::whole_part(std::clamp(days, 0.0, 1e6) * 86400).value_or(0);
  Json deals = Json::array();
  for (const auto& d : deals_) {
    if (d.time < since) continue;
    deals.push_back(Json{{"ticket", d.ticket},
                         {"position_id", d.position_id},
                         {"entry_type", d.entry_type},
                         {"type", d.type},
                         {"time", d.time},
                         {"price", d.price},
                         {"volume", d.volume},
                         {"profit", d.profit},
                         {"commission", 0.0},
                         {"swap", 0.0},
                         {"fee", 0.0},
                         {"magic", 0},
                         {"symbol", d.symbol}});
  }
  return Json{{"signal_id", "history_sync"}, {"deals", deals}};
}

bool AdvisorSim::answer(const std::string& id, const Json& request, const fs::path& request_file) {
  const fs::path from_ea = opt_.bridge_dir / "from_ea";
  // The calendar request carries its action only inside `signal`.
  std::string action = upper_trim(str_field(request, "action"));

  if (action == "GET_BARS") {
    emit(from_ea / (id + ".bars.json"), bars_reply(request));
  } else if (action == "PING") {
    Json pong{{"signal_id", id}, {"status", "pong"}, {"terminal", "advisor-sim"},
              {"time", terminal_text(static_cast<double>(terminal_epoch()))}};
    emit(from_ea / (id + ".pong.json"), base::dump_pretty(pong, -1));
  } else if (action == "GET_CALENDAR") {
    emit(from_ea / (id + ".report.json"), calendar_reply(id, str_field(request, "country")));
  } else if (action == "EXPORT_HISTORY") {
    emit(from_ea / (id + ".history.json"), base::dump_pretty(history_reply(request), -1));
  } else {
    // Every order action of the vocabulary is answered; HOLD and any other
    // word is an unknown action, written back as it came.
    const std::optional<Action> order = core::action_from_text(action);
    Json report = order && *order != Action::hold ? order_report(id, request, *order)
                                                  : rejected(id, std::string_view(action), "UNKNOWN_ACTION");
    std::string text = base::dump_pretty(report, -1);
    if (opt_.faults.bare_time_reports) {
      // The advisor's habit: a terminal time written without quotes.
      std::string when = terminal_text(static_cast<double>(terminal_epoch()));
      // Position 1 is right behind the opening brace, so the time becomes the first field and the
      // comma joins it to the rest.
      text.insert(1, "\"time\":" + when + ",");
    }
    fs::path out = from_ea / (id + ".report.json");
    if (opt_.faults.report_lag_s > 0) {
      // The order is already executed; its report waits in the outbox with a due time. Saving both
      // now lets a restart deliver the report without executing the order again.
      lagged_.push_back({out, text, base::now_epoch() + opt_.faults.report_lag_s});
      save_state();
      return true;
    }
    // The deal is kept before its report goes out, and the report with it,
    // so a restart in between still writes it.
    lagged_.push_back({out, text, 0.0});
    {
      // Two saves follow. The first holds the report as an outbox entry with due time 0, which is
      // then dropped from memory alone: if the process ends before the report is out, the next
      // start finds the entry and writes it. The second save, after the report, records an outbox
      // without it.
      SimHeldFile replaced_state(opt_.state_file);
      save_state();
      lagged_.pop_back();
      // Kept: the taken request is done with before its report goes out, so
      // whoever reads the report finds the request folder as it will stay.
      std::error_code ec;
      fs::remove(request_file, ec);
      emit(out, text);
      stamp_report_clock(out);
    }
    save_state();
    if (opt_.faults.duplicate_reports) duplicates_.push_back({out, text});
  }
  return true;
}

void AdvisorSim::answer_requests() {
  const fs::path to_ea = opt_.bridge_dir / "to_ea";
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(to_ea, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The name must be longer than the suffix, so that something is left to serve as an id.
    if (name.size() > kRequestSuffix.size() && name.ends_with(kRequestSuffix)) files.push_back(it->path());
  }
  // A directory lists its files in no fixed order; sorting by name makes the order of execution
  // repeatable.
  std::sort(files.begin(), files.end());
  double now = base::now_epoch();
  for (const auto& f : files) {
    std::string name = f.filename().string();
    std::string stem = name.substr(0, name.size() - kRequestSuffix.size());
    // Requests are left in place while the simulator is silent; after a silent period they are
    // still there to be answered.
    if (opt_.faults.silent || silenced()) continue;
    auto text = base::read_text(f);
    if (!text) continue;
    auto request = base::parse_json(*text);
    if (!request || !request->is_object()) {
      // A request caught while being written: look again next time, give up after a while.
      if (++parse_failures_[name] >= 10) {
        fs::remove(f, ec);
        parse_failures_.erase(name);
      }
      continue;
    }
    parse_failures_.erase(name);
    std::string id = base::json_str(*request, "signal_id");
    // The id becomes part of the report's file name, so one that `is_safe_name` refuses is
    // replaced by the request file's own stem.
    if (id.empty() || !base::is_safe_name(id)) id = stem;
    // The first sight is remembered per file, and the delay is measured from it over later passes;
    // the entry goes when the request is taken.
    auto [seen, inserted] = first_seen_.try_emplace(name, now);
    if (now - seen->second < opt_.faults.report_delay_s) continue;
    first_seen_.erase(name);
    // Taking a request is one step (a rename out of the engine's reach): a
    // request the engine took back first is never executed. The taken file
    // stays until the order and its report are kept, so a restart between
    // the two executes it then.
    fs::path taken = f;
    taken += kTakenSuffix;
    if (::rename(f.c_str(), taken.c_str()) != 0) continue;
    // Listed before the execution, so that the save made while answering an order already names
    // it. `restore_taken_requests` then drops the taken file instead of running the order twice.
    answered_.push_back(id);
    answer(id, *request, taken);
    // Bar, ping, calendar and history requests are cleared here; an immediate order report has
    // already removed its file, and a second removal does no harm.
    fs::remove(taken, ec);
  }
}

Json AdvisorSim::legacy_answer(const Json& cmd) {
  const std::string action = base::to_lower(base::trim(str_field(cmd, "action")));
  // The number rises with each command, including those that fail or only ask for data.
  const std::string id = "legacy_" + std::to_string(++legacy_seq_);
  auto failed = [](const std::string& message) { return Json{{"success", false}, {"message", message}}; };
  if (action == "ping") return Json{{"success", true}, {"message", "pong"}};
  if (action == "positions") {
    Json list = Json::array();
    for (const auto& p : positions_)
      list.push_back(Json{{"ticket", p.ticket},
                          {"symbol", p.symbol},
                          {"type", core::to_text(p.side)},
                          {"volume", p.volume},
                          {"pnl", p.profit}});
    return Json{{"success", true}, {"positions", list}};
  }
  if (action == "account") {
    double eq = equity();
    return Json{{"success", true}, {"balance", balance_}, {"equity", eq},
                {"profit", base::round_half_even(eq - balance_, 2)}};
  }
  if (action == "quote") {
    std::string symbol = upper_trim(str_field(cmd, "symbol"));
    if (!symbol.empty() && symbol != base::to_upper(opt_.symbol)) return failed("UNKNOWN_SYMBOL");
    return Json{{"success", true}, {"symbol", opt_.symbol}, {"bid", bid()}, {"ask", ask()}};
  }
  if (action == "buy" || action == "sell") {
    if (!opt_.faults.reject_code.empty()) return failed(opt_.faults.reject_code);
    // The old field names are translated into those of a bridge request, so both interfaces share
    // `open_position` with its checks and prices.
    Json request{{"side", base::to_upper(action)},
                 {"volume", num_field(cmd, "volume")},
                 {"sl_price", num_field(cmd, "sl")},
                 {"tp_price", num_field(cmd, "tp")},
                 {"symbol", str_field(cmd, "symbol")}};
    Json r = open_position(id, request);
    if (report_status_field(r, "status") != ReportStatus::filled) return failed(r.value("retcode", "ORDER_FAILED"));
    return Json{{"success", true}, {"message", "ORDER_FILLED"}, {"order_id", r["order_id"]}, {"deal_id", r["deal_id"]},
                {"price", r["fill_price"]}};
  }
  if (action == "close") {
    if (!opt_.faults.reject_code.empty()) return failed(opt_.faults.reject_code);
    long long ticket = base::whole_part(num_field(cmd, "ticket")).value_or(0);
    // Without a ticket the request names neither ticket nor side, and `close_positions` then
    // closes every open position.
    Json request = Json::object();
    if (ticket > 0) request["ticket"] = ticket;
    Json r = close_positions(id, request, Action::close);
    if (report_status_field(r, "status") != ReportStatus::filled) return failed(r.value("retcode", "CLOSE_FAILED"));
    return Json{{"success", true}, {"message", "CLOSED"}, {"volume", r["volume"]}, {"pnl", r["pnl"]}};
  }
  return failed("UNKNOWN_ACTION");
}

void AdvisorSim::answer_legacy_command() {
  const fs::path dir = opt_.legacy_dir.empty() ? opt_.bridge_dir : opt_.legacy_dir;
  const fs::path cmd_file = dir / "mt5_cmd.json";
  std::error_code ec;
  if (opt_.faults.silent || !fs::exists(cmd_file, ec)) return;
  auto text = base::read_text(cmd_file);
  if (!text) return;
  auto cmd = base::parse_json(*text);
  const std::string key = "mt5_cmd.json";
  if (!cmd || !cmd->is_object()) {
    // A command caught while being written: look again next time, give up after a while.
    if (++parse_failures_[key] >= 10) {
      fs::remove(cmd_file, ec);
      parse_failures_.erase(key);
    }
    return;
  }
  parse_failures_.erase(key);
  // The text is part of the key because the file name is the same for all commands: a different
  // command in the same file starts its own delay.
  auto [seen, inserted] = first_seen_.try_emplace(key + ":" + *text, base::now_epoch());
  if (base::now_epoch() - seen->second < opt_.faults.report_delay_s) return;
  first_seen_.erase(seen);
  legacy_commands_.push_back(*cmd);
  Json answer = legacy_answer(*cmd);
  // The command goes before its answer appears, so a client that sees the answer can write the
  // next command without having it deleted.
  fs::remove(cmd_file, ec);
  emit(dir / "mt5_rsp.json", base::dump_pretty(answer, -1));
  // `legacy_answer` has just raised the number, so this is the id it used.
  answered_.push_back("legacy_" + std::to_string(legacy_seq_));
}

void AdvisorSim::answer_arrivals() {
  if (opt_.legacy) return;
  flush_lagged_reports();
  if (moving()) {
    // An order fills at the quote of now; the positions held already meet
    // the ticks before it first.
    advance_market(base::now_epoch_s());
    check_stops();
  }
  answer_requests();
  mark_positions();
}

void AdvisorSim::step() {
  // These come first, so that a half file or a first copy stays visible for the time between two
  // steps.
  finish_half_writes();
  resend_duplicates();
  flush_lagged_reports();
  advance_market(base::now_epoch_s());
  // Runs after the market has moved, so the scripted price has the last word on the current bar,
  // and before the stops, which are to see that price.
  follow_price_path(base::now_epoch_s());
  check_stops();
  close_by_hand();
  mark_positions();
  if (opt_.legacy) answer_legacy_command();
  else answer_requests();
  mark_positions();
  publish_status();
  ++steps_;
}

bool AdvisorSim::silenced() const {
  // Counted from the start of this process, so a restart begins the silent period again.
  return opt_.faults.silent_for_s > 0 && base::now_epoch() - started_at_ < opt_.faults.silent_for_s;
}

void AdvisorSim::flush_lagged_reports() {
  if (lagged_.empty()) return;
  const double now = base::now_epoch();
  bool wrote = false;
  std::vector<Lagged> keep;
  for (auto& l : lagged_) {
    // Entries that are not due stay, in their order. A due time of 0, as in a report restored
    // after a restart, goes out on the first pass.
    if (l.due > now) {
      keep.push_back(std::move(l));
      continue;
    }
    emit(l.path, l.text);
    stamp_report_clock(l.path);
    if (opt_.faults.duplicate_reports) duplicates_.push_back({l.path, l.text});
    wrote = true;
  }
  lagged_ = std::move(keep);
  // Saved after the writes: if the process ends in between, the report is written again on the
  // next start, which repeats it but does not lose it.
  if (wrote) save_state();
}

namespace {
// Current price and profit are left out because `mark_positions` works them out from the quote.
Json sim_position_json(const Position& p) {
  return Json{{"ticket", p.ticket}, {"symbol", p.symbol},   {"side", core::to_text(p.side)}, {"volume", p.volume},
              {"entry", p.entry},   {"sl", p.sl},           {"tp", p.tp},               {"open_time", p.open_time},
              {"comment", p.comment}};
}
Json sim_deal_json(const Deal& d) {
  return Json{{"ticket", d.ticket}, {"position_id", d.position_id}, {"entry_type", d.entry_type},
              {"type", d.type},     {"time", d.time},               {"price", d.price},
              {"volume", d.volume}, {"profit", d.profit},           {"symbol", d.symbol},
              {"signal_id", d.signal_id}};
}
}  // namespace

void AdvisorSim::save_state() const {
  // Without a state file nothing is kept, and callers need not check for that themselves.
  if (opt_.state_file.empty()) return;
  Json s = Json::object();
  s["next_ticket"] = next_ticket_;
  s["next_deal"] = next_deal_;
  s["balance"] = balance_;
  Json positions = Json::array();
  for (const auto& p : positions_) positions.push_back(sim_position_json(p));
  s["positions"] = std::move(positions);
  Json deals = Json::array();
  for (const auto& d : deals_) deals.push_back(sim_deal_json(d));
  s["deals"] = std::move(deals);
  s["answered"] = answered_;
  Json outbox = Json::array();
  // The outbox holds reports of orders already booked above, so deals and unsent reports are
  // stored in one write and cannot disagree after a restart.
  for (const auto& l : lagged_)
    outbox.push_back(Json{{"path", l.path.string()}, {"text", l.text}, {"due", l.due}});
  s["outbox"] = std::move(outbox);
  // Replaced whole (a temporary file renamed over it), so a kill never
  // leaves half a state; not synced to disk, as only the process may die.
  fs::path tmp = opt_.state_file;
  tmp += ".tmp";
  // The old state is replaced when the new text was written; after a failed write it stays as it
  // was.
  if (base::write_text(tmp, base::dump_pretty(s, -1))) {
    std::error_code ec;
    fs::rename(tmp, opt_.state_file, ec);
  }
}

void AdvisorSim::load_state() {
  if (opt_.state_file.empty()) return;
  auto s = base::read_json(opt_.state_file);
  if (!s || !s->is_object()) return;
  // The larger number wins, so a stored counter cannot bring the numbering below where this run
  // starts.
  next_ticket_ = std::max(next_ticket_, base::json_int(*s, "next_ticket", next_ticket_));
  next_deal_ = std::max(next_deal_, base::json_int(*s, "next_deal", next_deal_));
  balance_ = base::json_num(*s, "balance", balance_);
  for (const auto& j : s->value("positions", Json::array())) {
    if (!j.is_object()) continue;
    Position p;
    p.ticket = base::json_int(j, "ticket");
    p.symbol = base::json_str(j, "symbol");
    // Priced as the stand-in always priced a kept position: a buy, else a sell.
    p.side = core::side_from_text(base::json_str(j, "side")) == core::Side::buy ? core::Side::buy : core::Side::sell;
    p.volume = base::json_num(j, "volume");
    p.entry = base::json_num(j, "entry");
    p.sl = base::json_num(j, "sl");
    p.tp = base::json_num(j, "tp");
    p.open_time = base::json_int(j, "open_time");
    p.comment = base::json_str(j, "comment");
    positions_.push_back(p);
  }
  for (const auto& j : s->value("deals", Json::array())) {
    if (!j.is_object()) continue;
    Deal d;
    d.ticket = base::json_int(j, "ticket");
    d.position_id = base::json_int(j, "position_id");
    d.entry_type = static_cast<int>(base::json_int(j, "entry_type"));
    d.type = static_cast<int>(base::json_int(j, "type"));
    d.time = base::json_int(j, "time");
    d.price = base::json_num(j, "price");
    d.volume = base::json_num(j, "volume");
    d.profit = base::json_num(j, "profit");
    d.symbol = base::json_str(j, "symbol");
    d.signal_id = base::json_str(j, "signal_id");
    deals_.push_back(d);
  }
  for (const auto& a : s->value("answered", Json::array()))
    if (a.is_string()) answered_.push_back(a.get<std::string>());
  // Reports decided before the restart but not written out go out now (a
  // due time of 0: the process died between keeping and writing it).
  for (const auto& o : s->value("outbox", Json::array())) {
    if (!o.is_object()) continue;
    fs::path path = base::json_str(o, "path");
    // An entry whose path is not directly in this bridge's report folder is dropped, so a state
    // file made for another bridge folder writes nothing there.
    if (path.empty() || path.parent_path() != opt_.bridge_dir / "from_ea") continue;
    lagged_.push_back({path, base::json_str(o, "text"), base::json_num(o, "due")});
  }
}

void AdvisorSim::restore_taken_requests() {
  // Requests taken before a restart: done when answered (their report is in
  // the outbox or out), else taken again at the next look. This holds with
  // no state kept at all (the process died before its first order was
  // kept): every taken request then goes back. A stand-in that keeps no
  // state remembers nothing across restarts and leaves them as they are.
  if (opt_.state_file.empty()) return;
  std::error_code ec;
  const fs::path to_ea = opt_.bridge_dir / "to_ea";
  for (fs::directory_iterator it(to_ea, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(std::string(kRequestSuffix) + std::string(kTakenSuffix))) continue;
    // The suffixes come off one after the other: "a1.request.json.taken" gives the request name
    // "a1.request.json" and from that the id "a1".
    const std::string request_name = name.substr(0, name.size() - kTakenSuffix.size());
    const std::string id = request_name.substr(0, request_name.size() - kRequestSuffix.size());
    std::error_code e2;
    // Renaming back to the request name puts an unanswered request in the folder as if it had just
    // arrived, and `answer_requests` picks it up on its next pass.
    if (std::find(answered_.begin(), answered_.end(), id) != answered_.end()) fs::remove(it->path(), e2);
    else fs::rename(it->path(), to_ea / request_name, e2);
  }
}

}  // namespace pelmora::advisor_sim
