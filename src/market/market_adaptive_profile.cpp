/*
 * Derives a strategy mode and three small parameter offsets from the latest market snapshot and
 * the recent trader log. build_market_adaptive_profile works in layers: the first matching
 * structure rule sets a base, low confidence raises it to defensive minimums, and execution
 * friction counted from the log then lowers the offsets. The order of the layers matters, since
 * each one overwrites the mode and focus left by the one before. Missing files are no error: they
 * give default states and zero counts.
 */
#include "market/market_adaptive_profile.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "core/data_layer.hpp"

namespace pelmora::market {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kProfileTailLines = 2000;

// The newest `gold_trader*.log` of the folder by modification time.
std::optional<fs::path> profile_newest_trader_log(const fs::path& folder) {
  std::error_code ec;
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("gold_trader", 0) != 0 || name.size() < 4 || name.substr(name.size() - 4) != ".log") continue;
    std::error_code fe;
    if (!it->is_regular_file(fe)) continue;
    const auto t = it->last_write_time(fe);
    if (fe) continue;
    if (!best || t > best_time) best = it->path(), best_time = t;
  }
  return best;
}

// The last `count` lines of a file, read from its end in growing chunks.
std::vector<std::string> profile_tail_lines(const fs::path& path, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  std::string text;
  std::streamoff chunk = 256 * 1024;
  while (true) {
    const std::streamoff take = std::min(chunk, size);
    text.assign(static_cast<std::size_t>(take), '\0');
    in.seekg(size - take);
    in.read(text.data(), take);
    text.resize(static_cast<std::size_t>(in.gcount()));
    // A short read sets the stream's fail state, and without clearing it the next seek and read
    // would fail too.
    in.clear();
    // More than count breaks are needed because the chunk usually starts inside a line. For count
    // 2, a tail of "b\nc\nd\n" has three breaks: "b" may be only the end of a line and is erased
    // below, leaving "c" and "d" whole.
    if (take == size || static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) > count) break;
    chunk *= 4;
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the text ended with a line break
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

}  // namespace

Json load_latest_structure_snapshot() {
  auto value = base::read_json(core::app_dir() / "data" / "agent_signal_override.json");
  return (value && value->is_object()) ? *value : Json::object();
}

Json count_execution_friction() {
  long long holds = 0, opens = 0, blocks = 0, soft = 0, vetoes = 0;
  if (auto log = profile_newest_trader_log(core::app_dir() / "logs")) {
    for (const std::string& line : profile_tail_lines(*log, kProfileTailLines)) {
      // The tests are independent, so one line can raise several counters. They depend on the
      // exact wording of the log; a changed message there makes its count stay at 0.
      if (line.find("Signal: HOLD") != std::string::npos) ++holds;
      if (line.find("Signal: OPEN") != std::string::npos) ++opens;
      if (line.find("RiskManager BLOCKED") != std::string::npos) ++blocks;
      if (line.find("软挂单已注册") != std::string::npos) ++soft;
      if (line.find("Review否决") != std::string::npos) ++vetoes;
    }
  }
  // The divisor is at least 1, so a log without opens still gives a finite ratio: 5 blocks and no
  // opens give 5.0, and 4 blocks with 1 veto over 2 opens give 2.5.
  const double ratio = static_cast<double>(blocks + vetoes) / static_cast<double>(std::max(1LL, opens));
  return Json{{"hold_count", holds},         {"open_count", opens},           {"blocked_count", blocks},
              {"soft_limit_count", soft},    {"review_reject_count", vetoes}, {"friction_ratio", base::round_half_even(ratio, 3)}};
}

