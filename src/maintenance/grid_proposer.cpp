#include "maintenance/grid_proposer.hpp"

#include <algorithm>
#include <chrono>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/data_layer.hpp"
#include "core/mt5_discovery.hpp"
#include "core/trading_types.hpp"
#include "market/direction_registry.hpp"
#include "market/regime_vocabulary.hpp"
#include "positions/terminal_view.hpp"
#include "positions/trade_request.hpp"

namespace pelmora::maintenance {

namespace {

namespace fs = std::filesystem;

constexpr double kZoneCacheS = 300.0;
constexpr double kGridConfidence = 0.7;

std::vector<GridZone> default_zones() {
  return {{"short_zone", 4440, 4450, 4470, 4370, 4350}, {"buy_zone", 4350, 4360, 4330, 4390, 4410}};
}

// "low-high"; absent for anything but two numbers.
std::optional<std::pair<double, double>> zone_bounds(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto parts = base::split(value.get<std::string>(), '-');
  if (parts.size() != 2) return std::nullopt;
  const auto low = base::finite_number_from_text(parts[0]);
  const auto high = base::finite_number_from_text(parts[1]);
  if (!low || !high) return std::nullopt;
  return std::make_pair(*low, *high);
}

// Prices as the zones were given: whole prices without decimals.
std::string number_text(double x) {
  if (const auto w = base::whole_part(x); w && static_cast<double>(*w) == x) return std::to_string(*w);
  return base::shortest_repr(x);
}

// The newest `limit` files of a folder whose names end with `suffix` or
// match `report`, with their age in seconds.
std::vector<std::pair<fs::path, double>> newest_files(const fs::path& dir, std::size_t limit,
                                                      bool (*wanted)(const std::string&)) {
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!wanted(e.path().filename().string())) continue;
    const auto t = fs::last_write_time(e.path(), ec);
    if (!ec) files.emplace_back(t, e.path());
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (files.size() > limit) files.resize(limit);
  const auto now = fs::file_time_type::clock::now();
  std::vector<std::pair<fs::path, double>> out;
  for (const auto& [t, p] : files) out.emplace_back(p, std::chrono::duration<double>(now - t).count());
  return out;
}

bool is_request_file(const std::string& name) { return name.ends_with(".request.json"); }
bool is_report_file(const std::string& name) {
  return name.find(".report") != std::string::npos && name.ends_with(".json");
}

std::string upper_field(const Json& obj, std::string_view key) { return base::to_upper(base::json_text_or(obj, key)); }

}  // namespace

void GridProposer::log(const std::string& msg, const char* level) {
  log_ << "[" << base::fmt_local(base::now(), "%H:%M:%S") << "] [GRID] "
       << (std::string(level) == "INFO" ? "" : std::string(level) + " ") << msg << "\n";
}

std::vector<GridZone> GridProposer::load_zones() {
  if (zones_ && base::monotonic() - zones_loaded_ < kZoneCacheS) return *zones_;
  std::vector<GridZone> zones = default_zones();
  try {
    const fs::path file = market::direction_day_file(base::fmt_local(base::now(), "%Y%m%d"));
    if (fs::exists(file)) {
      const auto read = base::read_bounded_json(file);
      if (!read.value || !read.value->is_object()) throw std::runtime_error("damaged " + file.string());
      const Json& grid = base::json_at(base::json_at(*read.value, "trade_plan"), "grid_zones");
      if (grid.is_object()) {
        if (const auto sell = zone_bounds(base::json_at(grid, "sell_zone"))) {
          const auto buy = zone_bounds(base::json_at(grid, "buy_zone"));
          if (!buy) throw std::runtime_error("buy_zone is not two numbers joined by '-'");
          const Json* stop_v = base::json_find(grid, "stop_above");
          const double stop = stop_v ? base::json_to_number(*stop_v, false).value_or(4470.0) : 4470.0;
          const auto [sl_low, sl_high] = *sell;
          const auto [b_low, b_high] = *buy;
          zones = {{"short_zone", sl_low, sl_high, stop, sl_low - 70, sl_low - 100},
                   {"buy_zone", b_low, b_high, b_low - 30, b_high + 40, b_high + 60}};
          log("网格区域从Agent决策加载: SHORT=" + number_text(sl_low) + "-" + number_text(sl_high) +
              " BUY=" + number_text(b_low) + "-" + number_text(b_high));
        }
      }
    }
  } catch (const std::exception& e) {
    log(std::string("加载Agent网格区域失败: ") + e.what(), "WARN");
    zones = default_zones();
  }
  zones_ = zones;
  zones_loaded_ = base::monotonic();
  return zones;
}

bool GridProposer::has_recent_grid_activity(const std::string& side, const std::string& zone_name,
                                            int cooldown_seconds) {
  const std::string open(core::to_text(core::Action::open));
  const std::string filled(core::to_text(core::ReportStatus::filled));
  const std::string want_side = base::to_upper(side);
  const std::string reason = "grid_" + zone_name;
  const std::string prefix = "grid_" + zone_name + "_";
  for (const auto& [path, age] : newest_files(core::terminal_bridge_dir() / "to_ea", 30, is_request_file)) {
    if (age > cooldown_seconds) continue;
    const auto read = base::read_bounded_json(path);
    if (!read.value || !read.value->is_object()) continue;
    const Json& r = *read.value;
    if (upper_field(r, "action") == open && upper_field(r, "side") == want_side &&
        (base::json_text_or(r, "reason") == reason || base::json_text_or(r, "signal_id").rfind(prefix, 0) == 0)) {
      return true;
    }
  }
  for (const auto& [path, age] : newest_files(core::bridge_archive_dir(), 60, is_report_file)) {
    if (age > cooldown_seconds) continue;
    const auto read = base::read_bounded_json(path);
    if (!read.value || !read.value->is_object()) continue;
    const Json& r = *read.value;
    if (upper_field(r, "action") == open && upper_field(r, "status") == filled && upper_field(r, "side") == want_side &&
        base::json_text_or(r, "signal_id").rfind(prefix, 0) == 0) {
      return true;
    }
  }
  return false;
}

