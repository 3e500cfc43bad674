// Looks the built-in scripts up in the table the build generates from Web/.
#include "web/ResourceJS.h"

#include <cstddef>

namespace tarvo::web::generated {
struct TEmbeddedScript {
  const char* Document;
  const char* Data;
  std::size_t Size;
};
extern const TEmbeddedScript EmbeddedScripts[];
extern const std::size_t EmbeddedScriptCount;
}  // namespace tarvo::web::generated

namespace tarvo::web {

std::string_view GetBuiltInScript(std::string_view document) {
  for (std::size_t i = 0; i < generated::EmbeddedScriptCount; ++i) {
    const auto& s = generated::EmbeddedScripts[i];
    if (document == s.Document) return std::string_view(s.Data, s.Size);
  }
  return {};
}

bool IsBuiltInScript(std::string_view document) {
  for (std::size_t i = 0; i < generated::EmbeddedScriptCount; ++i)
    if (document == generated::EmbeddedScripts[i].Document) return true;
  return false;
}

}  // namespace tarvo::web
