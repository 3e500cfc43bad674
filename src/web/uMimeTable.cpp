// The table covers what a web UI folder holds; anything else is sent as bytes.
#include "web/uMimeTable.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace tarvo::web {

namespace {

// Finds the content type of a name by looking up the lower-cased text after its last dot in a
// fixed table. ContentTypeFor walks kTable from the top and stops at the first match, so keys must
// be lower case and written without the dot. A name that matches no row falls through to
// application/octet-stream.
constexpr std::pair<std::string_view, std::string_view> kTable[] = {
    {"htm", "text/html"},        {"html", "text/html"},       {"css", "text/css"},
    {"txt", "text/plain"},       {"xml", "text/xml"},         {"csv", "text/csv"},
    {"json", "application/json"}, {"pdf", "application/pdf"}, {"zip", "application/zip"},
    {"png", "image/png"},        {"gif", "image/gif"},        {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},      {"bmp", "image/bmp"},        {"ico", "image/x-icon"},
    {"svg", "image/svg+xml"},    {"webp", "image/webp"},      {"woff", "font/woff"},
    {"woff2", "font/woff2"},     {"ttf", "font/ttf"},         {"otf", "font/otf"},
    {"wav", "audio/wav"},        {"mp3", "audio/mpeg"},       {"mp4", "video/mp4"},
    {"map", "application/json"}, {"wasm", "application/wasm"}, {"mjs", "text/javascript"},
    // The three overrides the pages rely on.
    {"js", "application/x-javascript"}, {"xsl", "text/xml"}, {"xslt", "text/xml"},
};

}  // namespace

std::string ContentTypeFor(std::string_view name) {
  if (name.empty() || name.back() == '/') return "text/html";
  // The folder part is cut off first so that a dot in it does not count: "/v1.2/readme" has no
  // extension.
  std::size_t slash = name.find_last_of('/');
  std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = file.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(file.substr(dot + 1));
  // tolower needs a value in the unsigned char range; a plain char can be negative for bytes above
  // 127.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : kTable)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

}  // namespace tarvo::web
