// Settings backups: the file, its refusals, the differences and the save documents, and a
// backup of one simulated module restored into another through the command controller.

#include "core/uCore_SettingsBackup.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <functional>
#include <regex>
#include <sstream>

#include "CorePoll.h"
#include "core/uCore_ModulePicture.h"
#include "core/uCore_XMLDataControler.h"
#include "core/uCore_XMLDataConvertor.h"

using namespace tarvo::core;

namespace {

// A picture of a module as the poll thread would take it, without a module.
TModulePicture Picture(int kind = 0, int inputs = 3, int outputs = 2, bool thermometer = true, double version = 3.3) {
  // The parameters are the properties that decide whether a backup fits a module. All other values
  // are fixed, so the tests can compare whole texts.
  TModulePicture p;
  p.Valid = true;
  p.TimeMs = 1777629787000;  // 2026-05-01T10:03:07Z
  p.Info.Valid = true;
  p.Info.Kind = static_cast<std::uint8_t>(kind);
  p.Info.Version = version;
  // The text says 3/2 whatever the counts are. The refusals below name 4/2 for four inputs, so the
  // backup takes its counts from the lists and not from here.
  p.Info.Device = kind == 2 ? "TARVO ETH 3/2" : "TARVO RS 3/2";
  p.Info.Info = "TARVO RS 3/2; v0100.03.30; f97,66";
  p.Info.ProductNumber = 12;
  p.Info.SerialNumber = 345;
  DM_TConfigurationData c;
  c.Valid = true;
  c.Name = "Hall";
  // Items are numbered from 1, as in the files and save documents.
  for (int i = 0; i < inputs; ++i) {
    DM_TInputData in;
    in.Id = static_cast<std::uint8_t>(i + 1);
    in.Name = "In" + std::to_string(i + 1);
    in.Shown = true;
    in.Sampling = 10;
    in.OnPicture = 3;
    in.OffPicture = 4;
    c.Inputs.push_back(in);
  }
  for (int i = 0; i < outputs; ++i) {
    DM_TOutputData o;
    o.Id = static_cast<std::uint8_t>(i + 1);
    o.Name = "Out" + std::to_string(i + 1);
    o.Shown = true;
    o.ThermostatValid = true;
    o.PulseLength = 1;
    o.OnPicture = 3;
    o.OffPicture = 4;
    c.Outputs.push_back(o);
  }
  // Temperatures are in tenths of a degree: -550 is -55.0 and 1250 is 125.0.
  if (thermometer) c.Thermometers.push_back(DM_TThermometerData{1, true, 0, 0, -550, 1250});
  c.Address = 49;
  c.BaudRate = 115200;
  c.TextIdentity = true;
  // Only kind 2 carries network settings. Its backup has box 1 in place of the serial box 16.
  if (kind == 2) {
    c.EthernetValid = true;
    c.Ethernet.IP = {192, 168, 1, 50};
    c.Ethernet.Mask = {255, 255, 255, 0};
    c.Ethernet.LocalPort = 10001;
    c.Ethernet.WebPort = 80;
    c.Ethernet.ModbusPort = 502;
  }
  p.Configuration = std::make_shared<const DM_TConfigurationData>(c);
  return p;
}

TSettingsBackup Take(const TModulePicture& p) {
  TSettingsBackup b;
  TBackupText why;
  // An EXPECT is used because ASSERT works only in functions that return nothing; after a failure
  // the backup is still returned.
  EXPECT_TRUE(TakeSettingsBackup(p, b, why)) << why.English;
  return b;
}

// The picture with its configuration changed.
TModulePicture Changed(TModulePicture p, const std::function<void(DM_TConfigurationData&)>& change) {
  // The configuration is constant and shared between copies of a picture, so the change is made in
  // a copy and the original picture keeps its values.
  DM_TConfigurationData c = *p.Configuration;
  change(c);
  p.Configuration = std::make_shared<const DM_TConfigurationData>(c);
  return p;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  // A text that is not found fails the test. Otherwise a row meant to damage the file would
  // quietly use the good one.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(SettingsBackup, FileHoldsEveryBoxAndReadsBack) {
  const TSettingsBackup taken = Take(Picture(0));
  const std::string file = SettingsBackupText(taken);
  EXPECT_NE(file.find("<tarvofx-settings format=\"1\" saved=\"2026-05-01T10:03:07Z\">"), std::string::npos) << file;
  EXPECT_NE(file.find("id=\"tarvo-0012-0345\" device=\"TARVO RS 3/2\" kind=\"0\" firmware=\"3.30\" inputs=\"3\" "
                      "outputs=\"2\" thermometer=\"1\" sn=\"0012/0345\""),
            std::string::npos)
      << file;
  // The name is made of the module id and the saved time down to the minute, 10:03 in UTC, and not
  // of the time at which the test runs.
  EXPECT_EQ(SettingsBackupFileName(taken), "tarvo-0012-0345-settings-20260501-1003.xml");

  TSettingsBackup read;
  TBackupText why;
  ASSERT_TRUE(ParseSettingsBackup(file, read, why)) << why.English;
  std::vector<int> boxes;
  for (const TBackupBox& b : read.Boxes) boxes.push_back(b.Box);
  // This is the order in the file. A restore plan uses another one, 8, 10, 11, 13, 16.
  EXPECT_EQ(boxes, (std::vector<int>{10, 11, 13, 8, 16}));
  EXPECT_EQ(read.Find(10)->Items.size(), 3u);
  EXPECT_EQ(*read.Find(11)->Find(2)->Find("name"), "Out2");
  // Limits are kept in the file in degrees: -550 tenths are written as "-55", without a needless
  // decimal.
  EXPECT_EQ(*read.Find(13)->Find(1)->Find("tl"), "-55");
  EXPECT_TRUE(BackupDifferences(read, taken).empty());
  EXPECT_EQ(read.Firmware, "3.30");
  // Writing what was read gives the same text again, so nothing is lost or reordered on the way.
  EXPECT_EQ(SettingsBackupText(read), file);

  // An Ethernet module adds its network box; a module without thermometer has no box 13.
  const TSettingsBackup eth = Take(Picture(2, 3, 2, false));
  EXPECT_NE(eth.Find(1), nullptr);
  EXPECT_EQ(*eth.Find(1)->Items[0].Find("ip"), "192.168.1.50");
  EXPECT_EQ(eth.Find(13), nullptr);
  EXPECT_EQ(eth.Find(16), nullptr);
  TSettingsBackup none;
  // A default picture is not valid, which stands for a module whose settings are still unknown.
  TModulePicture unread;
  EXPECT_FALSE(TakeSettingsBackup(unread, none, why));
  EXPECT_NE(why.English.find("not been read"), std::string::npos);
}

TEST(SettingsBackup, RefusalsSayWhy) {
  const TModulePicture module = Picture(0, 3, 2, true);
  const std::string file = SettingsBackupText(Take(module));
  struct TRow {
    const char* Case;
    std::string File;          // the file loaded
    TModulePicture Module;     // the module it is restored into
    const char* Reason;        // a piece of the English reason
  };
  // Most rows damage one place in a good file or change one property of the module, so the
  // expected reason can come from that difference alone.
  const std::vector<TRow> rows = {
      {"another kind", SettingsBackupText(Take(Picture(2, 3, 2, true))), module, "another kind of module (Ethernet)"},
      {"other input count", SettingsBackupText(Take(Picture(0, 4, 2, true))), module, "with 4/2 inputs/outputs"},
      {"other output count", SettingsBackupText(Take(Picture(0, 3, 8, true))), module, "this module has 3/2"},
      {"no thermometer here", file, Picture(0, 3, 2, false), "this module has none"},
      {"newer format", Replace(file, "format=\"1\"", "format=\"2\""), module, "newer Tarvo FX (format 2"},
      {"not XML", file.substr(0, file.size() / 2), module, "not well-formed XML"},
      {"not a backup", "<?xml version=\"1.0\"?><root><set box=\"10\"/></root>", module, "not a Tarvo FX settings backup"},
      {"no module element", Replace(file, "<module ", "<modul "), module, "description"},
      {"impossible mode", Replace(file, "mde=\"0\"", "mde=\"9\""), module, "box 11 (outputs), item 1, field mde"},
      {"name too long", Replace(file, "name=\"In2\"", "name=\"" + std::string(19, 'x') + "\""), module,
       "item 2, field name"},
      {"name the module cannot store", Replace(file, "name=\"In2\"", "name=\"\xE2\x98\x83\""), module, "cannot be stored"},
      {"missing field", Replace(file, " cnt=\"0\"", ""), module, "field cnt is missing"},
      {"missing item", std::regex_replace(file, std::regex("<item id=\"3\"[^>]*/>"), ""), module,
       "must have the items 1 to 3"},
      {"box twice", Replace(file, "<set box=\"16\"", "<set box=\"8\" units=\"C\" lang=\"c\" name=\"x\"/><set box=\"16\""),
       module, "box 8 (general) is there twice"},
      {"serial box in an Ethernet file",
       Replace(SettingsBackupText(Take(Picture(2))), "<set box=\"1\"", "<set box=\"16\" prot=\"1\" spd=\"10\" addr=\"1\"/><set box=\"1\""),
       Picture(2), "does not belong"},
      {"local port 1 resets the network", Replace(SettingsBackupText(Take(Picture(2))), "lport=\"10001\"", "lport=\"1\""),
       Picture(2), "field lport"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Case);
    TSettingsBackup backup;
    TBackupText why;
    TSettingsBackup current = Take(row.Module);
    // A file can be refused by the parser or, when its text is sound, by the plan. A plan that
    // does not fit must hold no boxes, so there is nothing a caller could send by mistake.
    if (ParseSettingsBackup(row.File, backup, why)) {
      TRestorePlan plan = MakeRestorePlan(backup, current, 'c');
      EXPECT_FALSE(plan.Fits);
      EXPECT_TRUE(plan.Boxes.empty());
      why = plan.Refusal;
    }
    EXPECT_NE(why.English.find(row.Reason), std::string::npos) << why.English;
    // The reason has to exist in both languages, and equal texts would mean that one was not
    // translated.
    EXPECT_FALSE(why.Czech.empty());
    EXPECT_NE(why.Czech, why.English);
  }
}

TEST(SettingsBackup, FirmwareDifferenceWarnsAndStillFits) {
  // Sampling, thermostat limit and temperature unit are the three settings here that firmware
  // before 3.30 lacks.
  const TModulePicture modern = Changed(Picture(0, 3, 2, true, 3.3), [](DM_TConfigurationData& c) {
    c.Inputs[0].Sampling = 25;
    c.Outputs[0].Thermostat.Limit1 = 215;
    c.TemperatureUnits = 1;
  });
  const TModulePicture old = Picture(0, 3, 2, true, 3.2);
  TRestorePlan plan = MakeRestorePlan(Take(modern), Take(old), 'c');
  EXPECT_TRUE(plan.Fits);
  ASSERT_EQ(plan.Warnings.size(), 1u);
  EXPECT_NE(plan.Warnings[0].English.find("firmware 3.30; this module has 3.20: what firmware before 3.30 lacks"),
            std::string::npos)
      << plan.Warnings[0].English;
  // What the older firmware cannot hold is no change for it; the other way round it is.
  EXPECT_TRUE(BackupDifferences(Take(modern), Take(old)).empty());
  // Against a module with the same firmware the same three settings count as differences. What
  // counts therefore depends on the firmware of the module that receives them.
  EXPECT_EQ(BackupDifferences(Take(modern), Take(Picture(0, 3, 2, true, 3.3))).size(), 3u);
  // In the other direction the older file can still be restored, but the warning asks for a check
  // of the result.
  plan = MakeRestorePlan(Take(old), Take(modern), 'c');
  ASSERT_EQ(plan.Warnings.size(), 1u);
  EXPECT_NE(plan.Warnings[0].English.find("firmware 3.20; this module has 3.30; check the result"), std::string::npos);
  EXPECT_TRUE(MakeRestorePlan(Take(modern), Take(modern), 'c').Warnings.empty());
}

TEST(SettingsBackup, ChangedItemsMakeOneSaveDocumentPerBox) {
  const TModulePicture module = Picture(0);
  const TSettingsBackup current = Take(module);
  // The changes touch one item in each of boxes 10, 11 and 13 and the name in box 8. Box 16 stays
  // equal, to show what an unchanged box looks like in the plan.
  const TSettingsBackup backup = Take(Changed(module, [](DM_TConfigurationData& c) {
    c.Inputs[2].Name = "Žlutý & <b>";
    c.Inputs[2].CounterBit1 = true;
    c.Outputs[1].Thermostat.Bit7 = true;  // thermostat 4 between 21.5 and -5.0
    c.Outputs[1].Thermostat.Bit6 = true;
    c.Outputs[1].Thermostat.Limit1 = 215;
    c.Outputs[1].Thermostat.Limit2 = -50;
    c.Outputs[1].Thermostat.Value6 = 12;
    c.Thermometers[0].Low = -105;
    c.Name = "Kitchen";
  }));
  const TRestorePlan plan = MakeRestorePlan(backup, current, 'e');
  ASSERT_TRUE(plan.Fits);
  std::vector<int> order;
  for (const TRestoreBox& b : plan.Boxes) order.push_back(b.Box);
  // The box with the connection settings stands last, so the others are already saved if it ends
  // the link.
  EXPECT_EQ(order, (std::vector<int>{8, 10, 11, 13, 16}));

  const TRestoreBox& inputs = plan.Boxes[1];
  ASSERT_EQ(inputs.Changes.size(), 2u);
  EXPECT_EQ(inputs.Changes[0].Item, 3);
  EXPECT_EQ(inputs.Changes[0].Field, "name");
  EXPECT_EQ(inputs.Changes[0].From, "In3");
  EXPECT_EQ(inputs.Changes[0].To, "Žlutý & <b>");
  // The counter bit set above is the second change. It appears in the document as num4="2".
  EXPECT_EQ(inputs.Changes[1].Field, "cnt");
  // A document carries all values of a changed item, also equal ones such as num7="10", but leaves
  // out items 1 and 2, which did not change. The characters & and < are escaped and > may stay as
  // it is.
  EXPECT_EQ(inputs.SaveDocument,
            "<root><set box=\"10\" num1=\"3\" str1=\"Žlutý &amp; &lt;b>\" num5=\"0\" num6=\"0\" num7=\"10\" "
            "num4=\"2\" num2=\"3\" num3=\"4\"/></root>");
  // Thermostat limits are sent in tenths, so 21.5 and -5.0 become 215 and -50.
  EXPECT_EQ(plan.Boxes[2].SaveDocument,
            "<root><set box=\"11\" num1=\"2\" str1=\"Out2\" num4=\"0\" num2=\"3\" num3=\"4\" num6=\"6\" num7=\"12\" "
            "num0=\"215\" num5=\"-50\" num8=\"0\" num9=\"0\"/></root>");
  // Thermometer limits are sent in degrees, unlike those of the thermostat: -105 tenths become
  // "-10.5" and 1250 become "125".
  EXPECT_EQ(plan.Boxes[3].SaveDocument,
            "<root><set box=\"13\" num1=\"1\" num3=\"0\" num4=\"0\" str2=\"-10.5\" str1=\"125\" num2=\"0\"/></root>");
  // The interface language is the program's: box 8 keeps the one given, whatever the file says.
  EXPECT_EQ(plan.Boxes[0].SaveDocument, "<root><set box=\"8\" str3=\"C\" str1=\"Kitchen\" str2=\"e\"/></root>");
  // An unchanged box stays in the plan with an empty document, and whoever applies the plan must
  // skip it.
  EXPECT_TRUE(plan.Boxes[4].Changes.empty());
  EXPECT_TRUE(plan.Boxes[4].SaveDocument.empty());
  for (const TRestoreBox& b : plan.Boxes) EXPECT_FALSE(b.CutsLink) << b.Box;

  // A language that differs alone is no change.
  TModulePicture p = module;
  p.Language = 'e';
  EXPECT_TRUE(BackupDifferences(Take(p), current).empty());
}

TEST(SettingsBackup, BoxesThatCanCutTheLink) {
  const TModulePicture serial = Picture(0);
  TRestorePlan plan = MakeRestorePlan(
      Take(Changed(serial, [](DM_TConfigurationData& c) { c.BaudRate = 9600; })), Take(serial), 'c');
  ASSERT_EQ(plan.Boxes.back().Box, 16);
  // The module will speak at the new speed while the program still uses the old one. The warning
  // names the new speed so that the user can set it.
  EXPECT_TRUE(plan.Boxes.back().CutsLink);
  EXPECT_NE(plan.Boxes.back().LinkWarning.English.find("changes to 9600 Bd"), std::string::npos);
  // A new address alone is followed by the program.
  plan = MakeRestorePlan(Take(Changed(serial, [](DM_TConfigurationData& c) { c.Address = 50; })), Take(serial), 'c');
  EXPECT_FALSE(plan.Boxes.back().CutsLink);
  // The address still has to be sent; it merely carries no warning about the link.
  EXPECT_FALSE(plan.Boxes.back().SaveDocument.empty());

  const TModulePicture eth = Picture(2);
  // One changed network value is enough to mark the box, and the document then carries all the
  // network values, with the new mode as num3="3".
  plan = MakeRestorePlan(Take(Changed(eth, [](DM_TConfigurationData& c) { c.Ethernet.Mode = 3; })), Take(eth), 'c');
  ASSERT_EQ(plan.Boxes.back().Box, 1);
  EXPECT_TRUE(plan.Boxes.back().CutsLink);
  EXPECT_EQ(plan.Boxes.back().SaveDocument,
            "<root><set box=\"1\" ip1=\"192.168.1.50\" ip2=\"255.255.255.0\" ip3=\"0.0.0.0\" ip4=\"0.0.0.0\" "
            "num1=\"80\" num2=\"10001\" ip5=\"0.0.0.0\" num4=\"0\" num3=\"3\" num5=\"502\"/></root>");
  plan = MakeRestorePlan(Take(eth), Take(eth), 'c');
  // The mark depends on a change and not on the box: equal network settings leave the link alone.
  EXPECT_FALSE(plan.Boxes.back().CutsLink);
}

// ---- against the simulator --------------------------------------------------------

struct TModuleRig {
  // Members are built in this order. Poll takes the address of Sim, and Controler takes addresses
  // inside Poll, so the order must not change.
  TCoreSimModule Sim;
  TCorePoll Poll{&Sim};
  TXMLDataControler Controler{&Poll.Data, &Poll.Manager};

