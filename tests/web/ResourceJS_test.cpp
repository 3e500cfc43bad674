// The built-in scripts come from the Web folder as it stood at build time.
#include "web/ResourceJS.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

// Binary mode keeps the line endings as they are in the file, which a byte for byte comparison
// needs. A file that cannot be opened gives an empty string, so callers must check for that.
std::string ReadWebFile(const std::string& name) {
  std::ifstream in(std::string(TARVO_WEB_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ResourceJS, TheFiveScriptsAreTheWebFoldersFilesByteForByte) {
  for (std::string_view name : tarvo::web::BuiltInScriptNames) {
    std::string file = std::string(name) + ".js";
    SCOPED_TRACE(file);
    std::string expected = ReadWebFile(file);
    // Without this stop, a missing Web file would be compared as empty text.
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(tarvo::web::IsBuiltInScript("/" + file));
    EXPECT_EQ(tarvo::web::GetBuiltInScript("/" + file), expected);
  }
}

// The lookup is exact: the leading slash is required, case counts and a trailing slash spoils the
// match.
TEST(ResourceJS, OtherNamesHaveNoBuiltInText) {
  for (const char* doc : {"/other.js", "main.js", "/main.js/", "/MAIN.JS", "/index.html", "", "/"}) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(tarvo::web::IsBuiltInScript(doc));
    EXPECT_TRUE(tarvo::web::GetBuiltInScript(doc).empty());
  }
}

}  // namespace
