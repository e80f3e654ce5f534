/*
 * Turns a bid/ask quote and the trader state into OPEN orders when the price stands inside a
 * selling or a buying zone. check_grid_signals passes the gates first (switch, positions, regime,
 * agent direction), then loads the zones and tests the allowed ones against the price and against
 * recent request and report files. It returns the orders without writing them; the caller hands
 * each to write_grid_order. The cooldown has no memory of its own: it sees an order once a file in
 * the request or archive folder carries it. The zones are cached in the object between calls.
 */
#include "maintenance/grid_proposer.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/file_time.hpp"
#include "base/text.hpp"
#include "core/data_layer.hpp"
#include "core/trading_types.hpp"
#include "maintenance/message_numbers.hpp"
#include "market/direction_registry.hpp"
#include "market/regime_vocabulary.hpp"
#include "positions/terminal_view.hpp"
#include "positions/trade_request.hpp"

namespace pelmora::maintenance {

namespace {

constexpr double kGridZoneCacheS = 300.0;
constexpr double kGridDefaultStopAbove = 4470.0;
// Bounds the files the cooldown check opens per folder, so its cost does not grow with the folder.
// A matching request that is not among the newest 30 goes unseen, even within the cooldown.
constexpr std::size_t kGridNewestRequests = 30;
constexpr std::size_t kGridNewestReports = 60;
constexpr std::size_t kGridFileMaxBytes = 1024 * 1024;
constexpr const char* kShortZone = "short_zone";
constexpr const char* kBuyZone = "buy_zone";

// "4440-4452" as (4440, 4452); anything but two numbers joined by "-" is no zone.
std::optional<std::pair<double, double>> grid_zone_bounds(const Json& value) {
  // Spaces around the numbers are trimmed, and "4440-4452-4460" is refused for its three parts.
  // The order of the bounds is not checked: "4452-4440" comes back as given, and no price can then
  // lie inside that zone.
  if (!value.is_string()) return std::nullopt;
  const auto parts = base::split(value.get<std::string>(), '-');
  if (parts.size() != 2) return std::nullopt;
  const auto lo = base::finite_number_from_text(base::trim(parts[0]));
  const auto hi = base::finite_number_from_text(base::trim(parts[1]));
  if (!lo || !hi) return std::nullopt;
  return std::make_pair(*lo, *hi);
}

// The newest files of a folder whose names pass `keep`, newest first.
std::vector<fs::path> newest_grid_files(const fs::path& dir, std::size_t limit, bool (*keep)(const std::string&)) {
  // The write time is read once and kept beside the path, so the sort compares fixed values even
  // while other programs touch the files.
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code per entry: a file that vanishes during the listing is skipped, while
    // the loop's own code would end the walk.
    std::error_code fec;
    if (!it->is_regular_file(fec) || !keep(it->path().filename().string())) continue;
    const auto t = it->last_write_time(fec);
    if (!fec) found.emplace_back(t, it->path());
  }
  // Sorting has to come before the cut, since a directory listing has no set order and the limit
  // must keep the newest files.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (found.size() > limit) found.resize(limit);
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// The suffix is 13 characters long, so a longer name is one with something in front of it.
bool grid_request_name(const std::string& name) { return name.size() > 13 && name.ends_with(".request.json"); }
// The mark may stand anywhere before the ending: both "a.report.json" and "a.report.1.json" pass.
bool grid_report_name(const std::string& name) {
  return name.find(".report") != std::string::npos && name.ends_with(".json");
}

std::optional<Json> read_grid_file(const fs::path& p) {
  base::JsonLimits limits;
  limits.max_bytes = kGridFileMaxBytes;
  auto doc = base::read_bounded_json(p, limits);
  // Refusing other JSON kinds here lets the callers look up keys without testing the type again.
  if (!doc.value || !doc.value->is_object()) return std::nullopt;
  return doc.value;
}

std::string upper_field(const Json& doc, const char* key) { return base::to_upper(base::json_text_or(doc, key)); }

}  // namespace

// Values stand in the order enter_min, enter_max, sl, tp1, tp2. The short zone has its stop above
// (4470) and its targets below (4370, 4350); the buy zone mirrors this with 4330 below and 4390,
// 4410 above. Both keys must stay, because format_grid_summary fetches them with at(), which
// throws on a missing key.
const GridZones& default_grid_zones() {
  static const GridZones zones = {
      {kShortZone, GridZone{4440, 4450, 4470, 4370, 4350}},
      {kBuyZone, GridZone{4350, 4360, 4330, 4390, 4410}},
  };
  return zones;
}

GridProposer::GridProposer()
    : GridProposer(
          GridConfig{},
          GridFolders{core::bridge_to_ea_dir(), core::bridge_archive_dir(), market::agent_decisions_dir()},
          [] { return market::get_agent_direction().first; }, std::cout) {}

// The stream is kept as a pointer and not owned, so it must outlive the proposer. The direction
// function is called anew at each check that gets that far; an empty one counts as no direction.
GridProposer::GridProposer(GridConfig config, GridFolders folders, std::function<std::string()> agent_direction,
                           std::ostream& out)
    : config_(config), folders_(std::move(folders)), agent_direction_(std::move(agent_direction)), out_(&out) {}

void GridProposer::grid_log(const std::string& msg, const std::string& level) {
  (void)level;  // the grid's lines carry no level, only its own mark
  *out_ << "[" << base::fmt_local(base::now(), "%H:%M:%S") << "] [GRID] " << msg << "\n" << std::flush;
}

GridZones GridProposer::load_grid_zones_from_agent() {
  // Defaults are cached like loaded zones, so a direction file that appears later is noticed after
  // at most 300 s. The cache does not look at the date: shortly after midnight the previous day's
  // zones can still be served.
  if (cached_ && base::monotonic() - cached_at_ < kGridZoneCacheS) return *cached_;
  GridZones zones = default_grid_zones();
  try {
    const fs::path file = folders_.decisions_dir / ("direction_" + base::local_day(base::now()) + ".json");
    std::error_code ec;
    if (fs::exists(file, ec)) {
      const auto doc = read_grid_file(file);
      if (!doc) throw std::runtime_error("damaged direction file " + file.string());
      const Json plan = doc->value("trade_plan", Json::object());
      const Json grid = plan.is_object() ? plan.value("grid_zones", Json::object()) : Json::object();
      if (grid.is_object()) {
        // The two zones are replaced together or not at all. Without a readable sell_zone both
        // defaults stay, with no log line; a readable sell_zone with an unreadable buy_zone throws
        // and ends in the defaults through the handler below.
        if (const auto sell = grid_zone_bounds(grid.value("sell_zone", Json()))) {
          const auto buy = grid_zone_bounds(grid.value("buy_zone", Json()));
          if (!buy) throw std::runtime_error("unreadable buy_zone");
          const double stop_above = base::json_num(grid, "stop_above", kGridDefaultStopAbove);
          // Targets are measured from the zone edge nearest to them. A sell_zone "4440-4452"
          // without stop_above gives stop 4470 and targets 4370 and 4340; a buy_zone "4350-4360"
          // gives stop 4320 and targets 4400 and 4420.
          zones[kShortZone] = GridZone{sell->first, sell->second, stop_above, sell->first - 70, sell->first - 100};
          zones[kBuyZone] = GridZone{buy->first, buy->second, buy->first - 30, buy->second + 40, buy->second + 60};
          grid_log("网格区域从Agent决策加载: SHORT=" + message_number_text(sell->first) + "-" +
                   message_number_text(sell->second) + " BUY=" + message_number_text(buy->first) + "-" +
                   message_number_text(buy->second));
        }
      }
    }
  } catch (const std::exception& e) {
    grid_log(std::string("加载Agent网格区域失败: ") + e.what(), "WARN");
    // Resets both zones, since the exception may come after one or both were already replaced.
    zones = default_grid_zones();
  }
  cached_ = zones;
  cached_at_ = base::monotonic();
  return zones;
}

// A request blocks the zone as soon as its file exists, whatever becomes of it; an archived report
// blocks it when the order was filled. An order that left the request folder unfilled therefore
// does not hold up the next one. Missing folders and unreadable files count as no activity.
bool GridProposer::has_recent_grid_activity(const std::string& side, const std::string& zone_name,
                                            double cooldown_seconds) {
  const std::string open = std::string(core::to_text(core::Action::open));
  const std::string filled = std::string(core::to_text(core::OrderStatus::filled));
  const std::string reason = "grid_" + zone_name;
  const std::string prefix = reason + "_";
  const std::string want_side = base::to_upper(side);
  auto recent = [&](const fs::path& p) {
    // Age comes from the file time, not from a timestamp in the document. An age equal to the
    // cooldown still counts as recent; a file without a readable age does not.
    const auto age = base::file_age_seconds(p);
    return age && *age <= cooldown_seconds;
  };
  for (const auto& p : newest_grid_files(folders_.request_dir, kGridNewestRequests, grid_request_name)) {
    if (!recent(p)) continue;
    const auto doc = read_grid_file(p);
    if (!doc) continue;
    // Either mark is enough. write_grid_order passes on the signal id but not the reason, so the
    // id prefix is needed to match its orders.
    if (upper_field(*doc, "action") == open && upper_field(*doc, "side") == want_side &&
        (base::json_text_or(*doc, "reason") == reason || base::json_text_or(*doc, "signal_id").starts_with(prefix)))
      return true;
  }
  for (const auto& p : newest_grid_files(folders_.archive_dir, kGridNewestReports, grid_report_name)) {
    if (!recent(p)) continue;
    const auto doc = read_grid_file(p);
    if (!doc) continue;
    if (upper_field(*doc, "action") == open && upper_field(*doc, "status") == filled &&
        upper_field(*doc, "side") == want_side && base::json_text_or(*doc, "signal_id").starts_with(prefix))
      return true;
  }
  return false;
}

std::vector<Json> GridProposer::check_grid_signals(double bid, double ask, const Json& state,
                                                   const std::string& symbol) {
  const std::string sym = symbol.empty() ? positions::_detect_active_symbol() : symbol;
  if (!config_.enabled) return {};
  // Counts all listed positions, not just those the grid opened. With the default of 3, two
  // positions pass and three stop the grid; a missing or non-array list passes.
  const auto all = state.find("positions_all");
  if (all != state.end() && all->is_array() && static_cast<int>(all->size()) >= config_.max_grid_positions) return {};
  if (config_.stop_on_position && base::json_bool(state, "position_open")) return {};
  // A state without a regime is treated as ranging, which lets the grid run.
  const std::string given = base::json_text_or(state, "regime");
  const std::string regime = market::normalize_regime_label(given.empty() ? std::string(market::kRanging) : given);
  if (market::is_trend_regime(regime) || regime == market::kExtreme || regime == market::kFakeTrend ||
      regime == market::kVolatilitySpike) {
    grid_log("Regime is " + regime + ", grid suspended");
    return {};
  }
  const std::string direction = base::to_upper(base::trim(agent_direction_ ? agent_direction_() : std::string()));
  const bool directional = direction == "LONG" || direction == "SHORT";
  // Trend regimes have already returned above. A LONG or SHORT view additionally demands a range
  // regime, while without such a view the remaining regimes still pass.
  if (directional && !market::is_range_regime(regime)) {
    grid_log("Agent " + direction + ", grid suspended");
    return {};
  }
  std::vector<std::string> allowed{kShortZone, kBuyZone};
  if (direction == "LONG") {
    allowed = {kBuyZone};
    grid_log("[Grid方向] Agent=LONG，仅允许 BUY 网格");
  } else if (direction == "SHORT") {
    allowed = {kShortZone};
    grid_log("[Grid方向] Agent=SHORT，仅允许 SHORT 网格");
  }
  // Loaded after the gates, so a suspended grid reads no direction file.
  const GridZones zones = load_grid_zones_from_agent();
  std::vector<Json> orders;
  for (const auto& name : allowed) {
    const auto z = zones.find(name);
    if (z == zones.end()) continue;
    const GridZone& zone = z->second;
    const bool selling = name == kShortZone;
    const std::string side(core::to_text(selling ? core::Side::sell : core::Side::buy));
    // A sale is made at the bid and a purchase at the ask, so the zone is tested with the price
    // the order would meet. With bid 4439.8 and ask 4440.2 a short zone starting at 4440 is not
    // yet entered.
    const double price = selling ? bid : ask;
    // Both edges belong to the zone. Written as a negated condition, so a NaN quote is skipped
    // too.
    if (!(zone.enter_min <= price && price <= zone.enter_max)) continue;
    if (has_recent_grid_activity(side, name, config_.cooldown_seconds)) {
      grid_log("Grid cooldown active: " + name + " " + side);
      continue;
    }
    const std::string enter = message_number_text(zone.enter_min) + "-" + message_number_text(zone.enter_max);
    // The id must keep the form "grid_", zone name, "_", epoch seconds: has_recent_grid_activity
    // finds earlier orders by that prefix, and another form would break the cooldown.
    orders.push_back(Json{{"signal_id", "grid_" + name + "_" + std::to_string(base::now_epoch_s())},
                          {"action", std::string(core::to_text(core::Action::open))},
                          {"side", side},
                          {"symbol", sym},
                          {"volume", config_.position_size},
                          {"entry_price", price},
                          {"sl_price", zone.sl},
                          {"tp_price", zone.tp1},
                          {"tp2_price", zone.tp2},
                          {"reason", "grid_" + name},
                          {"confidence", 0.7},
                          {"grid_zone", name},
                          {"enter_zone", enter},
                          {"timestamp", base::fmt_local(base::now(), "%Y-%m-%dT%H:%M:%S") + "Z"}});
    grid_log("Grid signal: " + name + " " + side + " @ " + base::shortest_repr(price) + " (zone " + enter + ")");
  }
  return orders;
}

// False covers both a request the position book did not accept and an exception; the latter is
// also logged here and does not reach the caller.
bool GridProposer::write_grid_order(const Json& order) {
  try {
    positions::TradeRequest r;
    r.action = base::json_text_or(order, "action");
    r.side = base::json_text_or(order, "side");
    r.entry = base::json_num(order, "entry_price");
    r.sl = base::json_num(order, "sl_price");
    r.tp = base::json_num(order, "tp_price");
    // An order without a volume gets the configured position size.
    r.vol = base::json_num(order, "volume", config_.position_size);
    r.sig_id = base::json_text_or(order, "signal_id");
    const auto id = positions::write_trade_request(r);
    if (!id) return false;
    grid_log("Grid order written: " + *id + " " + r.side + " vol=" + base::shortest_repr(r.vol));
    return true;
  } catch (const std::exception& e) {
    grid_log(std::string("Grid order write failed: ") + e.what(), "ERROR");
    return false;
  }
}

std::string GridProposer::format_grid_summary() const {
  std::vector<std::string> lines{"=== 网格配置 ===", std::string("启用: ") + (config_.enabled ? "True" : "False")};
  // Shows the built-in zones, not those loaded from the agent's file, so the summary can differ
  // from the zones in use.
  const GridZones& zones = default_grid_zones();
  for (const char* name : {kShortZone, kBuyZone}) {
    const GridZone& z = zones.at(name);
    lines.push_back(std::string("  ") + name + ": 入" + message_number_text(z.enter_min) + "-" +
                    message_number_text(z.enter_max) + " SL=" + message_number_text(z.sl) +
                    " TP=" + message_number_text(z.tp1) + "/" + message_number_text(z.tp2));
  }
  lines.push_back("  每笔: " + base::shortest_repr(config_.position_size) + "手 | 最多" +
                  std::to_string(config_.max_grid_positions) + "笔 | 冷却" +
                  message_number_text(config_.cooldown_seconds) + "s");
  return base::join(lines, "\n");
}

}  // namespace pelmora::maintenance
