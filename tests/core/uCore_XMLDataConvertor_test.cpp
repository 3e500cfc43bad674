// The heartbeat, status and settings documents built from a hand-filled data manager.

#include "core/uCore_XMLDataConvertor.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "core/uCore_DataManager.h"

using namespace tarvo::core;

namespace {

// Checks the heartbeat, status and settings texts of the convertor without a module or a thread.
// FillDevice puts a fixed identification and configuration into a data manager, Live adds
// successful live reads, and a test then changes single fields and asks for the text again. Some
// texts are compared exactly, others are parsed and checked by attribute. Changes to
// identification and configuration are made under a write guard whose scope ends before the
// convertor is called.
const std::string Decl = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

// Parses the text as UTF-8 (what the documents carry) and fails the test when it is
// not well-formed.
pugi::xml_document Parse(const std::string& text) {
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_string(text.c_str(), pugi::parse_default | pugi::parse_declaration);
  EXPECT_TRUE(r) << r.description() << "\n" << text;
  // The encoding is given outright because the declaration names ISO-8859-1; with automatic
  // detection pugixml could follow it and turn each two-byte letter into two wrong characters.
  pugi::xml_document utf8;
  utf8.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  // Nodes and attribute texts belong to the returned document. Chained on a temporary they last
  // only to the end of the statement, so tests that keep a node for longer store the document in a
  // variable first.
  return utf8;
}

// A serial-line module with firmware 3.30: two inputs, one output, a thermometer.
void FillDevice(TDataManager& dm) {
  TWriteGuard<TDataManager> g(dm);
  dm.Info = {};
  dm.Info.Valid = true;
  dm.Info.Version = 3 + 30 / 100.0;
  dm.Info.Kind = 0;
  dm.Info.Device = "TARVO RS 2/1";
  dm.Info.Info = "TARVO RS 2/1; v0100.03.30; f97,66";
  dm.Info.ProductNumber = 12;
  dm.Info.SerialNumber = 345;
  DM_TConfigurationData& c = dm.Configuration;
  c = {};
  c.Valid = true;
  c.Name = "Hall";
  c.Inputs.resize(2);
  // The positional values end with the two counter mode bits and the on and off pictures. The bits
  // true, false make mode 2 for this input, and false, true make mode 1 for the next.
  c.Inputs[0] = {1, "Door", true, true, 10, true, false, 3, 4};
  c.Inputs[1] = {2, "Window", true, false, 10, false, true, 5, 6};
  c.Outputs.resize(1);
  c.Outputs[0].Id = 1;
  c.Outputs[0].Name = "Light";
  c.Outputs[0].Shown = true;
  c.Outputs[0].PulseMode = true;
  c.Outputs[0].PulseBit0Inverted = true;
  c.Outputs[0].PulseLength = 7;
  c.Outputs[0].OnPicture = 8;
  c.Outputs[0].OffPicture = 9;
  c.Outputs[0].Thermostat.Limit1 = 215;
  c.Outputs[0].Thermostat.Limit2 = -50;
  // The last two values are the low and high limits in tenths: -553 appears as -55.3 and 1250 as
  // 125.
  c.Thermometers.push_back({1, true, 0, 1, -553, 1250});
  c.TemperatureUnits = 0;
  c.Address = 49;
  c.BaudRate = 115200;
  c.TextIdentity = true;
  // Only the sizes are set, for two inputs, one output and 60 counters. No read is recorded, so
  // the live values count as stale until Live runs.
  dm.Fresh->SetSize(2, 1, 60);
}

void Live(TDataManager& dm, TTarvoIOArray in, TTarvoIOArray out, TTarvoCounterArray cnt, double temp) {
  TWriteGuard<TDataManager> g(dm);
  // The true flag records a successful read, which takes the group's failure count back to zero;
  // the staleness test passes false to raise it.
  dm.Fresh->SetInputs(in, true);
  dm.Fresh->SetOutputs(out, true);
  dm.Fresh->SetCounters(cnt, true);
  dm.Fresh->SetTemperature(true, temp);
}

TEST(XMLDataConvertor, RefusesNullManager) {
  try {
    TXMLDataConvertor c(nullptr);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "TXMLDataConvertor.Create");
  }
}

