#pragma once
// The developer's script export: fetches the five scripts from our own running
// server (so with "External JS" down the web folder's files are taken), removes CR and
// LF, cuts each into 200-character pieces and writes them as string constants into one
// C++ source file.
//
// Thread rules: any thread but the server's own (it waits for the server's answers).

#include <string>
#include <utility>
#include <vector>

namespace tarvo::web {

// The source text for scripts given as (name without ".js", text) pairs.
std::string FormatScriptSource(const std::vector<std::pair<std::string, std::string>>& scripts);

// Fetches http://127.0.0.1:<port>/<name>.js for the five names and writes the source
// to filePath. False with a person-readable reason when a fetch or the write failed;
// the file is then left as it was.
bool ExportScripts(int port, const std::string& filePath, std::string& error);

}  // namespace tarvo::web
