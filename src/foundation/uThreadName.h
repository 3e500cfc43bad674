#pragma once
// Names the calling thread for debuggers and ps/top (cut to the 15 characters Linux keeps).
//
// Usage:  SetCurrentThreadName("CI Data Receive Thread");   // the system keeps "CI Data Receive"
//         CurrentThreadName();
//
// Thread rules: each call acts on the calling thread only.

#include <string>
#include <string_view>

void SetCurrentThreadName(std::string_view name);
std::string CurrentThreadName();
