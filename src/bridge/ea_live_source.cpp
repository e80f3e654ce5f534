#include "bridge/ea_live_source.hpp"
#include "core/mt5_discovery.hpp"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <set>
#include <utility>
#include <stdexcept>

#include "bridge/advisor_looks.hpp"
#include "bridge/bridge_paths.hpp"
#include "bridge/price_digits.hpp"
#include "bridge/terminal_clock.hpp"
#include "core/app_paths.hpp"
#include "base/clock.hpp"
#include "base/file_identity.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/lenient_json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/terminal.hpp"

namespace pelmora::bridge {

namespace {

// A tick older than this gives no delay of its own: the bar and file times do.
constexpr double kLiveTickMaxAgeSec = 180.0;

struct Unreadable {};

// A value read as a real number: numbers and numeric texts; absent or null
// count as 0; anything else makes the snapshot unusable.
double number_of(const Json* value) {
  if (value == nullptr || value->is_null()) return 0.0;
  if (value->is_number()) return value->get<double>();
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  if (value->is_string()) {
    if (auto v = base::number_from_text(value->get_ref<const std::string&>()); v && std::isfinite(*v)) return *v;
  }
  throw Unreadable{};
}

double number_at(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return 0.0;
  auto it = obj.find(key);
  return number_of(it == obj.end() ? nullptr : &*it);
}

// A bar's close, high, low and spread, read as number_at reads each, in
// one walk over its fields.
struct LiveBarNumbers {
  double close = 0, high = 0, low = 0, spread = 0;
};
// A bar's field read as number_of reads its value.
double bar_number(const base::RawBar& bar, base::RawBar::Field f) {
  switch (bar.kind(f)) {
    case base::RawBar::Kind::absent:
    case base::RawBar::Kind::null:
      return 0.0;
    case base::RawBar::Kind::number:
    case base::RawBar::Kind::boolean:
      return *bar.to_number(f, true);
    case base::RawBar::Kind::text:
      if (auto v = bar.to_number(f, true); v && std::isfinite(*v)) return *v;
      break;
    case base::RawBar::Kind::other:
      break;
  }
  throw Unreadable{};
}

LiveBarNumbers live_bar_numbers(const base::RawBar& bar) {
  LiveBarNumbers out;
  out.close = bar_number(bar, base::RawBar::kClose);
  out.high = bar_number(bar, base::RawBar::kHigh);
  out.low = bar_number(bar, base::RawBar::kLow);
  out.spread = bar_number(bar, base::RawBar::kSpread);
  return out;
}

// Where the advisor's files hold bar lists: the root's `bars` and each
// instrument's. They are read straight into their bar fields.
const std::vector<base::KeyPath>& bar_list_places() {
  static const std::vector<base::KeyPath> places = {{"bars"}, {"instruments", "*", "bars"}};
  return places;
}

std::string upper_trim(std::string_view s) { return base::to_upper(base::trim(s)); }

// The bar list a view of the symbol takes: the first instrument (a map) whose
// key matches the symbol with at least 10 bars, else the root's list.
struct ViewBars {
  const base::PulledBars* bars = nullptr;
  const Json* entry = nullptr;  // the instrument's map; null for the root's
  std::string key;              // the instrument's key
};
ViewBars view_bars(const Json& file, const std::vector<base::PulledBars>& pulled, const std::string& preferred) {
  if (auto inst = file.find("instruments"); inst != file.end() && inst->is_object()) {
    for (auto it = inst->begin(); it != inst->end(); ++it) {
      if (!live_symbol_matches_preferred(it.key(), preferred)) continue;
      if (!it.value().is_object()) continue;
      const base::PulledBars* b = base::find_pulled(pulled, {"instruments", it.key(), "bars"});
      if (b == nullptr || b->count < 10) continue;
      return ViewBars{b, &it.value(), it.key()};
    }
  }
  return ViewBars{base::find_pulled(pulled, {"bars"}), nullptr, {}};
}

std::string preferred_symbol(const std::string& symbol) {
  std::string preferred = upper_trim(symbol);
  return preferred.empty() ? std::string("XAUUSD") : preferred;
}

// A quote field copied as written (numbers keep their kind); absent or null
// gives 0; a value that is no number makes the snapshot unusable.
Json quote_value(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_number()) return *it;
  return number_at(obj, key);
}

// The quote time: an unreadable value counts as 0.
Json time_value(const Json& obj, std::string_view key) {
  try {
    return quote_value(obj, key);
  } catch (const Unreadable&) {
    // Silent by design: an unreadable quote time counts as 0.
    return 0;
  }
}

}  // namespace

