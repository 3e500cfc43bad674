/*
 * Adds one document provider per fixed chart library file; each request reads its file from the
 * folder anew, so a package installed later is served without a restart.
 */
#include "history/uChartLibrary.h"

#include <fstream>
#include <iterator>

#include "web/uMimeTable.h"

namespace tarvo::history {

void RegisterChartLibrary(std::map<std::string, tarvo::web::TWebContext::TDocumentProvider>& documents,
                          const std::string& folder) {
  for (const char* name : {"dygraph.min.js", "dygraph.min.js.map", "dygraph.min.css", "dygraph.min.css.map"}) {
    const std::string file = folder + "/" + name;
    // The path is captured by value, as the provider runs long after this loop has ended.
    documents[std::string("/javascript/dygraphs/") + name] = [file](const tarvo::web::TWebRequest&) {
      tarvo::web::TWebResponse r;
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        r.Status = 404;
        r.ContentType = "text/plain; charset=utf-8";
        r.Body = "the chart library is missing: install the package libjs-dygraphs\n";
        return r;
      }
      r.Body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      r.ContentType = tarvo::web::ContentTypeFor(file);
      // Browsers may keep the file for 86400 s, one day; the 404 above sets no such header.
      r.Headers.emplace_back("Cache-Control", "max-age=86400");
      return r;
    };
  }
}

}  // namespace tarvo::history
