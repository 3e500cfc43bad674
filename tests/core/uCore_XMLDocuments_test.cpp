// The rendered documents of a hand-filled data manager's pictures: the same bytes the
// convertor builds, the language and the health at once, and nothing while the
// configuration has been given up.

#include "core/uCore_XMLDocuments.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/uCore_DataManager.h"
#include "core/uCore_XMLDataConvertor.h"

using namespace tarvo::core;

namespace {

// A USB module with firmware 3.30, two inputs (one hidden) and one output.
void Fill(TDataManager& dm) {
  TWriteGuard<TDataManager> g(dm);
  dm.Info.Valid = true;
  dm.Info.Version = 3.3;
  dm.Info.Kind = 1;
  dm.Info.Device = "TARVO USB 2/1";
  dm.Info.Info = "TARVO USB 2/1; v0100.03.30";
  DM_TConfigurationData& c = dm.Configuration;
  c.Valid = true;
  c.Name = "Hall \"A\"";
  c.Inputs = {{1, "Door", true, true, 10, true, false, 3, 4}, {2, "Hidden", false, false, 10, false, false, 3, 4}};
  c.Outputs.resize(1);
  c.Outputs[0].Id = 1;
  c.Outputs[0].Name = "Light";
  c.Outputs[0].Shown = true;
  dm.Fresh->SetSize(2, 1, 60);
  dm.Fresh->SetInputs({true, false}, true);
  dm.Fresh->SetOutputs({true}, true);
  dm.Fresh->SetCounters({7, 8}, true);
}

std::shared_ptr<const TModulePicture> Picture(TDataManager& dm) {
  return std::make_shared<const TModulePicture>(TakePicture(dm));
}

class TFakeHealth : public IHeartbeatHealth {
 public:
  std::uint64_t HealthMark() const override { return Mark; }
  std::string HealthAttributes() const override { return Mark % 2 ? " link=\"no-answer\"" : ""; }
  std::atomic<std::uint64_t> Mark{0};
};

TEST(XMLDocuments, SameBytesAsTheConvertorAndTheLanguageAtOnce) {
  TDataManager dm;
  TXMLDocumentStore store(dm);
  EXPECT_FALSE(store.Current()->Status.Ok);  // nothing published yet
  Fill(dm);
  dm.Language = 'e';
  store.Publish(Picture(dm));
  TXMLDataConvertor conv(&dm);
  std::string heartbeat, status, settings;
  ASSERT_TRUE(conv.GetHeartbeat(heartbeat) && conv.GetStatus(status) && conv.GetSettings(settings));
  auto set = store.Current();
  EXPECT_EQ(set->Heartbeat.Text, heartbeat);
  EXPECT_EQ(set->Status.Text, status);
  EXPECT_EQ(set->Settings.Text, settings);
  EXPECT_EQ(set->Status.Log, XmlLogText(status));
  EXPECT_EQ(store.Current(), set) << "the same set is shared while nothing changed";

  // The window's language flag: heartbeat and settings follow before any new picture.
  dm.Language = 'c';
  auto czech = store.Current();
  ASSERT_TRUE(conv.GetHeartbeat(heartbeat) && conv.GetSettings(settings));
  EXPECT_EQ(czech->Heartbeat.Text, heartbeat);
  EXPECT_NE(czech->Heartbeat.Text.find("lang=\"c\""), std::string::npos);
  EXPECT_EQ(czech->Settings.Text, settings);
  EXPECT_EQ(czech->Status.Text, status);
  EXPECT_EQ(store.Current(), czech) << "rendered once, then shared";
}

// While a configuration is read again the settings are not shown, and the values are
// the last ones, none of them current; without an identified module nothing is shown.
TEST(XMLDocuments, WhileTheConfigurationIsReadAgainNothingIsShownAsCurrent) {
  TDataManager dm;
  TXMLDocumentStore store(dm);
  Fill(dm);
  store.Publish(Picture(dm));
  const std::string heartbeat = store.Current()->Heartbeat.Text;
  ASSERT_TRUE(store.Current()->Settings.Ok);
  auto rereading = [&](const char* when) {
    SCOPED_TRACE(when);
    auto set = store.Current();
    EXPECT_FALSE(set->Settings.Ok);
    EXPECT_EQ(set->Heartbeat.Text, heartbeat);
    ASSERT_TRUE(set->Status.Ok);
    EXPECT_EQ(set->Status.Text.find("sts=\"0\""), std::string::npos) << set->Status.Text;
    EXPECT_NE(set->Status.Text.find("<din id=\"1\" name=\"Door\" sts=\"1\" val=\"1\""), std::string::npos)
        << "the last value stays, not current: " << set->Status.Text;
  };
  {
    // A settings save starts: the configuration will be read again.
    TWriteGuard<TDataManager> g(dm);
    dm.ValidityLost();
    dm.Configuration.Valid = false;
  }
  rereading("given up");
  store.Publish(Picture(dm));  // taken while it is being read
  rereading("being read");
  {
    TWriteGuard<TDataManager> g(dm);
    dm.Configuration.Valid = true;
    dm.Configuration.Name = "Kitchen";
  }
  store.Publish(Picture(dm));
  auto set = store.Current();
  ASSERT_TRUE(set->Settings.Ok && set->Heartbeat.Ok && set->Status.Ok);
  EXPECT_NE(set->Settings.Text.find("name=\"Kitchen\""), std::string::npos);
  EXPECT_NE(set->Status.Text.find("sts=\"0\""), std::string::npos);
  // The link goes: nothing at all, and nothing of this module after the next identification.
  dm.Invalidate();
  store.Publish(Picture(dm));
  for (TXMLDocumentKind kind : {TXMLDocumentKind::Heartbeat, TXMLDocumentKind::Status, TXMLDocumentKind::Settings})
    EXPECT_FALSE(store.Current()->Get(kind).Ok);
  {
    TWriteGuard<TDataManager> g(dm);
    dm.Info.Valid = true;
  }
  store.Publish(Picture(dm));
  EXPECT_FALSE(store.Current()->Status.Ok);
}

TEST(XMLDocuments, TheHeartbeatCarriesTheHealthAtOnce) {
  TDataManager dm;
  TXMLDocumentStore store(dm);
  TFakeHealth health;
  store.SetHealth(&health);
  Fill(dm);
  store.Publish(Picture(dm));
  const std::string plain = store.Current()->Heartbeat.Text;
  EXPECT_EQ(plain.find("link="), std::string::npos);
  health.Mark = 1;
  const std::string marked = store.Current()->Heartbeat.Text;
  EXPECT_NE(marked.find(" old=\"0\" link=\"no-answer\"/></root>"), std::string::npos) << marked;
  health.Mark = 2;
  EXPECT_EQ(store.Current()->Heartbeat.Text, plain);
}

}  // namespace
