// /backup.xml and /restore.xml through the request handler, against a simulated module:
// the download, the plan of a file, and a box of the plan applied through /save.xml.

#include "web/uWebSettingsBackup.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "core/uCore_SettingsBackup.h"
#include "core/uCore_TarvoFX.h"
#include "tests/core/CoreSimModule.h"
#include "tests/support/uTestWait.h"
#include "web/uWebHandler.h"

using namespace tarvo::web;

namespace {

// Fixture with a simulated module, a core connected to it, and the request context in front.
// Requests go straight into HandleWebRequest, so no HTTP server runs. The members are destroyed in
// reverse order: the context that points to the core goes first, and the module the core talks to
// goes last.
class WebSettingsBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    Context.Core = &Core;
    AddSettingsBackupDocuments(Context);
    tarvo::core::TTarvoManager& m = *Core.TarvoManager();
    m.Tarvo->SetTimeout(500);
    m.SetConnectionString(Sim.ConnectionString());
    // The address and the connection are set inside one write section. Its end comes before the
    // assertion, because a failed ASSERT returns from SetUp at once and would leave the section
    // open.
    m.BeginWrite();
    m.Tarvo->SetAddress(0x31);
    const bool connected = m.Connect();
    m.EndWrite();
    ASSERT_TRUE(connected);
  }
  // Connecting does not yet mean that data is there. Tests that need the module's settings wait
  // here for the first valid picture.
  bool Read() {
    return WaitUntil([this] { return Core.Feed().Picture()->Valid; }, 20000);
  }
  TWebResponse Handle(const std::string& method, const std::string& path, const std::string& body = "") {
    TWebRequest r;
    r.Method = method;
    r.Path = path;
    r.Body = body;
    return HandleWebRequest(Context, r);
  }
  // The plan of a file, parsed.
  pugi::xml_node Plan(const std::string& file, pugi::xml_document& doc) {
    TWebResponse r = Handle("POST", "/restore.xml", file);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.ContentType, "text/xml; charset=utf-8");
    // Loading discards what the document held, so nodes from an earlier plan in the same doc are
    // dead after this call. The returned node is a handle into doc, which must outlive it.
    EXPECT_TRUE(doc.load_string(r.Body.c_str())) << r.Body;
    return doc.child("root").child("plan");
  }

  TCoreSimModule Sim{SimModel("RS", 4, 3), OwnLoopback(180)};
  tarvo::core::TTarvoFX Core;
  TWebContext Context;
};

TEST_F(WebSettingsBackup, DownloadPlanAndApply) {
  EXPECT_EQ(Handle("POST", "/backup.xml", "x").Status, 405);
  EXPECT_EQ(Handle("GET", "/restore.xml").Status, 405);
  ASSERT_TRUE(Read());

  TWebResponse file = Handle("GET", "/backup.xml");
  ASSERT_EQ(file.Status, 200);
  EXPECT_EQ(file.ContentType, "application/xml; charset=utf-8");
  // Asserted, not just expected, because the next lines index the first header.
  ASSERT_FALSE(file.Headers.empty());
  EXPECT_EQ(file.Headers[0].first, "Content-Disposition");
  EXPECT_EQ(file.Headers[0].second.rfind("attachment; filename=\"tarvo-0012-0345-settings-", 0), 0u)
      << file.Headers[0].second;
  tarvo::core::TSettingsBackup backup;
  tarvo::core::TBackupText why;
  ASSERT_TRUE(tarvo::core::ParseSettingsBackup(file.Body, backup, why)) << why.English;

  // The module as it is: nothing to do.
  pugi::xml_document doc;
  pugi::xml_node plan = Plan(file.Body, doc);
  EXPECT_STREQ(plan.attribute("fits").value(), "1");
  EXPECT_STREQ(plan.attribute("backup").value(), "tarvo-0012-0345");
  EXPECT_STREQ(plan.attribute("module").value(), "tarvo-0012-0345");
  // Boxes are listed even when nothing differs; only their change and save children are missing.
  EXPECT_EQ(plan.select_nodes("box").size(), 5u);
  EXPECT_TRUE(plan.select_nodes("box/change").empty());
  EXPECT_TRUE(plan.select_nodes("box/save").empty());

  // One name differs: one change, and its box's save document applies it.
  const std::string from = "<item id=\"1\" name=\"\"";
  // The edit works on a copy, so file.Body stays as downloaded for the later cases. If the
  // searched text were missing, replace would throw and fail the test.
  const std::string edited = std::string(file.Body).replace(file.Body.find(from), from.size(), "<item id=\"1\" name=\"Door\"");
  plan = Plan(edited, doc);
  pugi::xml_node change = plan.select_node("box[@id='10']/change").node();
  EXPECT_STREQ(change.attribute("item").value(), "1");
  EXPECT_STREQ(change.attribute("field").value(), "name");
  EXPECT_STREQ(change.attribute("to").value(), "Door");
  EXPECT_STREQ(plan.select_node("box[@id='10']").node().attribute("en").value(), "inputs");
  // The save document is carried as text inside the plan; reading the text undoes the XML
  // escaping, so it can be posted as it stands.
  const std::string save = plan.select_node("box[@id='10']/save").node().text().get();
  EXPECT_EQ(save.rfind("<root><set box=\"10\" num1=\"1\" str1=\"Door\"", 0), 0u) << save;
  TWebResponse saved = Handle("POST", "/save.xml", save);
  EXPECT_NE(saved.Body.find("status=\"1\""), std::string::npos) << saved.Body;
  // The plan is asked for again until the module's picture shows the new name. Each try parses
  // into its own document, leaving doc and plan alone.
  ASSERT_TRUE(WaitUntil([&] {
    pugi::xml_document again;
    return Plan(edited, again).select_nodes("box/change").empty();
  }, 20000));

  // A file that does not fit is refused with the reason in both languages.
  plan = Plan(std::string(file.Body).replace(file.Body.find("inputs=\"4\""), 10, "inputs=\"8\""), doc);
  EXPECT_STREQ(plan.attribute("fits").value(), "0");
  EXPECT_NE(std::string(plan.child("refusal").attribute("en").value()).find("must have the items 1 to 8"), std::string::npos);
  EXPECT_TRUE(plan.select_nodes("box").empty());
  // Even text that is no XML gets status 200, which Plan checks; the refusal is in the plan
  // itself.
  plan = Plan("not a backup", doc);
  EXPECT_STREQ(plan.attribute("fits").value(), "0");
  EXPECT_NE(std::string(plan.child("refusal").attribute("cs").value()).find("poškozený"), std::string::npos);
}

TEST_F(WebSettingsBackup, NothingToDownloadBeforeTheModuleIsRead) {
  // SetUp has connected already, so the unread state is brought about by disconnecting and waiting
  // for the picture to become invalid.
  Core.TarvoManager()->Disconnect();
  WaitUntil([this] { return !Core.Feed().Picture()->Valid; }, 5000);
  TWebResponse r = Handle("GET", "/backup.xml");
  EXPECT_EQ(r.Status, 503);
  EXPECT_NE(r.Body.find("nejsou načtena"), std::string::npos) << r.Body;  // the program's language, Czech
  pugi::xml_document doc;
  EXPECT_STREQ(Plan("<tarvofx-settings/>", doc).attribute("fits").value(), "0");
}

}  // namespace
