/*
 * Keeps one process-wide bar source behind a mutex. Readers and installers receive shared
 * pointers, so the lock covers only the pointer exchange and never a bar read.
 */
#include "market/bar_source.hpp"

#include <mutex>

namespace pelmora::market {

namespace {
std::mutex g_bar_source_mu;
std::shared_ptr<BarSource> g_bar_source;

std::shared_ptr<BarSource> installed_bar_source() {
  std::lock_guard lk(g_bar_source_mu);
  if (!g_bar_source) g_bar_source = std::make_shared<BarSource>();
  return g_bar_source;
}
}  // namespace

Json BarSource::read_bars_from_ea(int, double, std::string_view, std::string_view) { return Json::array(); }

Json BarSource::read_bars(int, std::string_view, std::string_view) { return Json::array(); }

std::optional<indicators::Bars> BarSource::read_m5_snapshot_bars(int, std::string_view) { return std::nullopt; }

std::shared_ptr<BarSource> bar_source() { return installed_bar_source(); }

std::shared_ptr<BarSource> set_bar_source(std::shared_ptr<BarSource> source) {
  std::lock_guard lk(g_bar_source_mu);
  auto prev = g_bar_source ? g_bar_source : std::make_shared<BarSource>();
  g_bar_source = std::move(source);
  return prev;
}

}  // namespace pelmora::market