double ema_window(const std::vector<double>& v, std::size_t begin, std::size_t end, int period) {
  if (begin >= end) return 0.0;
  double a = 2.0 / (period + 1);
  double e = v[begin];
  for (std::size_t i = begin + 1; i < end; ++i) e = a * v[i] + (1 - a) * e;
  return e;
}

double ema_last(const std::vector<double>& v, std::size_t window, int period) {
  std::size_t begin = v.size() > window ? v.size() - window : 0;
  return ema_window(v, begin, v.size(), period);
}

double true_range_mean14(const std::vector<double>& highs, const std::vector<double>& lows,
                         const std::vector<double>& closes) {
  const std::size_t n = closes.size();
  if (n < 2) return 0.0;
  std::vector<double> trs;
  for (std::size_t i = 1; i < n; ++i)
    trs.push_back(std::max({highs[i] - lows[i], std::fabs(highs[i] - closes[i - 1]), std::fabs(lows[i] - closes[i - 1])}));
  std::size_t k = std::min<std::size_t>(14, trs.size());
  double sum = 0.0;
  for (std::size_t i = trs.size() - k; i < trs.size(); ++i) sum += trs[i];
  return sum / static_cast<double>(k);
}

PlanVotes plan_votes(double ema9, double ema21, double macd, double macd_signal, double last, double bb_mid) {
  PlanVotes v;
  if (ema9 > ema21) ++v.buy, v.evidence.push_back("ema9_gt_ema21");
  if (macd > macd_signal) ++v.buy, v.evidence.push_back("macd_gt_signal");
  if (last > bb_mid) ++v.buy, v.evidence.push_back("price_gt_bb_mid");
  if (ema9 < ema21) ++v.sell, v.evidence.push_back("ema9_lt_ema21");
  if (macd < macd_signal) ++v.sell, v.evidence.push_back("macd_lt_signal");
  if (last < bb_mid) ++v.sell, v.evidence.push_back("price_lt_bb_mid");
  return v;
}

PlanLevels plan_levels(PlanVotes& votes, double bid, double ask, double atr14, double stop_floor,
                       double target_floor) {
  PlanLevels l;
  const double stop_dist = std::max(1.5 * atr14, stop_floor);
  const double target_dist = std::max(2.0 * atr14, target_floor);
  if (votes.buy >= 2 && votes.buy > votes.sell) {
    l.action = Action::open;
    l.side = Side::buy;
    l.confidence = 0.6 + 0.1 * votes.buy;
    l.entry = ask;
    l.stop = ask - stop_dist;
    l.target = ask + target_dist;
  } else if (votes.sell >= 2 && votes.sell > votes.buy) {
    l.action = Action::open;
    l.side = Side::sell;
    l.confidence = 0.6 + 0.1 * votes.sell;
    l.entry = bid;
    l.stop = bid + stop_dist;
    l.target = bid - target_dist;
  } else if (votes.evidence.empty()) {
    votes.evidence.push_back("indicator_signal_weak");
  }
  return l;
}