  TModuleRig(const TSimModelConfig& config, const std::string& host, bool menu = false) : Sim(config, host, menu) {
    // The simulated menu answers quickly, so short waits keep the network dialogues fast.
    Controler.SetEthernetWaitMs(60);
    // Backup and Settings read the polled data, so the configuration must have arrived before a
    // test uses the rig.
    EXPECT_TRUE(Poll.WaitConfigured());
  }
  bool Save(const std::string& xml) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
    bool ok = Controler.ExecuteXml(doc.document_element());
    // The wait comes after the save, so that a following Backup or Settings finds a configuration
    // that has been read.
    EXPECT_TRUE(Poll.WaitConfigured());
    return ok;
  }
  TSettingsBackup Backup() {
    TSettingsBackup b;
    TBackupText why;
    // The backup is taken from the live data of the poll, the same way as from a picture made by
    // hand.
    EXPECT_TRUE(TakeSettingsBackup(TakePicture(Poll.Data), b, why)) << why.English;
    return b;
  }
  // The settings document without the device's identification (box 12).
  std::string Settings() {
    TXMLDataConvertor convertor(&Poll.Data);
    std::string text;
    EXPECT_TRUE(convertor.GetSettings(text));
    pugi::xml_document doc;
    doc.load_string(text.c_str());
    // The two modules of a test have different serial numbers, so their documents could never be
    // equal with this box left in.
    doc.child("root").remove_child(doc.child("root").find_child_by_attribute("set", "box", "12"));
    std::ostringstream os;
    // Raw output has no indentation or line breaks of its own, so comparing two texts compares
    // only their content.
    doc.save(os, "", pugi::format_raw);
    return os.str();
  }
};

