#pragma once
// The active trading symbol, as the position book detects it.
//
// The position book lives in a higher area; it installs its detector here at
// start-up. Until one is installed the fallback below answers.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace pelmora::core {

// Returns the symbol, trimmed and upper-cased, or empty when it has none.
using ActiveSymbolDetector = std::function<std::string()>;

// Installs a detector (nullptr restores the fallback).
void set_active_symbol_detector(ActiveSymbolDetector detector);

// The active symbol, never empty: the installed detector's answer, else the
// fallback's.
std::string detect_active_symbol();

// The fallback: `symbol` (else `marketSymbol`) of the advisor's status file,
// then the `symbol` of the first top-level object of
// `config/active_instances.json` that has one, else "XAUUSD". The answer is
// kept for 30 s.
std::string fallback_active_symbol();
// Forgets the kept answer (tests change the files).
void reset_active_symbol_cache();

// Where the fallback looks for the advisor's status file, first usable wins:
// the bridge folder `<MT5 common files>/pelmora/bridge`, its `from_ea`, and
// `<data>/bridge` of the application folder.
std::vector<std::filesystem::path> status_file_candidates();

}  // namespace pelmora::core
