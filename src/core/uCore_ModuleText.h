#pragma once
// Texts stored on the module (names, user name) are windows-1250 bytes; the program
// works with UTF-8. These two convert at that edge.
//
// Thread rules: pure functions; safe from any thread.

#include <string>

namespace tarvo::core {

std::string ModuleTextToUtf8(const std::string& bytes);
// Characters windows-1250 cannot hold become '?'.
std::string Utf8ToModuleText(const std::string& text);

}  // namespace tarvo::core