TEST(XMLDataConvertor, HeartbeatIsExact) {
  TDataManager dm;
  TXMLDataConvertor conv(&dm);
  // Starts with a text so that the check below proves a failed call empties it and does not leave
  // the old content.
  std::string t = "x";
  EXPECT_FALSE(conv.GetHeartbeat(t));
  EXPECT_EQ(t, "");
  FillDevice(dm);
  dm.Language = 'e';
  ASSERT_TRUE(conv.GetHeartbeat(t));
  EXPECT_EQ(t, Decl +
                   "<root><heartbeat lang=\"e\" panels=\"10,11,13,8,12,16\" mobile=\"1\" mode=\"4\" "
                   "device=\"TARVO RS 2/1\" unit=\"C\" ver=\"33\" location=\"Hall\" level=\"2\" old=\"0\"/></root>");
  // The exact comparison alone would also accept a badly formed expected text, so the result is
  // parsed as well.
  Parse(t);
  // The panels depend on the kind: 1 has no box 16, 2 puts box 1 in front, and the unknown 7 gets
  // an empty list. The version is cut to tenths, so 3.29 gives 32 and 3.07 gives 30, and these two
  // count as old while 3.3 and 4.0 do not. Unit code 5 falls back to C.
  struct Case {
    std::uint8_t kind;
    double version;
    std::uint8_t units;
    const char* panels;
    const char* ver;
    const char* old;
    const char* unit;
  } cases[] = {{1, 3.29, 1, "10,11,13,8,12", "32", "1", "F"},
               {2, 3.07, 2, "1,10,11,13,8,12", "30", "1", "K"},
               {7, 4.0, 5, "", "40", "0", "C"}};
  for (const Case& c : cases) {
    {
      TWriteGuard<TDataManager> g(dm);
      dm.Info.Kind = c.kind;
      dm.Info.Version = c.version;
      dm.Configuration.TemperatureUnits = c.units;
    }
    ASSERT_TRUE(conv.GetHeartbeat(t));
    pugi::xml_document doc1 = Parse(t);
    pugi::xml_node hb = doc1.child("root").child("heartbeat");
    EXPECT_STREQ(hb.attribute("panels").value(), c.panels);
    EXPECT_STREQ(hb.attribute("ver").value(), c.ver);
    EXPECT_STREQ(hb.attribute("old").value(), c.old);
    EXPECT_STREQ(hb.attribute("unit").value(), c.unit);
  }
}

TEST(XMLDataConvertor, StatusIsExactAndStaleRightAfterConfiguration) {
  TDataManager dm;
  TXMLDataConvertor conv(&dm);
  std::string t;
  EXPECT_FALSE(conv.GetStatus(t));
  // Without a configuration the status is still a complete document with an empty root, whereas
  // the heartbeat leaves an empty text.
  EXPECT_EQ(t, Decl + "<root></root>");
  FillDevice(dm);
  // With no reads, val is 0 and each item shows its off picture: 4, 6 and 9. The last number in
  // pars is the pulse length, 7, because the output is in pulse mode.
  ASSERT_TRUE(conv.GetStatus(t));
  // Nothing read yet: every group is stale.
  EXPECT_EQ(t, Decl +
                   "<root>"
                   "<din id=\"1\" name=\"Door\" sts=\"1\" val=\"0\" pic=\"4\" cmo=\"2\" cnt=\"0\" />"
                   "<din id=\"2\" name=\"Window\" sts=\"1\" val=\"0\" pic=\"6\" cmo=\"1\" cnt=\"0\" />"
                   "<dout id=\"1\" name=\"Light\" sts=\"1\" val=\"0\" pic=\"9\" mde=\"1\" pars=\"0;0;215;-50;7\" />"
                   "<temp id=\"1\" sts=\"1\" val=\"0.0\" tenb=\"1\" th=\"125.0\" tl=\"-55.3\" />"
                   "<status units=\"C\" location=\"Hall\" />"
                   "</root>");
  // The values are chosen for formatting: 21.46 has to round to 21.5, and the largest unsigned
  // 32-bit counter has to come out as -1. The first input and the output are on, so their pictures
  // change to 3 and 8.
  Live(dm, {true, false}, {true}, {17, 4294967295u}, 21.46);
  ASSERT_TRUE(conv.GetStatus(t));
  pugi::xml_document doc2 = Parse(t);
  pugi::xml_node root = doc2.child("root");
  pugi::xml_node din = root.child("din");
  EXPECT_STREQ(din.attribute("sts").value(), "0");
  EXPECT_STREQ(din.attribute("val").value(), "1");
  EXPECT_STREQ(din.attribute("pic").value(), "3");
  EXPECT_STREQ(din.attribute("cnt").value(), "17");
  EXPECT_STREQ(din.next_sibling("din").attribute("cnt").value(), "-1");  // signed 32-bit view
  EXPECT_STREQ(root.child("dout").attribute("pic").value(), "8");
  EXPECT_STREQ(root.child("temp").attribute("val").value(), "21.5");
  EXPECT_STREQ(root.child("temp").attribute("sts").value(), "0");
}