namespace {

// The two folders besides the project root the candidates lie in: the
// bridge folder (status and snapshot) and the folder of the third snapshot,
// when an override or a common files folder is found.
using CandidateFolders = std::optional<std::pair<fs::path, fs::path>>;

CandidateFolders candidate_folders() {
  // The override's folders looked at once (each getter looks on its own).
  if (auto over = core::override_bridge_folders()) return std::pair{over->bridge_dir, over->files_dir};
  if (auto common = wine_mql5_files_dir()) {
    fs::path bridge_dir = core::bridge_files_override() ? core::terminal_bridge_dir() : bridge_root_of(*common);
    return std::pair{std::move(bridge_dir), std::move(*common)};
  }
  return std::nullopt;
}

std::vector<fs::path> candidates_under(const CandidateFolders& folders, const fs::path& project_root) {
  std::vector<fs::path> raw;
  if (folders) {
    raw.push_back(folders->first / "terminal_status.json");
    raw.push_back(folders->first / "market_snapshot.json");
    raw.push_back(folders->second / "market_snapshot.json");
  }
  raw.push_back(project_root / "bridge" / "terminal_status.json");
  raw.push_back(project_root / "bridge" / "market_snapshot.json");
  raw.push_back(project_root / "data" / "bridge" / "terminal_status.json");
  raw.push_back(project_root / "data" / "bridge" / "market_snapshot.json");
  std::vector<fs::path> out;
  std::set<std::string> seen;
  for (const auto& p : raw)
    if (seen.insert(p.string()).second) out.push_back(p);
  return out;
}

bool same_folders(const CandidateFolders& a, const CandidateFolders& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->first.native() == b->first.native() && a->second.native() == b->second.native());
}

}  // namespace

std::vector<fs::path> candidate_snapshot_paths(const fs::path& project_root) {
  return candidates_under(candidate_folders(), project_root);
}

bool live_symbol_matches_preferred(std::string_view candidate, std::string_view preferred) {
  std::string c = upper_trim(candidate);
  std::string p = upper_trim(preferred);
  if (c.empty()) return false;
  if (c == p) return true;
  if (c.size() <= p.size() || c.compare(0, p.size(), p) != 0) return false;
  return std::none_of(c.begin() + static_cast<std::ptrdiff_t>(p.size()), c.end(),
                      [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); });
}

double percentile_90(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  double pos = (static_cast<double>(values.size()) - 1) * 0.9;
  long long idx = static_cast<long long>(std::nearbyint(pos));  // ties to even
  idx = std::clamp<long long>(idx, 0, static_cast<long long>(values.size()) - 1);
  return values[static_cast<std::size_t>(idx)];
}

EABridgeLiveSource::EABridgeLiveSource(std::string sym, std::string tf, std::optional<fs::path> root)
    : symbol(std::move(sym)), timeframe(std::move(tf)), project_root(root ? *root : core::code_root()) {
  snapshot_path = project_root / "data" / "bridge" / "market_snapshot.json";
}

void EABridgeLiveSource::select_snapshot_path() {
  std::optional<fs::path> best;
  double best_time = 0;
  // The folders are looked up at every poll (the terminal's folders may
  // appear or move); the list made of them only when they or the project
  // root differ from the last poll's.
  CandidateFolders folders = candidate_folders();
  if (!candidates_ || !same_folders(candidates_->folders, folders) ||
      candidates_->root.native() != project_root.native()) {
    candidates_.emplace();
    candidates_->paths = candidates_under(folders, project_root);
    candidates_->folders = std::move(folders);
    candidates_->root = project_root;
  }
  // One look a path: the modification times in seconds as
  // base::regular_file_mtime_epoch gives them (the shift of the files' clock,
  // the same for every candidate, does not change which is the newest).
  for (const auto& p : candidates_->paths) {
    const base::FileProbe probe = look_advisor_file(p);
    if (!probe.regular || !probe.identity) continue;
    const double m = std::chrono::duration<double>(std::chrono::nanoseconds(probe.identity->modified_ns)).count();
    if (!best || m >= best_time) {
      best = p;
      best_time = m;
    }
  }
  if (best) snapshot_path = *best;
}

bool EABridgeLiveSource::connect() {
  select_snapshot_path();
  std::error_code ec;
  return fs::exists(snapshot_path, ec) || fs::is_directory(snapshot_path.parent_path(), ec);
}

