// Pages show these texts translated: each Chinese text here is a form under msg of the locales.
// The planted engine's Chinese forms (the message forms check reads them
// here): the English locale translates one, the other it lacks, and the
// welcome is no form at all.
#include <string>

std::string greeting(const std::string& name) { return "你好 " + name; }
std::string farewell(const std::string& name) { return "再见 " + name; }
std::string welcome() { return "欢迎光临"; }