TEST(XMLDataConvertor, StatusStalenessCountsFailedReads) {
  TDataManager dm;
  TXMLDataConvertor conv(&dm);
  FillDevice(dm);
  Live(dm, {true, true}, {false}, {1, 2}, 20.0);
  // Builds a new status each time and returns a copy of the attribute, since the parsed document
  // is gone when the statement ends.
  auto sts = [&](const char* element) {
    std::string t;
    conv.GetStatus(t);
    return std::string(Parse(t).child("root").child(element).attribute("sts").value());
  };
  // The temperature becomes stale at its second failure in a row, the inputs at their third. Both
  // stand at two failures when they are first compared, so the same count gives 1 for temp and 0
  // for din.
  dm.Fresh->SetTemperature(false, 0);
  EXPECT_EQ(sts("temp"), "0");  // one failure keeps it current
  dm.Fresh->SetTemperature(false, 0);
  dm.Fresh->SetInputs({}, false);
  dm.Fresh->SetInputs({}, false);
  EXPECT_EQ(sts("temp"), "1");  // second failure of the temperature
  EXPECT_EQ(sts("din"), "0");   // inputs stale only from the third failure
  dm.Fresh->SetInputs({}, false);
  EXPECT_EQ(sts("din"), "1");
  // One good read is enough to make the temperature current again.
  dm.Fresh->SetTemperature(true, 1);
  EXPECT_EQ(sts("temp"), "0");
}

