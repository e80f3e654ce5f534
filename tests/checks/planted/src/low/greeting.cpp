// The planted engine's two Chinese forms (the message forms check reads them
// here): the English locale translates one, the other it lacks.
#include <string>

std::string greeting(const std::string& name) { return "你好 " + name; }
std::string farewell(const std::string& name) { return "再见 " + name; }