// What one content of the chosen file gives for one symbol and timeframe:
// everything of the record that does not depend on the time of the poll.
struct EABridgeLiveSource::FileView {
  bool usable = false;
  // An unusable content that failed only after the plan's point size (and,
  // without a positive equity in the file, the terminal's equity) was asked
  // for: a poll still asks, as the whole reading did.
  bool asks_point_and_equity = false;
  Json tick = Json::object();
  const base::PulledBars* bars = nullptr;  // the memo's
  std::string view_symbol;
  std::string quote_origin;
  double bid = 0, ask = 0;
  double time_msc = 0;
  std::optional<double> last_bar_time;  // the last bar's numeric `time`
  double last_close = 0;
  double deviation = 0;
  double ema9 = 0, ema21 = 0, macd = 0, macd_signal = 0, bb_mid = 0, atr14 = 0;
  double file_equity = 0;
  Json positions = Json::array();
  long long positions_count = 0;
  std::string tf;
  double spread_points = 0;
  double spread_p90 = 0;
};

struct EABridgeLiveSource::FileMemo {
  fs::path path;
  std::optional<base::FileIdentity> identity;  // as `stat` saw it before the bytes were read
  std::shared_ptr<const std::string> bytes;   // never null
  // The bar lists of the bytes (see bar_list_places), the items of the
  // view's own read; they never change once the view is read.
  std::vector<base::PulledBars> pulled;
  // The view's bars as the whole reading of the bytes holds them, made when
  // first asked for (the record with its bars in place).
  std::optional<Json> whole_bars;
  bool view_read = false;
  std::string symbol, timeframe;  // the view's
  FileView view;
};

namespace {

// The plan's floor distance: 100 points, or 1.0 when the point size cannot
// be had.
double live_floor_distance(const std::string& symbol) {
  try {
    return 100.0 * get_point(symbol);
  } catch (...) {
    // Silent by design: the floor is 1.0 when the point size cannot be
    // had, and the live source logs nothing.
    return 1.0;
  }
}

}  // namespace

