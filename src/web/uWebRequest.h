#pragma once
// One HTTP request and its response as plain records, so that the request handler
// is a function of a request and can be tested without sockets. The server fills a
// TWebRequest from the wire and writes a TWebResponse back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::web {

struct TWebRequest {
  std::string Method;    // "GET", "POST", ...
  std::string Path;      // the document as sent, still %-encoded, without the query
  std::string Query;     // the text after "?", as sent; empty without one
  std::string Body;      // the posted body
  bool HasBasicAuth = false;  // Basic credentials came with the request
  std::string Username;  // Basic credentials (empty when none)
  std::string Password;
  std::string Range;     // the Range header as sent (files answer one byte range)
  // TWebContext::ProxyGeneration when the request arrived, set by a server that queues
  // requests before they are handled (unset: when handling starts).
  std::optional<std::uint32_t> ProxyGeneration;
};

struct TWebResponse {
  int Status = 200;
  std::string ContentType;  // empty: no content
  std::string Body;
  std::string Realm;        // set with a 401: the realm to ask credentials for
  std::vector<std::pair<std::string, std::string>> Headers;  // extra headers
};

}  // namespace tarvo::web
