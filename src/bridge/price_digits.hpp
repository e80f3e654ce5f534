#pragma once
// Price precision of a symbol: digit count and point size, asked once per
// symbol from the terminal's programming interface and kept for the process.
// Where the interface is missing, the symbol's category gives them.

#include <string>
#include <string_view>

namespace pelmora::bridge {

struct SymbolPrecision {
  int digits = 2;
  double point = 0.01;
};

// Digits and point of a symbol (empty means XAUUSD). First use per symbol
// asks the terminal (`initialize`, `symbol_info`, `shutdown`); a terminal
// that is down or does not know the symbol leaves 2 digits and 0.01; a
// missing or failing interface gives the category defaults (metal and
// crypto 2/0.01, forex 5/0.00001, index 1/0.1, others 2/0.01).
SymbolPrecision detect_symbol_digits(std::string_view symbol = "XAUUSD");
int get_symbol_digits(std::string_view symbol = "XAUUSD");
double get_point(std::string_view symbol = "XAUUSD");

// Rounded to the symbol's digits (exact halves to even).
double round_price(double price, std::string_view symbol = "XAUUSD");
// Fixed-point text with exactly the symbol's digits.
std::string format_price(double price, std::string_view symbol = "XAUUSD");

// Forgets every detected symbol (tests).
void reset_precision_cache();

}  // namespace pelmora::bridge