// Reads the parsed file into its view (steps 3 to 9 of a poll, less the
// parts that depend on the time). Unusable content gives `usable` false.
void EABridgeLiveSource::read_view(Json& file, const std::vector<base::PulledBars>& pulled,
                                   const std::string& symbol, const std::string& timeframe, FileView& v,
                                   std::vector<double>& closes) {
  bool asked_point = false;
  try {
    // 3. Market view.
    const std::string preferred = preferred_symbol(symbol);
    std::size_t min_bars = 0;
    const ViewBars chosen = view_bars(file, pulled, preferred);
    if (chosen.entry != nullptr) {
      const Json& entry = *chosen.entry;
      v.tick = Json{{"bid", quote_value(entry, "bid")},
                    {"ask", quote_value(entry, "ask")},
                    {"time_msc", time_value(entry, "time_msc")},
                    {"spread_points", quote_value(entry, "spread")}};
      v.bars = chosen.bars;
      v.view_symbol = base::to_upper(chosen.key);
      v.quote_origin = "instrument:" + v.view_symbol;
      min_bars = 10;
    } else {
      auto t = file.find("tick");
      if (t != file.end() && t->is_object() && !t->empty()) {
        v.tick = std::move(*t);
      } else if (file.contains("bid") && !file["bid"].is_null() && file.contains("ask") && !file["ask"].is_null()) {
        v.tick = Json{{"bid", quote_value(file, "bid")},
                      {"ask", quote_value(file, "ask")},
                      {"time_msc", time_value(file, "time_msc")},
                      {"spread_points", quote_value(file, "spread")}};
      }
      v.bars = chosen.bars;
      std::string file_symbol = base::json_str(file, "symbol");
      if (!live_symbol_matches_preferred(file_symbol, preferred) || !v.bars || v.bars->count < 40) return;
      v.view_symbol = upper_trim(file_symbol);
      v.quote_origin = "root";
      min_bars = 40;
    }
    // 4. Bars and quote.
    if (!v.bars || !v.bars->read) return;
    const base::RawBars& bars = v.bars->items;
    if (bars.size() < min_bars) return;
    // Every bar's numbers are read (one unreadable makes the snapshot
    // unusable); the closes are kept, the highs, lows and closes of the
    // last 15 bars for the true range and the last 120 spreads.
    const std::size_t count = bars.size();
    const std::size_t range_from = count > 15 ? count - 15 : 0;
    const std::size_t spread_from = count > 120 ? count - 120 : 0;
    closes.clear();
    closes.reserve(count);
    std::vector<double> range_highs, range_lows, range_closes, last_spreads;
    range_highs.reserve(count - range_from);
    range_lows.reserve(count - range_from);
    range_closes.reserve(count - range_from);
    last_spreads.reserve(count - spread_from);
    for (std::size_t i = 0; i < count; ++i) {
      const LiveBarNumbers b = live_bar_numbers(bars[i]);
      closes.push_back(b.close);
      if (i >= range_from) {
        range_highs.push_back(b.high);
        range_lows.push_back(b.low);
        range_closes.push_back(b.close);
      }
      if (i >= spread_from) last_spreads.push_back(b.spread);
    }
    const Json& tick = v.tick;
    v.bid = number_at(tick, "bid");
    v.ask = number_at(tick, "ask");
    if (!(v.bid > 0) || !(v.ask > 0)) return;

    // 5. Data delay: the file's part.
    try {
      v.time_msc = number_at(tick, "time_msc");
    } catch (const Unreadable&) {
      // Silent by design: an unreadable tick time gives no delay figure.
      v.time_msc = 0;
    }
    if (bars.back().kind(base::RawBar::kTime) == base::RawBar::Kind::number)
      v.last_bar_time = bars.back().to_number(base::RawBar::kTime, false);

    // 6. Deviation.
    v.last_close = closes.back();
    double mid = (v.bid + v.ask) / 2;
    v.deviation = v.last_close > 0 ? std::fabs(mid - v.last_close) / v.last_close * 10'000.0 : 0.0;

    // 7. Indicators.
    std::size_t n = closes.size();
    v.ema9 = ema_last(closes, 80, 9);
    v.ema21 = ema_last(closes, 120, 21);
    // The MACD line at each of the last 30 closes: the two averages of all
    // closes up to there, run once over the series (each step as the
    // average of that prefix takes it).
    std::vector<double> macd_series;
    {
      const std::size_t first = std::max<std::size_t>(1, n >= 30 ? n - 30 : 0);
      macd_series.reserve(n > first ? n - first : 0);
      const double a12 = 2.0 / (12 + 1);
      const double a26 = 2.0 / (26 + 1);
      double e12 = closes[0];
      double e26 = closes[0];
      for (std::size_t i = 1; i < n; ++i) {
        e12 = a12 * closes[i] + (1 - a12) * e12;
        e26 = a26 * closes[i] + (1 - a26) * e26;
        if (i >= first) macd_series.push_back(e12 - e26);
      }
    }
    v.macd = macd_series.empty() ? 0.0 : macd_series.back();
    v.macd_signal = macd_series.size() >= 9 ? ema_window(macd_series, 0, macd_series.size(), 9) : v.macd;
    {
      std::size_t k = std::min<std::size_t>(20, n);
      double sum = 0;
      for (std::size_t i = n - k; i < n; ++i) sum += closes[i];
      v.bb_mid = k ? sum / static_cast<double>(k) : 0.0;
    }
    // The last 14 true ranges need the last 15 bars only.
    v.atr14 = true_range_mean14(range_highs, range_lows, range_closes);
    // 8. The plan's point size is asked for at each poll.
    asked_point = true;

    // 9. Account equity.
    if (auto acc = file.find("account"); acc != file.end() && acc->is_object()) {
      try {
        v.file_equity = number_at(*acc, "equity");
      } catch (const Unreadable&) {
        // Silent by design: an unreadable equity falls back to the terminal's.
        v.file_equity = 0;
      }
    }

    // Positions.
    if (auto p = file.find("positions"); p != file.end() && p->is_array() && !p->empty()) v.positions = std::move(*p);
    else if (auto pa = file.find("positions_all"); pa != file.end() && pa->is_array()) v.positions = std::move(*pa);
    if (!v.positions.empty()) {
      v.positions_count = static_cast<long long>(v.positions.size());
    } else if (file.contains("count")) {
      v.positions_count = base::whole_part(number_at(file, "count")).value_or(0);
    } else if (file.contains("positions_count")) {
      v.positions_count = base::whole_part(number_at(file, "positions_count")).value_or(0);
    }

    // 11. Assemble: the file's part.
    v.tf = base::trim(base::json_str(file, "timeframe"));
    if (v.tf.empty()) v.tf = base::trim(timeframe);
    if (v.tf.empty()) v.tf = to_text(Timeframe::m5);
    v.tf = base::to_upper(v.tf);
    v.spread_points = number_at(tick, "spread_points");
    v.spread_p90 = percentile_90(std::move(last_spreads));
    v.usable = true;
  } catch (const Unreadable&) {
    // Silent by design: a snapshot with an unreadable number is no snapshot;
    // the live source logs nothing and the next poll reads again.
    v.asks_point_and_equity = asked_point;
  } catch (const Json::exception&) {
    // Silent by design, the same: a value of the wrong kind.
    v.asks_point_and_equity = asked_point;
  }
}

