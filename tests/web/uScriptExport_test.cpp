// The script export: the source text's shape, and a whole export from our own running
// server into a file the compiler accepts.
#include "web/uScriptExport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/uCore_TarvoFX.h"
#include "uWebTestFolder.h"
#include "web/uWebServer.h"

using namespace tarvo::web;

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ScriptExport, SourceTextPiecesAndEscapes) {
  std::string long450(450, 'a');
  std::string source = FormatScriptSource({{"main", long450}, {"mc", "x=\"\\?\x01\xC3\xA9"}, {"mm", ""}});
  EXPECT_NE(source.find("const char main_js[] =\n    \"" + std::string(200, 'a') + "\"\n    \"" +
                        std::string(200, 'a') + "\"\n    \"" + std::string(50, 'a') + "\";\n"),
            std::string::npos)
      << source;
  EXPECT_NE(source.find("const char mc_js[] =\n    \"x=\\\"\\\\\\?\\001\\303\\251\";"), std::string::npos) << source;
  EXPECT_NE(source.find("const char mm_js[] =\n    \"\";"), std::string::npos);
}

TEST(ScriptExport, FromOurOwnServerWithExternalScripts) {
  TTempWebFolder web;
  const char* names[] = {"background", "main", "mc", "mm", "settings"};
  for (const char* n : names) web.Write(std::string(n) + ".js", std::string("var ") + n + " = 1;\r\n// \"end\"\n");
  tarvo::core::TTarvoFX core;
  TWebContext context;
  context.Core = &core;
  context.WebFolder = web.Root;
  context.ExternalJS = true;  // the folder's scripts, as a developer edits them
  TWebServer server(context);
  server.SetDefaultPort(0);
  ASSERT_TRUE(server.SetActive(true)) << server.LastError();
  std::string file = web.Path + "/ResourceJSExport.cpp";
  std::string error;
  ASSERT_TRUE(ExportScripts(server.FirstBindingPort(), file, error)) << error;
  std::string source = ReadAll(file);
  for (const char* n : names) {
    SCOPED_TRACE(n);
    EXPECT_NE(source.find(std::string("const char ") + n + "_js[] =\n    \"var " + n +
                          " = 1;// \\\"end\\\"\";"),
              std::string::npos)
        << source;
  }
  EXPECT_EQ(std::system(("c++ -fsyntax-only -Wall -Werror -x c++ " + file + " 2>&1").c_str()), 0);

  // A missing script fails the export and leaves the file as it was.
  std::filesystem::remove(web.Root + "/mm.js");
  EXPECT_FALSE(ExportScripts(server.FirstBindingPort(), file, error));
  EXPECT_NE(error.find("/mm.js"), std::string::npos) << error;
  EXPECT_EQ(ReadAll(file), source);
}

// With credentials on its binding the server keeps a plain loopback one of its own for
// the program's tools; the export goes there and needs no password.
TEST(ScriptExport, OverTheServersOwnLoopbackBindingWhenItAsksForCredentials) {
  TTempWebFolder web;
  tarvo::core::TTarvoFX core;
  TWebContext context;
  context.Core = &core;
  context.WebFolder = web.Root;
  TWebServerOptions options;
  options.Credentials = {"admin", "", "pw"};
  options.OwnLoopbackBinding = true;
  TWebServer server(context, options);
  server.SetDefaultPort(0);
  ASSERT_TRUE(server.SetActive(true)) << server.LastError();
  ASSERT_NE(server.LocalPort(), server.FirstBindingPort());
  const std::string file = web.Path + "/ResourceJSExport.cpp";
  std::string error;
  EXPECT_FALSE(ExportScripts(server.FirstBindingPort(), file, error));
  EXPECT_NE(error.find("status 401"), std::string::npos) << error;
  ASSERT_TRUE(ExportScripts(server.LocalPort(), file, error)) << error;
  EXPECT_NE(ReadAll(file).find("const char main_js[] ="), std::string::npos);
}

}  // namespace
