#pragma once
// The chart library the History tab draws with: Debian's dygraphs (libjs-dygraphs),
// served from its package folder under a path of ours, /javascript/dygraphs/, as
// Debian's JavaScript policy expects (never a copy of ours). Only the fixed file
// names below are served; nothing of the request's path reaches the file system.
//
// Thread rules: the providers read the files on any server thread; no state.

#include <map>
#include <string>

#include "web/uWebContext.h"

namespace tarvo::history {

inline constexpr const char* DygraphsFolder = "/usr/share/javascript/dygraphs";

// /javascript/dygraphs/dygraph.min.js and .css with their source maps, from folder.
void RegisterChartLibrary(std::map<std::string, tarvo::web::TWebContext::TDocumentProvider>& documents,
                          const std::string& folder = DygraphsFolder);

}  // namespace tarvo::history
