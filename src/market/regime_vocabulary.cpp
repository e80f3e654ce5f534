#include "market/regime_vocabulary.hpp"

#include "core/text.hpp"

namespace pelmora::market {

std::string regime_value_text(const Json& value) {
  if (!core::json_truthy(value)) return "";
  if (value.is_string()) return value.get<std::string>();
  return core::py_str(value);
}

std::string normalize_regime_label(std::string_view value) {
  std::string s = core::to_upper(core::trim(value));
  for (char& c : s) {
    if (c == '-' || c == ' ') c = '_';
  }
  if (s.empty()) return std::string(kUnknownRegime);
  for (const auto& [alias, label] : REGIME_ALIASES) {
    if (s == alias) return std::string(label);
  }
  return s;
}

std::string normalize_regime_label(const Json& value) { return normalize_regime_label(regime_value_text(value)); }

std::string regime_family(std::string_view value) {
  const std::string label = normalize_regime_label(value);
  for (const auto& [name, family] : CANONICAL_REGIMES) {
    if (label == name) return std::string(family);
  }
  return "unknown";
}

std::string regime_family(const Json& value) { return regime_family(regime_value_text(value)); }

bool is_trend_regime(std::string_view value) { return regime_family(value) == "trend"; }
bool is_trend_regime(const Json& value) { return regime_family(value) == "trend"; }
bool is_range_regime(std::string_view value) { return regime_family(value) == "range"; }
bool is_range_regime(const Json& value) { return regime_family(value) == "range"; }
bool is_defensive_regime(std::string_view value) { return regime_family(value) == "defensive"; }
bool is_defensive_regime(const Json& value) { return regime_family(value) == "defensive"; }

std::string normalize_session_bucket(std::string_view value) {
  const std::string s = core::to_upper(core::trim(value));
  if (s.empty()) return std::string(kSessionNormal);
  if (s.find("OVERLAP") != std::string::npos) return std::string(kSessionOverlap);
  if (s == "ASIA" || s.starts_with("ASIA_")) return std::string(kSessionAsia);
  if (s.starts_with("LONDON")) return std::string(kSessionLondon);
  if (s.starts_with("NEW_YORK") || s.starts_with("NY")) return std::string(kSessionNewYork);
  return s;
}

std::string normalize_session_bucket(const Json& value) {
  if (value.is_null()) return std::string(kSessionNormal);
  if (value.is_string()) return normalize_session_bucket(value.get<std::string>());
  return normalize_session_bucket(core::py_str(value));
}

}  // namespace pelmora::market
