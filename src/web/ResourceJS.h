#pragma once
// The five built-in scripts of the web UI (/background.js, /main.js, /mc.js, /mm.js,
// /settings.js), embedded at build time from the Web folder, so that the UI works
// when that folder holds only pages, styles and pictures.
//
// Thread rules: any thread; the texts are constant.

#include <string_view>

namespace tarvo::web {

// The script for one of the five documents (with its leading "/"), else empty.
std::string_view GetBuiltInScript(std::string_view document);
// Whether the document is one of the five.
bool IsBuiltInScript(std::string_view document);

// The five names without ".js", in the export's order.
inline constexpr std::string_view BuiltInScriptNames[] = {"background", "main", "mc", "mm", "settings"};

}  // namespace tarvo::web
