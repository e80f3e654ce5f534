#pragma once
// Per-instrument configuration: asset category, lot limits and the macro
// driver (the outside series that favours or opposes the instrument, for
// gold the US dollar index moving inversely).
//
// `SymbolRegistry` serves the built-in instruments laid over by
// `config/instruments.json`. It is read-only once built.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/trading_types.hpp"

namespace pelmora::core {

enum class AssetCategory { forex_major, forex_minor, precious_metal, index, commodity, crypto };
enum class CorrelationSign { inverse, direct, neutral };

std::string to_string(AssetCategory c);
std::string to_string(CorrelationSign s);
// Exact value texts ("forex_major", "inverse"); absent for anything else.
std::optional<AssetCategory> parse_asset_category(std::string_view text);
std::optional<CorrelationSign> parse_correlation_sign(std::string_view text);

struct MacroDriverConfig {
  std::string driver_symbol;
  CorrelationSign correlation_sign = CorrelationSign::inverse;
  std::string correlation_label;
  std::map<std::string, std::string> implication_lexicon = default_lexicon();
  std::vector<std::string> proxy_symbols;
  std::map<std::string, double> filter_params = default_filter_params();
  std::map<std::string, double> session_weights = default_session_weights();

  static std::map<std::string, std::string> default_lexicon();
  static std::map<std::string, double> default_filter_params();
  static std::map<std::string, double> default_session_weights();
};

struct InstrumentContext {
  std::string symbol;
  std::string display_name;
  std::string asset_name;
  AssetCategory asset_category = AssetCategory::forex_major;
  std::optional<MacroDriverConfig> macro_driver;
  double lot_step = 0.01;
  double min_lot = 0.01;
  double max_lot = 0.2;
  long long slippage_points = 10;
  double atr_noise_threshold = 1.0;
  std::vector<std::string> supported_timeframes = timeframe_words({Timeframe::m5, Timeframe::m15, Timeframe::h1});

  // "{asset_name} ({symbol})"
  std::string symbol_display() const;
  bool has_macro_driver() const { return macro_driver.has_value(); }
  // A macro driver whose symbol, upper-cased, is DXY.F or USDX.
  bool dxy_relevant() const;
};

class SymbolRegistry {
 public:
  // The built-ins alone.
  SymbolRegistry();
  // The built-ins laid over by the settings file at `config_path` (a missing
  // or damaged file leaves the built-ins; bad entries are skipped).
  explicit SymbolRegistry(const std::filesystem::path& config_path);

  // The instrument of the trimmed, upper-cased symbol (empty means XAUUSD);
  // an unknown symbol gives the gold default.
  InstrumentContext get(std::string_view symbol) const;
  std::optional<MacroDriverConfig> get_macro_driver(std::string_view symbol) const;
  // Symbols whose instrument is dollar-index relevant, in registry order
  // (built-ins first, then symbols the settings file added, in file order).
  std::vector<std::string> list_dxy_relevant() const;
  std::vector<std::pair<std::string, InstrumentContext>> list_all() const;
  // The built-in XAUUSD, even when the settings file redefines it.
  const InstrumentContext& gold_default() const;

 private:
  void put(InstrumentContext ctx);
  void load_file(const std::filesystem::path& path);

  std::vector<std::string> order_;
  std::map<std::string, InstrumentContext> by_symbol_;
};

// The four built-in instruments: XAUUSD, EURUSD, US30, UKOIL.
const std::vector<InstrumentContext>& builtin_instruments();

// `instruments.json` of the configuration folder; only when that folder
// cannot be had, PMR_INSTRUMENTS_CONFIG, else ~/PelmoraData/config/instruments.json.
std::filesystem::path instruments_config_path();

// The process-wide registry, built on the first call.
const SymbolRegistry& get_symbol_registry();

}  // namespace pelmora::core
