#pragma once
// Content types of served files by their extension, with the three fixed overrides
// of the web UI: ".js" application/x-javascript, ".xsl" and ".xslt" text/xml.
//
// Thread rules: pure function, any thread.

#include <string>
#include <string_view>

namespace tarvo::web {

// The content type for a file or document name ("/img/a.PNG" -> "image/png");
// "application/octet-stream" for an unknown extension, "text/html" for a folder ("/").
std::string ContentTypeFor(std::string_view name);

}  // namespace tarvo::web