// Applies every box of the plan, as the command line and the page do.
void Restore(TModuleRig& into, const TSettingsBackup& backup) {
  // The plan is made against the target's present settings, so only boxes that differ are sent.
  TRestorePlan plan = MakeRestorePlan(backup, into.Backup(), 'c');
  // A failed ASSERT leaves only this function. The calling test goes on and fails at its own
  // comparisons.
  ASSERT_TRUE(plan.Fits) << plan.Refusal.English;
  for (const TRestoreBox& box : plan.Boxes)
    if (!box.SaveDocument.empty()) {
      EXPECT_TRUE(into.Save(box.SaveDocument)) << box.Box;
    }
}

TSimModelConfig Module(const char* kind, std::uint16_t serial) {
  TSimModelConfig c = HallModel(kind, 4, 4, 30);
  // Only the serial number tells the modules of one test apart, so each backup fits the other
  // module.
  c.SerialNumber = serial;
  return c;
}

TEST(SettingsBackup, RestoredIntoAnotherModuleEveryValueIsEqual) {
  // Both modules run at the same time and therefore need different addresses.
  TModuleRig a(Module("RS", 345), OwnLoopback(21));
  TModuleRig b(Module("RS", 346), OwnLoopback(22));
  // The document changes something in each box a serial module has: 8, 10, 11, 13 and 16. Accented
  // names and a negative limit with a decimal are among the values.
  ASSERT_TRUE(a.Save(
      "<root><set box=\"8\" str1=\"Boiler room\" str3=\"F\"/>"
      "<set box=\"10\" num1=\"2\" str1=\"Dveře\" num2=\"7\" num3=\"8\" num4=\"2\" num5=\"1\" num6=\"1\" num7=\"25\"/>"
      "<set box=\"10\" num1=\"4\" str1=\"Okno\" num4=\"3\" num7=\"25\"/>"
      "<set box=\"11\" num1=\"1\" str1=\"Pump\" num6=\"2\" num7=\"9\"/>"
      "<set box=\"11\" num1=\"3\" str1=\"Heat\" num4=\"1\" num6=\"5\" num7=\"12\" num8=\"1\" num0=\"215\" "
      "num5=\"-50\" num9=\"2\"/>"
      "<set box=\"13\" num4=\"1\" num3=\"3\" num2=\"1\" str2=\"-10.5\" str1=\"30\"/>"
      "<set box=\"16\" num1=\"49\" num2=\"9\" num3=\"2\"/></root>"));
  // Without a difference at the start, equality after the restore would prove nothing.
  ASSERT_NE(a.Settings(), b.Settings());

  // Through the file, as a person would carry it.
  TSettingsBackup backup;
  TBackupText why;
  ASSERT_TRUE(ParseSettingsBackup(SettingsBackupText(a.Backup()), backup, why)) << why.English;
  // The backup keeps the id of the module it came from. The target has serial number 346, so the
  // restore does not ask for the same module.
  EXPECT_EQ(backup.ModuleId, "tarvo-0012-0345");
  Restore(b, backup);
  EXPECT_EQ(b.Settings(), a.Settings());
  EXPECT_TRUE(BackupDifferences(backup, b.Backup()).empty());
  EXPECT_EQ(b.Poll.Data.Language.load(), 'c');  // the program's language stays
  // The snapshot is the simulator's own state, so this shows that the values reached the module
  // and not just the program's copy. They were saved as num2="9" and num3="2".
  TSimModel m = b.Sim.Module.Snapshot();
  EXPECT_EQ(m.BaudIndex, 9);
  EXPECT_EQ(m.Protocol, 2);
  EXPECT_EQ(m.Thermometer.Units, SimUnitFahrenheit);
}

