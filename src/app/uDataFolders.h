#pragma once
// Where the program's data (the Web folder) is found: the working directory first,
// then beside the executable, then the installed data folder (share/tarvofx), then the
// source tree for development runs.
// Thread rules: pure; any thread.

#include <string>

namespace tarvo::app {

// The absolute path of the first "Web" folder holding index.html; empty when none.
std::string FindWebFolder();

}  // namespace tarvo::app