std::vector<Json> GridProposer::check_grid_signals(double bid, double ask, const Json& state,
                                                   const std::string& agent_direction, std::string symbol) {
  std::vector<Json> orders;
  if (symbol.empty()) symbol = positions::_detect_active_symbol();
  if (!config_.enabled) return orders;
  const Json& all = base::json_at(state, "positions_all");
  if (all.is_array() && static_cast<int>(all.size()) >= config_.max_grid_positions) return orders;
  if (config_.stop_on_position && base::json_bool(state, "position_open")) return orders;

  const Json* regime_v = base::json_find(state, "regime");
  const std::string regime =
      market::normalize_regime_label(regime_v && !regime_v->is_null() ? *regime_v : Json("RANGING"));
  const auto canonical = market::regime_from_text(regime);
  const bool wild = canonical == market::Regime::extreme || canonical == market::Regime::fake_trend ||
                    canonical == market::Regime::volatility_spike;
  if (market::is_trend_regime(regime) || wild) {
    log("Regime is " + regime + ", grid suspended");
    return orders;
  }
  const std::string direction = base::to_upper(agent_direction);
  if ((direction == "LONG" || direction == "SHORT") && !market::is_range_regime(regime)) {
    log("Agent " + direction + ", grid suspended");
    return orders;
  }
  std::vector<GridZone> allowed;
  for (const auto& z : load_zones()) {
    if (direction == "LONG" && z.name != "buy_zone") continue;
    if (direction == "SHORT" && z.name != "short_zone") continue;
    allowed.push_back(z);
  }
  if (direction == "LONG") log("[Grid方向] Agent=LONG，仅允许 BUY 网格");
  if (direction == "SHORT") log("[Grid方向] Agent=SHORT，仅允许 SHORT 网格");
  for (const auto& z : allowed) {
    const bool selling = z.name == "short_zone";
    const std::string side(core::to_text(selling ? core::Side::sell : core::Side::buy));
    const double price = selling ? bid : ask;
    if (price < z.enter_min || price > z.enter_max) continue;
    if (has_recent_grid_activity(side, z.name, config_.cooldown_seconds)) {
      log("Grid cooldown active: " + z.name + " " + side);
      continue;
    }
    orders.push_back(Json{{"signal_id", "grid_" + z.name + "_" + std::to_string(base::now_epoch_s())},
                          {"action", core::to_text(core::Action::open)},
                          {"side", side},
                          {"symbol", symbol},
                          {"volume", config_.position_size},
                          {"entry_price", price},
                          {"sl_price", z.sl},
                          {"tp_price", z.tp1},
                          {"tp2_price", z.tp2},
                          {"reason", "grid_" + z.name},
                          {"confidence", kGridConfidence},
                          {"grid_zone", z.name},
                          {"enter_zone", number_text(z.enter_min) + "-" + number_text(z.enter_max)},
                          {"timestamp", base::fmt_local(base::now(), "%Y-%m-%dT%H:%M:%S") + "Z"}});
    log("Grid signal: " + z.name + " " + side + " @ " + number_text(price) + " (zone " + number_text(z.enter_min) +
        "-" + number_text(z.enter_max) + ")");
  }
  return orders;
}

bool GridProposer::write_grid_order(const Json& order) {
  try {
    positions::TradeRequest req;
    req.action = base::json_text_or(order, "action");
    req.side = base::json_text_or(order, "side");
    req.entry = base::json_num(order, "entry_price");
    req.sl = base::json_num(order, "sl_price");
    req.tp = base::json_num(order, "tp_price");
    req.vol = base::json_num(order, "volume");
    req.sig_id = base::json_text_or(order, "signal_id");
    const auto id = positions::write_trade_request(req);
    if (!id) return false;
    log("Grid order written: " + *id + " " + req.side + " vol=" + number_text(req.vol));
    return true;
  } catch (const std::exception& e) {
    log(std::string("Grid order write failed: ") + e.what(), "ERROR");
    return false;
  }
}

std::string GridProposer::format_summary() {
  std::vector<std::string> lines{"=== 网格配置 ===", std::string("启用: ") + (config_.enabled ? "True" : "False")};
  for (const auto& z : load_zones()) {
    lines.push_back("  " + z.name + ": 入" + number_text(z.enter_min) + "-" + number_text(z.enter_max) +
                    " SL=" + number_text(z.sl) + " TP=" + number_text(z.tp1) + "/" + number_text(z.tp2));
  }
  lines.push_back("  每笔: " + number_text(config_.position_size) + "手 | 最多" +
                  std::to_string(config_.max_grid_positions) + "笔 | 冷却" + std::to_string(config_.cooldown_seconds) +
                  "s");
  return base::join(lines, "\n");
}

}  // namespace pelmora::maintenance