TEST(SettingsBackup, EthernetSettingsTravelToo) {
  // The last argument starts the simulated setup menu as well; the network settings of box 1 are
  // written through it.
  TModuleRig a(Module("ETH", 345), OwnLoopback(23), true);
  TModuleRig b(Module("ETH", 346), OwnLoopback(24), true);
  ASSERT_TRUE(a.Save("<root><set box=\"1\" ip1=\"10.0.0.7\" ip2=\"255.255.0.0\" ip3=\"10.0.0.1\" ip4=\"8.8.8.8\" "
                     "ip5=\"10.0.0.9\" num1=\"8080\" num2=\"4001\" num3=\"3\" num4=\"5000\" num5=\"1502\"/>"
                     "<set box=\"10\" num1=\"1\" str1=\"Gate\"/></root>"));
  // This plan is made only to look at its order and its link mark. Restore makes its own from the
  // same two modules.
  TRestorePlan plan = MakeRestorePlan(a.Backup(), b.Backup(), 'c');
  ASSERT_TRUE(plan.Fits);
  ASSERT_EQ(plan.Boxes.back().Box, 1);
  EXPECT_TRUE(plan.Boxes.back().CutsLink);
  Restore(b, a.Backup());
  EXPECT_EQ(b.Settings(), a.Settings());
  // The port saved as num2="4001" is read from the target's menu itself, which proves that the
  // network box was really written there.
  EXPECT_EQ(b.Sim.Menu->GetSettings().LocalPort, 4001);
}

}  // namespace