std::optional<Json> EABridgeLiveSource::snapshot() {
  std::optional<SharedBarsSnapshot> snap = snapshot_sharing_bars();
  if (!snap) return std::nullopt;
  snap->record["bars"] = whole_bars(*memo_);
  return std::move(snap->record);
}

const Json& EABridgeLiveSource::whole_bars(FileMemo& memo) {
  if (!memo.whole_bars) {
    // The same reading the document had, this time with its bar lists
    // whole: the list at the view's place.
    const Json whole =
        base::parse_lenient_json(*memo.bytes, {base::BadUtf8::replace, false}).value_or(Json(nullptr));
    const Json* at = &whole;
    for (const std::string& key : memo.view.bars->path) at = at ? base::json_find(*at, key) : nullptr;
    memo.whole_bars = at ? *at : Json(nullptr);
  }
  return *memo.whole_bars;
}

std::optional<EABridgeLiveSource::SharedBarsSnapshot> EABridgeLiveSource::snapshot_sharing_bars() {
  try {
    return snapshot_of_file();
  } catch (const Unreadable&) {
    // Silent by design: a snapshot with an unreadable number is no snapshot;
    // the live source logs nothing and the next poll reads again.
    return std::nullopt;
  } catch (const Json::exception&) {
    // Silent by design, the same: a value of the wrong kind.
    return std::nullopt;
  }
}

