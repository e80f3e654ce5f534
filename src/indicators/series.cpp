/*
 * Prints entries and series as text; the series form hands each entry to the entry form, so an
 * empty one reads the same in both.
 */
#include "indicators/series.hpp"

#include <ostream>

namespace pelmora::indicators {

void PrintTo(const SeriesEntry& e, std::ostream* os) {
  if (e) {
    *os << *e;
  } else {
    *os << "(nullopt)";
  }
}

void PrintTo(const Series& s, std::ostream* os) {
  *os << '{';
  for (std::size_t i = 0; i < s.size(); ++i) {
    *os << (i ? ", " : " ");
    PrintTo(s[i], os);
  }
  *os << (s.empty() ? "}" : " }");
}

}  // namespace pelmora::indicators
