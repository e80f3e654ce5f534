// A number read from text outside the text module: the number-reader check must fail.
#include <string>
double planted_reader(const std::string& s) { return std::stod(s); }
