/*
 * Replaces the estimated figures of booked closes with those of the terminal's own deals,
 * exchanged through one request file and one answer file. await_close_deal puts a ticket on a
 * waiting list inside the trader state; each settle_close_figures call then takes any new answer,
 * matches it to the waiting tickets and saves the list together with the totals it touched.
 * Reading an answer removes its file, so the latest deal list is also kept in memory, under a
 * mutex, for known_close_deal to search later.
 */
#include "positions/terminal_deals.hpp"

#include <cmath>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "base/bounded_json.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bridge/ea_files.hpp"
#include "core/daemon_log.hpp"
#include "positions/field_readers.hpp"
#include "positions/terminal_view.hpp"
#include "positions/trader_state.hpp"

namespace pelmora::positions {

namespace {

namespace fs = std::filesystem;

// Guards kept_deals(), which takes no lock itself: hold this for as long as the returned reference
// is used.
std::mutex g_deals_mu;
std::optional<Json>& kept_deals() {
  static std::optional<Json> deals;  // the last answer this process took
  return deals;
}

// The history answer is at most a few thousand deals.
constexpr std::size_t kDealAnswerMaxBytes = std::size_t{8} << 20;

fs::path deal_request_path() {
  return bridge::request_path(_bridge_to_ea_dir(), bridge::kHistorySyncId);
}
fs::path deal_answer_path() {
  return bridge::response_path(_bridge_from_ea_dir(), bridge::kHistorySyncId, "history");
}

bool exit_deal(const Json& deal) {
  const long long entry = field_whole(deal, "entry_type");
  return entry == 1 || entry == 2 || entry == 3;
}

// The keys a look changed, to save alone: the daemon owns the rest.
Json settled_fields(const Json& state) {
  // A key the state lacks is left out, not saved as null. A further key changed while settling
  // must be added here, or this save does not carry it.
  Json fields = Json::object();
  for (const char* key : {kCloseFiguresAwaitingKey, "recent_closures", "total_pnl", "win_rate", "consecutive_losses",
                          "daily_loss_pct"})
    if (const Json* v = base::json_find(state, key)) fields[key] = *v;
  return fields;
}

}  // namespace

bool request_terminal_deals() {
  try {
    const fs::path request = deal_request_path();
    std::error_code ec;
    // A request still lying there counts as asked, so repeated calls do not write it again.
    if (fs::exists(request, ec)) return true;
    fs::create_directories(request.parent_path(), ec);
    return bridge::write_request_file(request, bridge::make_history_export_request(kDealHistoryDays),
                                      bridge::WriteMode::atomic, -1);
  } catch (const std::exception& e) {
    // The next look asks again.
    base::log_warning_once(std::string("[deals] history request not written: ") + e.what());
    return false;
  }
}

std::optional<Json> take_terminal_deals() {
  try {
    const fs::path answer = deal_answer_path();
    std::error_code ec;
    if (!fs::exists(answer, ec)) return std::nullopt;
    base::JsonLimits limits;
    limits.max_bytes = kDealAnswerMaxBytes;
    const base::BoundedJson read = base::read_bounded_json(answer, limits);
    // The advisor writes its answer whole: one that is not a deal list is
    // removed with the rest, so a new request can go out.
    fs::remove(answer, ec);
    if (!read.value || !read.value->is_object()) return std::nullopt;
    const Json* deals = base::json_find(*read.value, "deals");
    if (!deals || !deals->is_array()) return std::nullopt;
    // Locked only once the file is read and parsed, so other threads never wait on disk work.
    std::lock_guard lk(g_deals_mu);
    kept_deals() = *deals;
    return *deals;
  } catch (const std::exception& e) {
    base::log_warning_once(std::string("[deals] history answer not read: ") + e.what());
    return std::nullopt;
  }
}

// Example: exits of 0.10 at 1.1000 (profit 10.00, commission -0.35) and 0.30 at 1.1020 (profit
// 36.00, commission -1.05) give pnl 44.60 and exit price 0.4406 / 0.40 = 1.1015.
std::optional<CloseFigure> close_deal_figure(const Json& deals, long long ticket) {
  if (!deals.is_array() || ticket <= 0) return std::nullopt;
  double net = 0.0, volume = 0.0, weighted = 0.0, last_price = 0.0;
  bool found = false;
  for (const Json& deal : deals) {
    if (!deal.is_object() || !exit_deal(deal) || field_whole(deal, "position_id") != ticket) continue;
    found = true;
    for (const char* key : {"profit", "commission", "swap", "fee"}) net += field_number_or(deal, key, 0.0);
    const double v = field_number_or(deal, "volume", 0.0);
    const double p = field_number_or(deal, "price", 0.0);
    // The fallback when no exit deal has both a volume and a price; it stays 0 when none has a
    // price.
    if (p > 0) last_price = p;
    if (v > 0 && p > 0) {
      volume += v;
      weighted += v * p;
    }
  }
  // Tested by flag, not by sum: a close that nets exactly 0 is still a figure.
  if (!found) return std::nullopt;
  CloseFigure f;
  f.pnl = base::round_half_even(net, 2);
  f.exit_price = volume > 0 ? base::round_half_even(weighted / volume, 5) : last_price;
  f.source = CloseFigureSource::terminal_deal;
  return f;
}

std::optional<CloseFigure> known_close_deal(long long ticket) {
  if (ticket <= 0) return std::nullopt;
  if (auto fresh = take_terminal_deals())
    if (auto f = close_deal_figure(*fresh, ticket)) return f;
  // Locked only after take_terminal_deals has returned, because that call locks the same
  // non-recursive mutex.
  std::lock_guard lk(g_deals_mu);
  if (!kept_deals()) return std::nullopt;
  return close_deal_figure(*kept_deals(), ticket);
}

// Changes the state in memory only; saving is left to the caller. Noting the same ticket again
// restarts its wait.
void await_close_deal(Json& state, long long ticket) {
  if (ticket <= 0 || !state.is_object()) return;
  Json& waiting = state[kCloseFiguresAwaitingKey];
  if (!waiting.is_object()) waiting = Json::object();
  const double now = base::now_epoch();
  waiting[std::to_string(ticket)] = Json{{"booked_at", now}, {"asked_at", now}};
  request_terminal_deals();
}

bool settle_close_figures(Json& state) {
  const Json* held = base::json_find(state, kCloseFiguresAwaitingKey);
  if (!held || !held->is_object() || held->empty()) return false;
  // Worked on as a copy, since correct_booked_closure receives the state itself and may change it
  // during the loop.
  Json waiting = *held;
  const double now = base::now_epoch();
  const std::optional<Json> deals = take_terminal_deals();
  bool changed = false;
  // Finished keys are gathered and erased after the loop, as erasing inside it would invalidate
  // the iteration.
  std::vector<std::string> done;
  for (const auto& [key, entry] : waiting.items()) {
    const long long ticket = base::integer_from_text(key).value_or(0);
    if (ticket <= 0) {
      done.push_back(key);
      continue;
    }
    if (deals) {
      if (auto figure = close_deal_figure(*deals, ticket)) {
        if (!correct_booked_closure(state, ticket, *figure))
          core::daemon_log("[BOOKING] close of ticket " + std::to_string(ticket) +
                           " already holds the terminal's figure");
        done.push_back(key);
        continue;
      }
    }
    // Checked after the deal lookup, so a deal arriving with a late look still wins over the time
    // limit.
    if (now - field_number_or(entry, "booked_at", now) > kCloseDealWaitSeconds) {
      core::daemon_log("[BOOKING] the terminal named no deal for the close of ticket " + std::to_string(ticket) +
                       "; its booked figure stays the engine's estimate");
      done.push_back(key);
    }
  }
  for (const auto& key : done) waiting.erase(key);
  changed = !done.empty();
  // Ask again: an answer came without the deal, or none came for a while.
  bool ask = false;
  // One request covers all waiting tickets, so a single due entry is enough to ask. An entry
  // without asked_at reads as 0 and is due at once.
  for (auto& [key, entry] : waiting.items()) {
    if (deals || now - field_number_or(entry, "asked_at", 0.0) >= kDealRequestRetrySeconds) ask = true;
  }
  // The stamps move only when a request really waits; after a failed write they stay old and the
  // next look tries again.
  if (ask && request_terminal_deals()) {
    for (auto& [key, entry] : waiting.items()) entry["asked_at"] = now;
    changed = true;
  }
  if (!changed) return false;
  // The list goes back before settled_fields picks the keys to save, otherwise the old list would
  // be written.
  state[kCloseFiguresAwaitingKey] = std::move(waiting);
  save_state_fields(settled_fields(state));
  return true;
}

void reset_known_deals_for_tests() {
  std::lock_guard lk(g_deals_mu);
  kept_deals().reset();
}

}  // namespace pelmora::positions