TEST(XMLDataConvertor, StatusHiddenItemsManyInputsAndOutputModes) {
  TDataManager dm;
  TXMLDataConvertor conv(&dm);
  FillDevice(dm);
  {
    TWriteGuard<TDataManager> g(dm);
    DM_TConfigurationData& c = dm.Configuration;
    c.Inputs.assign(64, DM_TInputData{});
    for (int i = 0; i < 64; ++i) {
      c.Inputs[static_cast<std::size_t>(i)].Id = static_cast<std::uint8_t>(i + 1);
      // Indexes 58 to 63 are ids 59 to 64, which straddles the last counter at id 60.
      c.Inputs[static_cast<std::size_t>(i)].Shown = i >= 58;  // only 59..64 shown
    }
    c.Thermometers[0].Shown = false;
    // mode and length: pulse, inverted pulse, thermostat (h, g combinations), plain
    struct M {
      bool pulse, inv, active, bit6, bit5clear;
      std::uint8_t plen, tlen;
    } modes[] = {{true, false, true, true, true, 3, 9},  {false, false, true, false, true, 3, 9},
                 {false, false, true, false, false, 3, 9}, {false, false, true, true, true, 3, 9},
                 {false, false, true, true, false, 3, 9},  {false, false, false, true, false, 3, 9}};
    c.Outputs.assign(6, DM_TOutputData{});
    for (std::size_t i = 0; i < 6; ++i) {
      DM_TOutputData& o = c.Outputs[i];
      o.Id = static_cast<std::uint8_t>(i + 1);
      o.Shown = true;
      o.PulseMode = modes[i].pulse;
      o.PulseBit0Inverted = modes[i].inv;
      o.PulseLength = modes[i].plen;
      o.Thermostat.Bit7 = modes[i].active;
      o.Thermostat.Bit6 = modes[i].bit6;
      o.Thermostat.Bit5Clear = modes[i].bit5clear;
      o.Thermostat.Value6 = modes[i].tlen;
    }
    dm.Fresh->SetSize(64, 6, 60);
    // Each of the 60 counters holds 5, so ids 59 and 60 show 5, while 61 to 64 have no counter and
    // must show 0 and not read past the array.
    TTarvoCounterArray counters(60, 5);
    dm.Fresh->SetCounters(counters, true);
  }
  std::string t;
  ASSERT_TRUE(conv.GetStatus(t));
  pugi::xml_document doc3 = Parse(t);
  pugi::xml_node root = doc3.child("root");
  std::vector<std::string> ids, cnts;
  for (pugi::xml_node d : root.children("din")) {
    ids.push_back(d.attribute("id").value());
    cnts.push_back(d.attribute("cnt").value());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"59", "60", "61", "62", "63", "64"}));
  EXPECT_EQ(cnts, (std::vector<std::string>{"5", "5", "0", "0", "0", "0"}));
  std::vector<std::string> mdes, lens;
  for (pugi::xml_node d : root.children("dout")) {
    mdes.push_back(d.attribute("mde").value());
    std::string pars = d.attribute("pars").value();
    // The length is whatever follows the last semicolon in pars.
    lens.push_back(pars.substr(pars.rfind(';') + 1));
  }
  // Pulse comes first: output 1 has its thermostat bits set too but reports 2, a pulse without
  // inversion. With Bit7 set, the pair Bit6 and Bit5Clear then decides: off, on is 3; off, off is
  // 4; on, on is 5; on, off is 6. Output 6 has Bit7 clear and is plain mode 0, whatever Bit6 says.
  EXPECT_EQ(mdes, (std::vector<std::string>{"2", "3", "4", "5", "6", "0"}));
  // Modes 3 to 6 report the thermostat's Value6, here 9; the pulse and plain modes report
  // PulseLength, here 3.
  EXPECT_EQ(lens, (std::vector<std::string>{"3", "9", "9", "9", "9", "3"}));
  // A hidden thermometer has no element at all, just as hidden inputs are left out and not marked.
  EXPECT_FALSE(root.child("temp"));
}

TEST(XMLDataConvertor, NamesWithQuotesMarkupAndCzechLetters) {
  TDataManager dm;
  TXMLDataConvertor conv(&dm);
  FillDevice(dm);
  const std::string czech = "\xC5\xBDlut\xC3\xBD k\xC5\xAF\xC5\x88";  // Žlutý kůň in UTF-8
  {
    TWriteGuard<TDataManager> g(dm);
    dm.Configuration.Name = "Tom's \"big\" <hall> & co";
    dm.Info.Device = "A\"B";
    dm.Configuration.Inputs[0].Name = czech;
    // The literal is split because b is a hexadecimal digit and would otherwise become part of the
    // \x01 escape.
    dm.Configuration.Outputs[0].Name = "a\x01" "b";  // a control byte cannot be carried
  }
  std::string hb, st, se;
  ASSERT_TRUE(conv.GetHeartbeat(hb));
  ASSERT_TRUE(conv.GetStatus(st));
  ASSERT_TRUE(conv.GetSettings(se));
  // The raw text is searched because parsing would hide which characters were escaped; the parsed
  // checks after it show that the names come back unchanged.
  EXPECT_NE(hb.find("location=\"Tom&apos;s &quot;big&quot; &lt;hall&gt; &amp; co\""), std::string::npos);
  EXPECT_STREQ(Parse(hb).child("root").child("heartbeat").attribute("location").value(),
               "Tom's \"big\" <hall> & co");
  EXPECT_STREQ(Parse(hb).child("root").child("heartbeat").attribute("device").value(), "A\"B");
  pugi::xml_document s = Parse(st);
  EXPECT_EQ(s.child("root").child("din").attribute("name").value(), czech);
  EXPECT_STREQ(s.child("root").child("dout").attribute("name").value(), "ab");
  EXPECT_STREQ(s.child("root").child("status").attribute("location").value(), "Tom's \"big\" <hall> & co");
  pugi::xml_document d = Parse(se);
  EXPECT_EQ(d.child("root").child("set").child("item").attribute("name").value(), czech);
}

