#include "pipeline/daemon/live_source.hpp"

#include "bridge/direct_live_source.hpp"
#include "bridge/ea_live_source.hpp"
#include "routing/snapshot_bars.hpp"

namespace pelmora::pipeline {

std::optional<routing::MarketSnapshot> LiveSource::market_snapshot(std::size_t) {
  std::optional<Json> doc = snapshot();
  if (!doc) return std::nullopt;
  routing::MarketSnapshot snap;
  snap.doc = std::move(*doc);
  return snap;
}

namespace {

class AdvisorFeedSource final : public LiveSource {
 public:
  AdvisorFeedSource(const std::string& symbol, const std::string& timeframe, const std::filesystem::path& root)
      : source_(symbol, timeframe, root) {}
  bool connect() override { return source_.connect(); }
  std::optional<Json> snapshot() override { return source_.snapshot(); }
  // The file's bars are made clean from the fields the reader took of them,
  // their maps never built: the loading takes clean bars as they stand, and
  // would have made the same list (or its tail) of the whole copy.
  std::optional<routing::MarketSnapshot> market_snapshot(std::size_t newest_bars) override {
    std::optional<bridge::EABridgeLiveSource::SharedBarsSnapshot> read = source_.snapshot_sharing_bars();
    if (!read) return std::nullopt;
    routing::MarketSnapshot snap;
    snap.doc = std::move(read->record);
    snap.doc["bars"] = routing::_normalize_pipeline_bars(*read->bars, newest_bars, bars_memo_);
    snap.bars_hand_back = bars_memo_.hand_back;
    return snap;
  }
  void close() override { source_.close(); }
  std::string symbol() const override { return source_.symbol; }
  void set_symbol(const std::string& symbol) override { source_.symbol = symbol; }

 private:
  bridge::EABridgeLiveSource source_;
  // The last poll's clean bars: between two polls the advisor changes only
  // its newest bars, and the others' maps, handed back by the cycle that
  // held them, are taken again rather than made anew.
  routing::NormalizedBarsMemo bars_memo_;
};

class TerminalApiSource final : public LiveSource {
 public:
  TerminalApiSource(const std::string& symbol, const std::string& timeframe)
      : symbol_(symbol), source_(symbol, timeframe) {}
  bool connect() override { return source_.connect(); }
  std::optional<Json> snapshot() override { return source_.snapshot(); }
  void close() override { source_.close(); }
  std::string symbol() const override { return symbol_; }
  // The terminal source keeps the symbol it was made for; the daemon learns
  // its symbol before making it.
  void set_symbol(const std::string& symbol) override { symbol_ = symbol; }

 private:
  std::string symbol_;
  bridge::MT5LiveSource source_;
};

}  // namespace

std::unique_ptr<LiveSource> make_ea_feed_source(const std::string& symbol, const std::string& timeframe,
                                                const std::filesystem::path& project_root) {
  return std::make_unique<AdvisorFeedSource>(symbol, timeframe, project_root);
}

std::unique_ptr<LiveSource> make_mt5_source(const std::string& symbol, const std::string& timeframe) {
  return std::make_unique<TerminalApiSource>(symbol, timeframe);
}

}  // namespace pelmora::pipeline
