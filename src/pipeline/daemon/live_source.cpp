#include "pipeline/daemon/live_source.hpp"

#include "bridge/direct_live_source.hpp"
#include "bridge/ea_live_source.hpp"

namespace pelmora::pipeline {

namespace {

class AdvisorFeedSource final : public LiveSource {
 public:
  AdvisorFeedSource(const std::string& symbol, const std::string& timeframe, const std::filesystem::path& root)
      : source_(symbol, timeframe, root) {}
  bool connect() override { return source_.connect(); }
  std::optional<Json> snapshot() override { return source_.snapshot(); }
  void close() override { source_.close(); }
  std::string symbol() const override { return source_.symbol; }
  void set_symbol(const std::string& symbol) override { source_.symbol = symbol; }

 private:
  bridge::EABridgeLiveSource source_;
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