TEST(XMLDataConvertor, SettingsOfASerialModule) {
  TDataManager dm;
  TXMLDataConvertor conv(&dm);
  FillDevice(dm);
  dm.Language = 'e';
  std::string t;
  ASSERT_TRUE(conv.GetSettings(t));
  EXPECT_EQ(t.rfind(Decl, 0), 0u) << t;
  pugi::xml_document doc4 = Parse(t);
  pugi::xml_node root = doc4.child("root");
  std::vector<std::string> boxes;
  for (pugi::xml_node s : root.children("set")) boxes.push_back(s.attribute("box").value());
  // Box 12 stands before box 8 here, the other way round from the panels list of the heartbeat.
  EXPECT_EQ(boxes, (std::vector<std::string>{"10", "11", "13", "12", "8", "16"}));
  pugi::xml_node in = root.child("set").child("item");
  std::string attrs;
  // Joining names and values in document order makes the comparison below catch a missing, extra
  // or moved attribute as well as a wrong value.
  for (pugi::xml_attribute a : in.attributes()) attrs += std::string(a.name()) + "=" + a.value() + " ";
  EXPECT_EQ(attrs, "id=1 name=Door hide=0 change=1 sampl=10 cnt=2 on=3 off=4 ");
  pugi::xml_node out = root.child("set").next_sibling("set").child("item");
  attrs.clear();
  for (pugi::xml_attribute a : out.attributes()) attrs += std::string(a.name()) + "=" + a.value() + " ";
  // The hide attribute is the opposite of Shown. The thermostat limits are passed on unscaled, 215
  // and -50, unlike the thermometer limits below.
  EXPECT_EQ(attrs, "id=1 name=Light hide=0 on=8 off=9 mde=1 len=7 tx=215 ty=-50 tend=0 nosns=0 ");
  pugi::xml_node th = root.find_child_by_attribute("set", "box", "13").child("item");
  EXPECT_STREQ(th.attribute("tl").value(), "-55.3");
  // A whole limit is written without decimals here, while the status document gives the same limit
  // as 125.0.
  EXPECT_STREQ(th.attribute("th").value(), "125");
  EXPECT_STREQ(th.attribute("enbw").value(), "1");
  pugi::xml_node dev = root.find_child_by_attribute("set", "box", "12");
  // Product and serial number are each padded to four digits: 12 and 345 give 0012/0345.
  EXPECT_STREQ(dev.attribute("sn").value(), "0012/0345");
  EXPECT_STREQ(dev.attribute("info").value(), "TARVO RS 2/1; v0100.03.30; f97,66");
  pugi::xml_node gen = root.find_child_by_attribute("set", "box", "8");
  EXPECT_STREQ(gen.attribute("lang").value(), "e");
  EXPECT_STREQ(gen.attribute("name").value(), "Hall");
  pugi::xml_node ser = root.find_child_by_attribute("set", "box", "16");
  EXPECT_STREQ(ser.attribute("prot").value(), "1");
  // The speed is written as an index, not as a rate: 115200 is 10. The protocol above is 1 because
  // TextIdentity is set.
  EXPECT_STREQ(ser.attribute("spd").value(), "10");
  EXPECT_STREQ(ser.attribute("addr").value(), "49");
}

