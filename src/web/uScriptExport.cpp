// Writes the served scripts back as a C++ source of string constants, for
// developers who ship scripts inside the program instead of the Web folder.
#include "web/uScriptExport.h"

#include <cstdio>
#include <fstream>
#include <string_view>

#include "web/ResourceJS.h"
#include "web/uHTTP.h"

namespace tarvo::web {

namespace {

constexpr std::size_t kPiece = 200;

// One C string literal; octal escapes (always three digits) for what a literal
// cannot hold as it stands.
std::string Literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '?') {
      out += "\\?";  // no trigraphs
    } else if (c < 0x20 || c >= 0x7f) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string WithoutLineBreaks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

}  // namespace

std::string FormatScriptSource(const std::vector<std::pair<std::string, std::string>>& scripts) {
  std::string out =
      "// The web UI's built-in scripts as exported from the running server.\n"
      "// Each constant is one script with CR and LF removed, in 200-character pieces.\n\n";
  for (const auto& [name, text] : scripts) {
    out += "extern const char " + name + "_js[];\n";
    out += "const char " + name + "_js[] =";
    if (text.empty()) out += "\n    \"\"";
    for (std::size_t at = 0; at < text.size(); at += kPiece)
      out += "\n    " + Literal(std::string_view(text).substr(at, kPiece));
    out += ";\n\n";
  }
  return out;
}

bool ExportScripts(int port, const std::string& filePath, std::string& error) {
  error.clear();
  std::vector<std::pair<std::string, std::string>> scripts;
  THTTP http;
  http.SetTimeoutConnection(5000);
  http.SetTimeoutSend(5000);
  http.SetTimeoutReceive(5000);
  for (std::string_view name : BuiltInScriptNames) {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + std::string(name) + ".js";
    std::string reply;
    http.SetURL(url);
    if (!http.Get(reply)) {
      error = "Could not fetch " + url + " (status " + std::to_string(http.LastStatusCode()) +
              "): is the web server running and does the script exist?";
      return false;
    }
    scripts.emplace_back(std::string(name), WithoutLineBreaks(reply));
  }
  // Written beside the target and renamed, so a failed write leaves the old file whole.
  std::string temporary = filePath + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << FormatScriptSource(scripts);
    out.flush();
    if (!out) {
      std::remove(temporary.c_str());
      error = "Could not write " + temporary + ": check that the folder exists and is writable.";
      return false;
    }
  }
  if (std::rename(temporary.c_str(), filePath.c_str()) != 0) {
    std::remove(temporary.c_str());
    error = "Could not replace " + filePath + ": check that the folder is writable.";
    return false;
  }
  return true;
}

}  // namespace tarvo::web