Json build_market_adaptive_profile(const Json& snapshot) {
  // Anything but an object, such as null, means the saved snapshot is loaded. An empty object is
  // taken as given and leads to the default states.
  const Json snap = snapshot.is_object() ? snapshot : load_latest_structure_snapshot();
  const std::string subtype = base::json_upper_or(snap, "regime_subtype", "STRUCTURE_UNCLEAR");
  const std::string volatility = base::json_upper_or(snap, "volatility_state", "NORMAL");
  const std::string liquidity = base::json_upper_or(snap, "liquidity_state", "NORMAL");
  const std::string continuation = base::json_upper_or(snap, "continuation_bias", "NEUTRAL");
  double confidence = 0.55;
  if (const Json* c = base::json_find(snap, "llm_confidence")) {
    auto x = base::json_to_number(*c, /*booleans=*/false);
    if (x && std::isfinite(*x)) confidence = *x;
  }
  // Rounded before the 0.42 test below, so the branch taken agrees with the llm_confidence that is
  // reported.
  confidence = base::round_half_even(confidence, 3);

  std::string mode = "BALANCED", focus = "MIXED", risk = "NEUTRAL";
  double conf_delta = 0.0, defensive_delta = 0.0, trailing_delta = 0.0;
  auto rule = [&](const char* m, const char* f, const char* r, double c, double d, double t) {
    mode = m, focus = f, risk = r, conf_delta = c, defensive_delta = d, trailing_delta = t;
  };
  // The first match wins, so the subtype outranks the other states: NARROW_BOX with WHIPSAW
  // liquidity is still COMPRESSION_PROBE. If nothing matches, the balanced defaults with zero
  // offsets stay.
  if (subtype == "NARROW_BOX" || subtype == "FLAG_COMPRESSION")
    rule("COMPRESSION_PROBE", "BREAKOUT_REPLAY_PRIORITY", "DEFENSIVE", 0.01, 0.08, 0.1);
  else if (subtype == "REPRICING_IMPULSE" || subtype == "TREND_FIRST_PULLBACK")
    rule("FAST_FOLLOW", "IMPULSE_CONTINUATION_PRIORITY", "AGGRESSIVE", -0.02, -0.06, -0.08);
  else if (subtype == "WIDE_BOX" || subtype == "REVERSAL_SETUP" || liquidity == "WHIPSAW")
    rule("MEAN_REVERSION_GUARD", "REVERSAL_FILTER_PRIORITY", "DEFENSIVE", 0.02, 0.1, 0.15);
  else if ((continuation == "BULLISH" || continuation == "BEARISH") && (volatility == "LOW" || volatility == "NORMAL"))
    rule("DRIFT_SYNC", "TREND_DRIFT_PRIORITY", "NEUTRAL", -0.01, -0.03, -0.04);

  if (confidence < 0.42) {
    mode = "UNCERTAINTY_PROTECT", focus = "NOISE_REDUCTION_PRIORITY", risk = "DEFENSIVE";
    // Taking the maximum sets a floor without weakening a stricter rule. FAST_FOLLOW's -0.02,
    // -0.06 and -0.08 become 0.02, 0.08 and 0.1, while MEAN_REVERSION_GUARD keeps its 0.1 and
    // 0.15.
    conf_delta = std::max(conf_delta, 0.02);
    defensive_delta = std::max(defensive_delta, 0.08);
    trailing_delta = std::max(trailing_delta, 0.1);
  }

  const Json friction = count_execution_friction();
  // Few opens with many blocks is tested first, since its ratio is at least 8 and would also meet
  // the second test. The offsets are subtracted from what the earlier layers left, and the risk
  // bias is not touched: COMPRESSION_PROBE with 1 open and 8 blocks ends at -0.02, 0.0 and 0.05,
  // still DEFENSIVE.
  if (friction["open_count"].get<long long>() <= 1 && friction["blocked_count"].get<long long>() >= 8) {
    mode = "OPPORTUNITY_RECOVERY", focus = "FILL_RATE_RECOVERY_PRIORITY";
    conf_delta -= 0.03, defensive_delta -= 0.08, trailing_delta -= 0.05;
  } else if (friction["friction_ratio"].get<double>() >= 2.5) {
    mode = "FRICTION_REBALANCE", focus = "BLOCK_RATIO_REDUCTION_PRIORITY";
    conf_delta -= 0.02, defensive_delta -= 0.05, trailing_delta -= 0.03;
  }

  return Json{{"market_structure", base::json_upper_or(snap, "market_structure", "UNCERTAIN")},
              {"regime_subtype", subtype},
              {"volatility_state", volatility},
              {"liquidity_state", liquidity},
              {"continuation_bias", continuation},
              {"entry_timing_hint", base::json_upper_or(snap, "entry_timing_hint", "WAIT_CLEAR_SIGNAL")},
              {"llm_confidence", confidence},
              {"strategy_sync_mode", mode},
              {"learning_focus", focus},
              {"evolution_risk_bias", risk},
              {"confidence_delta", base::round_half_even(conf_delta, 3)},
              {"defensive_offset_delta", base::round_half_even(defensive_delta, 3)},
              {"trailing_stop_delta", base::round_half_even(trailing_delta, 3)},
              {"execution_friction", friction}};
}

}  // namespace pelmora::market