TEST(XMLDataConvertor, SettingsByKindAndMissingParts) {
  TDataManager dm;
  TXMLDataConvertor conv(&dm);
  std::string t;
  EXPECT_FALSE(conv.GetSettings(t));
  // Even without data the document has one set element, but with no box number, which is how a
  // missing part is marked.
  EXPECT_EQ(Parse(t).child("root").first_child().name(), std::string("set"));
  EXPECT_FALSE(Parse(t).child("root").child("set").attribute("box"));

  FillDevice(dm);
  {
    TWriteGuard<TDataManager> g(dm);
    dm.Info.Kind = 1;
  }
  ASSERT_TRUE(conv.GetSettings(t));
  EXPECT_STREQ(Parse(t).child("root").last_child().attribute("box").value(), "8");  // USB ends with box 8

  {
    TWriteGuard<TDataManager> g(dm);
    dm.Info.Kind = 2;
    dm.Info.Mac = "00-20-4A-8B-1C-2D";
    dm.Configuration.EthernetValid = false;
  }
  // The call fails although the earlier boxes are still written; only the last set is left without
  // its number.
  EXPECT_FALSE(conv.GetSettings(t));  // Ethernet settings missing: empty last set
  pugi::xml_document doc5 = Parse(t);
  pugi::xml_node last = doc5.child("root").last_child();
  EXPECT_FALSE(last.attribute("box"));
  {
    TWriteGuard<TDataManager> g(dm);
    TEthernetConfiguration& e = dm.Configuration.Ethernet;
    e.IP = {10, 0, 0, 7};
    e.Mask = {255, 255, 255, 0};
    e.WebPort = 80;
    e.LocalPort = 10001;
    e.ModbusPort = 502;
    e.Mode = 4;
    dm.Configuration.EthernetValid = true;
    dm.Configuration.Inputs.clear();
    dm.Configuration.Thermometers.clear();
  }
  ASSERT_TRUE(conv.GetSettings(t));
  pugi::xml_document doc6 = Parse(t);
  pugi::xml_node root = doc6.child("root");
  EXPECT_FALSE(root.child("set").attribute("box"));  // no inputs: the set has no box
  // The address is stored with dashes but written with colons.
  EXPECT_STREQ(root.find_child_by_attribute("set", "box", "12").attribute("mac").value(), "00:20:4A:8B:1C:2D");
  pugi::xml_node eth = root.last_child();
  std::string attrs;
  for (pugi::xml_attribute a : eth.attributes()) attrs += std::string(a.name()) + "=" + a.value() + " ";
  EXPECT_EQ(attrs,
            "box=1 ip=10.0.0.7 mask=255.255.255.0 gate=0.0.0.0 dip=0.0.0.0 wport=80 lport=10001 rip=0.0.0.0 "
            "rport=0 mode=4 mport=502 ");
}

TEST(XMLDataConvertor, SettingsTakeTheThermostatOnlyWhenItWasRead) {
  TDataManager dm;
  TXMLDataConvertor conv(&dm);
  FillDevice(dm);
  {
    TWriteGuard<TDataManager> g(dm);
    DM_TOutputData& o = dm.Configuration.Outputs[0];
    // Pulse mode has to be off, since it would take precedence and hide the thermostat mode this
    // test is about.
    o.PulseMode = false;
    o.Thermostat.Bit7 = true;
    o.Thermostat.Bit6 = true;
    o.Thermostat.Value6 = 12;
    o.Thermostat.Enabled7 = true;
    o.ThermostatValid = false;
  }
  std::string st, se;
  conv.GetStatus(st);
  conv.GetSettings(se);
  // The status goes by the thermostat bits without asking whether they were read: Bit7 and Bit6
  // set with Bit5Clear left off make mode 6.
  EXPECT_STREQ(Parse(st).child("root").child("dout").attribute("mde").value(), "6");
  pugi::xml_document doc7 = Parse(se);
  pugi::xml_node item = doc7.child("root").child("set").next_sibling("set").child("item");
  // The settings do look at ThermostatValid: the mode drops to 0 and the length is the pulse
  // length 7, not the 12 held in Value6. The nosns attribute is still 1.
  EXPECT_STREQ(item.attribute("mde").value(), "0");
  EXPECT_STREQ(item.attribute("len").value(), "7");
  EXPECT_STREQ(item.attribute("nosns").value(), "1");
}

}  // namespace