std::optional<EABridgeLiveSource::SharedBarsSnapshot> EABridgeLiveSource::snapshot_of_file() {
  // 1. File selection.
  select_snapshot_path();
  // One look tells a regular file and who it is (within a cycle, the look
  // the selection took).
  const base::FileProbe probe = look_advisor_file(snapshot_path);
  if (!probe.regular) return std::nullopt;
  // 2. Parse, unless the file is the one last read: the same identity and
  // not modified within the last second, or the same bytes. The view is a
  // function of the bytes, the symbol and the timeframe alone.
  if (memo_ && memo_->path != snapshot_path) memo_.reset();
  const bool same_file = memo_ && probe.identity && memo_->identity == probe.identity &&
                         base::identity_settled(*probe.identity);
  if (!same_file) {
    // Within a cycle, the bytes the cycle's other readers read of the file.
    std::shared_ptr<const std::string> bytes = read_advisor_file(snapshot_path);
    if (!bytes) return std::nullopt;
    if (memo_ && (memo_->bytes == bytes || *memo_->bytes == *bytes)) {
      memo_->identity = probe.identity;  // the same bytes under this identity
    } else {
      auto fresh = std::make_shared<FileMemo>();
      fresh->path = snapshot_path;
      fresh->identity = probe.identity;
      fresh->bytes = std::move(bytes);
      memo_ = std::move(fresh);
    }
  }
  if (!memo_->view_read || memo_->symbol != symbol || memo_->timeframe != timeframe) {
    memo_->symbol = symbol;
    memo_->timeframe = timeframe;
    memo_->view = FileView{};
    memo_->whole_bars.reset();
    // Parsed for the view: only the members it reads are built, and only
    // the bar list it takes is read. The document serves this reading alone
    // (the view moves what it keeps out of it).
    const std::string preferred = preferred_symbol(symbol);
    Json document;
    base::parse_lenient_json_pulling_bars(
        *memo_->bytes, bar_list_places(), document, memo_->pulled, {base::BadUtf8::replace, false},
        [&](const Json& file, std::vector<base::PulledBars>& pulled) {
          if (!file.is_object()) return;
          const ViewBars chosen = view_bars(file, pulled, preferred);
          if (chosen.bars != nullptr) pulled[static_cast<std::size_t>(chosen.bars - pulled.data())].read = true;
        },
        // The root members read_view and view_bars read, the root's bar
        // list among them.
        {"bars", "instruments", "tick", "bid", "ask", "time_msc", "spread", "symbol", "account", "positions",
         "positions_all", "positions_count", "count", "timeframe"});
    if (document.is_object()) read_view(document, memo_->pulled, symbol, timeframe, memo_->view, closes_);
    memo_->view_read = true;
  }
  const FileView& v = memo_->view;
  if (!v.usable) {
    if (v.asks_point_and_equity) {
      live_floor_distance(symbol);
      if (!(v.file_equity > 0)) platform::terminal_equity_or_zero();
    }
    return std::nullopt;
  }

  // 5. Data delay.
  // A tick or bar stamped further ahead of our clock than the tolerance
  // gives as its delay how far it lies ahead, so it reads as stale.
  double now_ms = static_cast<double>(base::now_epoch_ms());
  Json delay = nullptr;
  std::optional<StampDelay> ahead;
  if (v.time_msc >= 1e12) {
    const StampDelay tick = terminal_stamp_delay(v.time_msc, kLiveTickMaxAgeSec);
    if (tick.judged == StampFreshness::fresh) delay = tick.delay_ms;
    else if (tick.judged == StampFreshness::clock_ahead) ahead = tick;
  }
  if (delay.is_null() && !ahead) {
    std::optional<double> freshest;
    if (v.last_bar_time && *v.last_bar_time >= 1e9) {
      const StampDelay bar = terminal_stamp_delay(*v.last_bar_time * 1000.0, kLiveTickMaxAgeSec);
      if (bar.judged == StampFreshness::clock_ahead) ahead = bar;
      else freshest = *v.last_bar_time * 1000.0;
    }
    if (auto m = base::file_mtime_epoch(snapshot_path)) freshest = std::max(freshest.value_or(*m * 1000.0), *m * 1000.0);
    if (freshest && !ahead) delay = std::max(0.0, now_ms - *freshest);
  }
  if (ahead) {
    delay = ahead->delay_ms;
    base::log_warning_once("[ea_live_source] quote stale: reason=" + std::string(to_text(ahead->judged)) +
                           ", the terminal stamps its ticks and bars ahead of this machine's clock");
  }

  // 8. Votes and plan.
  PlanVotes votes = plan_votes(v.ema9, v.ema21, v.macd, v.macd_signal, v.last_close, v.bb_mid);
  const double floor_dist = live_floor_distance(symbol);
  auto [action, side, confidence, entry, stop, target] =
      plan_levels(votes, v.bid, v.ask, v.atr14, floor_dist, 3 * floor_dist);
  Json& evidence = votes.evidence;
  const double atr14 = v.atr14;
  auto r6 = [](double x) { return base::round_half_even(x, 6); };
  if (action == Action::open) {
    entry = r6(entry);
    stop = r6(stop);
    target = r6(target);
    if (side == Side::buy) {
      if (stop >= entry) stop = r6(entry - 1.5 * atr14);
      if (target <= entry) target = r6(entry + 2 * atr14);
    } else {
      if (stop <= entry) stop = r6(entry + 1.5 * atr14);
      if (target >= entry) target = r6(entry - 2 * atr14);
    }
  }

  // 9. Account equity.
  double equity = v.file_equity;
  if (!(equity > 0)) equity = platform::terminal_equity_or_zero();

  // 11. Assemble.
  const std::string rec_symbol = v.view_symbol.empty() ? symbol : v.view_symbol;
  std::string now_iso = base::fmt_iso_utc(base::now());

  // Each map takes room for its keys at once (a growing map copies them).
  Json market = Json::object();
  market.get_ref<Json::object_t&>().reserve(11);
  market["market_data_delay_ms"] = delay;
  market["missing_bars"] = 0;
  market["tick_bar_deviation_bps"] = base::round_half_even(v.deviation, 4);
  market["spread_points"] = v.spread_points;
  market["spread_p90_30m"] = v.spread_p90;
  market["server_time"] = now_iso;
  market["symbol"] = rec_symbol;
  market["timeframe"] = v.tf;
  market["quote_origin"] = v.quote_origin.empty() ? "unknown" : v.quote_origin;
  market["bid"] = v.bid;
  market["ask"] = v.ask;

  Json plan = Json::object();
  plan.get_ref<Json::object_t&>().reserve(17);
  plan["signal_id"] = "ea_live_" + symbol + "_" + std::to_string(base::now_epoch_s());
  plan["symbol"] = symbol;
  plan["timeframe"] = timeframe;
  plan["action"] = to_text(action);
  plan["side"] = to_text(side);
  plan["regime"] = action == Action::open ? "TREND" : "UNCERTAIN";
  plan["confidence"] = base::round_half_even(confidence, 4);
  plan["risk_per_trade_pct"] = 0.6;
  plan["volume_lots"] = 0.1;
  plan["risk_flags"] = Json::array({"EA_LIVE_SOURCE_CONNECTED"});
  plan["evidence"] = std::move(evidence);
  plan["invalidations"] = Json::array();
  plan["valid_until"] = now_iso;
  plan["indicators"] = Json{{"ema9", r6(v.ema9)},       {"ema21", r6(v.ema21)},   {"macd", r6(v.macd)},
                            {"macd_signal", r6(v.macd_signal)}, {"bb_mid", r6(v.bb_mid)}, {"atr14", r6(atr14)}};
  if (action == Action::open) {
    plan["entry_price"] = entry;
    plan["sl_price"] = stop;
    plan["tp_price"] = target;
  }

  Json rec = Json::object();
  // Room for every key first: a map that grows copies its values (the keys
  // are constant), the bars among them.
  rec.get_ref<Json::object_t&>().reserve(11);
  rec["symbol"] = rec_symbol;
  rec["timeframe"] = v.tf;
  rec["tick"] = v.tick;
  rec["bars"] = nullptr;  // its place: the bars go out beside the record
  rec["positions_all"] = v.positions;
  rec["positions_count"] = v.positions_count;
  rec["market"] = std::move(market);
  rec["account"] = Json{{"current_open_positions", v.positions_count},
                        {"daily_realized_loss_pct", 0},
                        {"consecutive_losses", 0},
                        {"equity", equity}};
  rec["agent"] = Json{{"agent_timeout_ms", 0}, {"risk_level", "MEDIUM"}, {"side_conflict_with_regime", false}};
  rec["runtime_feedback"] =
      Json{{"ack_timeout_count_5m", 0}, {"slippage_points_p95_15m", 0}, {"daily_token_usage_pct", 0}};
  rec["ai_trade_plan"] = std::move(plan);
  // The bars are the memo's own: the handle keeps the memo, and the memo
  // never changes what it read, so they stay as read while it is held.
  return SharedBarsSnapshot{std::move(rec), std::shared_ptr<const base::RawBars>(memo_, &v.bars->items)};
}

}  // namespace pelmora::bridge
