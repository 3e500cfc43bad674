// /set.xml commands and /save.xml settings boxes against the simulated module.

#include "core/uCore_XMLDataControler.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <chrono>
#include <thread>

#include "CorePoll.h"
#include "tests/support/uTestWait.h"
#include "core/uCore_XMLDataConvertor.h"

using namespace tarvo::core;

namespace {

// Sends commands and settings boxes through the controller to a simulated module, while a poll
// thread keeps reading that module. Set runs one command and returns its reply text; Save parses a
// document and runs its boxes. Effects are checked in the simulator's snapshot or request log, and
// in the data manager once the poll thread has read the configuration again. A save invalidates
// the configuration, so Reconfigured has to come between a save and a look at the stored
// configuration. The XML declaration held here begins each expected reply.
const std::string Decl = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

TSimModelConfig Config(const char* connection = "RS", int minor = 30) { return HallModel(connection, 4, 4, minor); }

// The member order matters: the poll object and the controller hold pointers to members declared
// before them. They are built in this order and destroyed in reverse, so polling ends before the
// simulator goes away.
struct TRig {
  TCoreSimModule Sim;
  TCorePoll Poll{&Sim};
  TXMLDataControler Controler{&Poll.Data, &Poll.Manager};

  // Returns once the configuration is valid and the outputs have been read, because commands
  // answer with pictures from that configuration. The checks are EXPECT since the fatal ASSERT
  // forms cannot be used in a constructor.
  TRig(const TSimModelConfig& config, const std::string& host, bool menu = false) : Sim(config, host, menu) {
    Controler.SetEthernetWaitMs(60);
    EXPECT_TRUE(Poll.WaitConfigured());
    EXPECT_TRUE(Poll.WaitUntil([](TDataManager& d) { return d.Fresh->OutputErrorCount() == 0; }));
  }
  std::string Set(const TXMLCommandParams& params, bool* ok = nullptr) {
    std::string reply;
    bool r = Controler.ExecuteParams(params, reply);
    if (ok) *ok = r;
    return reply;
  }
  bool Save(const std::string& xml) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(xml.c_str()));
    return Controler.ExecuteXml(doc.document_element());
  }
  std::vector<bool> Outputs() { return Sim.Module.Snapshot().Outputs; }
  // Searches everything logged since the last ClearRequestLog. The poll thread's requests are in
  // the same log, so the answer says something about a command only for instructions that polling
  // does not send itself.
  bool Sent(std::uint8_t inst) {
    for (const TSimRequestRecord& r : Sim.Module.RequestLog())
      if (r.Inst == inst) return true;
    return false;
  }
  // Waits until the setup menu has stored `saves` saves (it reads on its own thread).
  void MenuSaved(int saves) {
    // The wait ends at the wanted number or above, and its result is not used; the equality check
    // then catches a missing save as well as a surplus one.
    WaitUntil([&] { return Sim.Menu->SaveCount() >= saves; }, 3000);
    EXPECT_EQ(Sim.Menu->SaveCount(), saves);
  }
  // Waits until the poll thread has read the configuration again after a save.
  void Reconfigured() { EXPECT_TRUE(Poll.WaitConfigured()); }
};

// Replies are compared byte for byte, so spacing counts: Result("1") ends in status="1" />, while
// an extra text such as val="0" is followed directly by the slash unless it brings its own blank,
// as Failed does.
std::string Result(const char* status, const std::string& extra = "") {
  return Decl + "<root><result status=\"" + status + "\" " + extra + "/></root>";
}
// A failed command's document, with how it ended.
std::string Failed(const char* outcome) { return Result("0", std::string("outcome=\"") + outcome + "\" "); }

TEST(XMLDataControler, RefusesMissingCollaborators) {
  TDataManager dm;
  EXPECT_THROW(TXMLDataControler(&dm, nullptr), std::invalid_argument);
}

TEST(XMLDataControler, EverySaveMarksTheConfigurationForReading) {
  TDataManager dm;
  TTarvoManager tm;  // no module: every command fails
  TXMLDataControler c(&dm, &tm);
  // Set by hand, since no module will ever fill it; the failing save below still has to clear it.
  dm.Configuration.Valid = true;
  pugi::xml_document doc;
  doc.load_string("<root><set box=\"10\"/></root>");
  EXPECT_FALSE(c.ExecuteXml(doc.document_element()));
  EXPECT_FALSE(dm.Configuration.Valid);
  std::string reply;
  EXPECT_FALSE(c.ExecuteParams({{"type", "c"}}, reply));
  EXPECT_EQ(reply, Failed("not-sent"));
}

TEST(XMLDataControler, SetAllOutputsFromAText) {
  TRig rig(Config(), "127.0.0.121");
  rig.Sim.Module.Modify([](TSimModel& m) { m.Outputs = {false, true, true, false}; });
  // The wait makes sure that the live data already show the third output on before a command
  // relies on its present state.
  ASSERT_TRUE(rig.Poll.WaitUntil([](TDataManager& d) {
    TReadGuard<IFreshData> f(*d.Fresh);
    return d.Fresh->GetOutputs()->Get(2);
  }));
  bool ok = false;
  // One character per output: 1 switches on, 0 switches off and x keeps the present state. From
  // off, on, on, off the text 10x1 gives on, off, on, on.
  EXPECT_EQ(rig.Set({{"type", "A"}, {"sts", "10x1"}}, &ok), Result("1"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(rig.Outputs(), (std::vector<bool>{true, false, true, true}));

  rig.Sim.Module.ClearRequestLog();
  // One text too short for four outputs, one too long and one with a wrong letter; each is
  // rejected whole, with no partial switching.
  for (const char* sts : {"101", "10101", "10y1"}) {
    EXPECT_EQ(rig.Set({{"type", "A"}, {"sts", sts}}, &ok), Failed("invalid")) << sts;
    EXPECT_FALSE(ok);
  }
  EXPECT_EQ(rig.Set({{"type", "A"}}), Failed("invalid"));
  EXPECT_FALSE(rig.Sent(0x20));  // nothing was sent

  EXPECT_EQ(rig.Set({{"type", "S"}}), Result("1"));
  EXPECT_EQ(rig.Outputs(), (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(rig.Set({{"type", "R"}}), Result("1"));
  EXPECT_EQ(rig.Outputs(), (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(rig.Set({{"type", "X"}}), Failed("invalid"));
  // The type has to be exactly one letter, and case matters: S switches all outputs on, s only the
  // one named by id.
  EXPECT_EQ(rig.Set({{"type", "SS"}}), Failed("invalid"));
  EXPECT_EQ(rig.Set({}), Failed("invalid"));
}

TEST(XMLDataControler, SwitchPulseAndClear) {
  TRig rig(Config(), "127.0.0.122");
  {
    // The pictures are changed only in the data manager, not in the module, so the pic values in
    // the replies show that they are taken from this configuration.
    TWriteGuard<TDataManager> g(rig.Poll.Data);
    rig.Poll.Data.Configuration.Outputs[1].OnPicture = 7;
    rig.Poll.Data.Configuration.Outputs[1].OffPicture = 8;
    rig.Poll.Data.Configuration.Outputs[0].PulseBit0Inverted = true;
    rig.Poll.Data.Configuration.Outputs[0].OnPicture = 5;
    rig.Poll.Data.Configuration.Outputs[3].PulseBit0Inverted = false;
  }
  // Ids count from 1, so id 2 answers with the pictures of Outputs[1]: 7 when switched on, 8 when
  // switched off.
  EXPECT_EQ(rig.Set({{"type", "s"}, {"id", "2"}}), Result("1", "val=\"1\" pic=\"7\""));
  EXPECT_TRUE(rig.Outputs()[1]);
  EXPECT_EQ(rig.Set({{"type", "r"}, {"id", "2"}}), Result("1", "val=\"0\" pic=\"8\""));
  EXPECT_FALSE(rig.Outputs()[1]);
  EXPECT_EQ(rig.Set({{"type", "s"}, {"id", "x"}}), Failed("invalid"));

  rig.Sim.Module.ClearRequestLog();
  EXPECT_EQ(rig.Set({{"type", "s"}, {"id", "5"}}), Failed("refused"));  // sent, but beyond the outputs
  ASSERT_TRUE(rig.Sent(0x20));

  rig.Sim.Module.ClearRequestLog();
  // A pulse without a length goes out as 0x25. The val in the reply follows PulseBit0Inverted:
  // output 1 has it set and answers 1 with the on picture, output 4 has it clear and answers 0
  // with the off picture.
  EXPECT_EQ(rig.Set({{"type", "p"}, {"id", "1"}}), Result("1", "val=\"1\" pic=\"5\""));
  EXPECT_TRUE(rig.Sent(0x25));
  EXPECT_EQ(rig.Set({{"type", "p"}, {"id", "3"}, {"pt", "1"}, {"len", "261"}}), Result("1", "val=\"1\" pic=\"3\""));
  bool timer = false;
  // With a length the command is 0x23. Only the low byte of 261 is sent, 261 - 256 = 5, and 0x83
  // is output 3 with the top bit set.
  for (const TSimRequestRecord& r : rig.Sim.Module.RequestLog())
    if (r.Inst == 0x23) timer = r.Data == std::string("\x05\x83", 2);
  EXPECT_TRUE(timer);
  EXPECT_EQ(rig.Set({{"type", "p"}, {"id", "4"}}), Result("1", "val=\"0\" pic=\"4\""));
  // Switching id 5 got as far as the module and came back as refused; a pulse on the same id is
  // turned down as invalid.
  EXPECT_EQ(rig.Set({{"type", "p"}, {"id", "5"}}), Failed("invalid"));

  rig.Sim.Module.SetCounter(1, 9);
  EXPECT_EQ(rig.Set({{"type", "c"}}), Result("1", "val=\"0\""));
  EXPECT_EQ(rig.Sim.Module.Snapshot().Counters[0], 0u);

  // One counter by its number; the others keep counting.
  rig.Sim.Module.SetCounter(1, 9);
  rig.Sim.Module.SetCounter(2, 11);
  EXPECT_EQ(rig.Set({{"type", "c"}, {"id", "2"}}), Result("1", "val=\"0\""));
  EXPECT_EQ(rig.Sim.Module.Snapshot().Counters[0], 9u);
  EXPECT_EQ(rig.Sim.Module.Snapshot().Counters[1], 0u);
  // An id that is present but empty counts as invalid too. It must not fall back to the form
  // without an id, which clears counters without being given a number; the 9 still in the first
  // counter afterwards proves it.
  for (const char* id : {"0", "99", "x", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(rig.Set({{"type", "c"}, {"id", id}}), Failed("invalid"));
  }
  EXPECT_EQ(rig.Sim.Module.Snapshot().Counters[0], 9u);
}

TEST(XMLDataControler, OldFirmwareBlankPictures) {
  TRig rig(Config("RS", 20), "127.0.0.123");
  {
    TWriteGuard<TDataManager> g(rig.Poll.Data);
    // With minor version 20 a stored picture of 32 is not passed on: the reply carries the default
    // 3 instead.
    rig.Poll.Data.Configuration.Outputs[0].OnPicture = 32;
  }
  EXPECT_EQ(rig.Set({{"type", "s"}, {"id", "1"}}), Result("1", "val=\"1\" pic=\"3\""));
  EXPECT_EQ(rig.Set({{"type", "r"}, {"id", "1"}}), Result("1", "val=\"0\" pic=\"4\""));
}

TEST(XMLDataControler, InputBoxDefaultsAndValues) {
  TRig rig(Config(), "127.0.0.124");
  // Moves the mode away from the default, so that finding SimCounterRising afterwards proves the
  // box wrote it.
  rig.Sim.Module.Modify([](TSimModel& m) { m.CounterModes[0] = SimCounterOff; });
  // A box with nothing but its number writes defaults to input 1: no name, shown, pictures 3 and
  // 4, rising edge, sampling 10 and no change reporting.
  EXPECT_TRUE(rig.Save("<root><set box=\"10\"/></root>"));
  TSimModel m = rig.Sim.Module.Snapshot();
  EXPECT_EQ(m.InputNames[0], std::string("0") + std::string(18, '\0') + "\x03\x04");
  EXPECT_EQ(m.CounterModes[0], SimCounterRising);
  EXPECT_EQ(m.Sampling, 10);
  EXPECT_FALSE(m.ReportMask[0]);

  const std::string czech = "\xC5\xBDlut\xC3\xBD";  // Žlutý
  EXPECT_TRUE(rig.Save("<root><set box=\"10\" num1=\"3\" str1=\"" + czech +
                       "\" num2=\"9\" num3=\"10\" num4=\"2\" num5=\"1\" num6=\"1\" num7=\"25\"/></root>"));
  m = rig.Sim.Module.Snapshot();
  // The seven UTF-8 bytes of the name become five in windows-1250, and 13 zeros fill the 18-byte
  // name field. The leading 2 marks the input as hidden.
  EXPECT_EQ(m.InputNames[2], std::string("2\x8Elut\xFD") + std::string(13, '\0') + "\x09\x0A");
  EXPECT_EQ(m.CounterModes[2], SimCounterBoth);
  EXPECT_TRUE(m.ReportMask[2]);
  EXPECT_TRUE(m.ReportEnabled);
  // Sampling is a single value for the module: saving input 3 with 25 replaces the 10 written with
  // input 1.
  EXPECT_EQ(m.Sampling, 25);
  rig.Reconfigured();
  TReadGuard<TDataManager> g(rig.Poll.Data);
  const DM_TInputData& in = rig.Poll.Data.Configuration.Inputs[2];
  EXPECT_EQ(in.Name, czech);
  EXPECT_FALSE(in.Shown);
  EXPECT_TRUE(in.Change);
  EXPECT_TRUE(in.CounterBit1);
  EXPECT_FALSE(in.CounterBit0);
}

TEST(XMLDataControler, OutputBoxModesAndThermostat) {
  TRig rig(Config(), "127.0.0.125");
  // The second limit travels as an unsigned 16-bit number: 65486 - 65536 = -50, which the parsed
  // thermostat below has to show.
  EXPECT_TRUE(rig.Save("<root><set box=\"11\" num1=\"2\" str1=\"Pump\" num6=\"5\" num7=\"12\" num8=\"1\" "
                       "num0=\"215\" num5=\"65486\" num9=\"2\"/></root>"));
  TSimModel m = rig.Sim.Module.Snapshot();
  EXPECT_EQ(m.OutputModeBytes[1] & 0x02, 0);  // not a pulse output
  TTarvoThermostat t;
  ASSERT_TRUE(ParseThermostat(m.Thermostats[1], t));
  EXPECT_EQ(t.Output, 2);
  EXPECT_TRUE(t.Bit7);
  EXPECT_TRUE(t.Bit6);
  EXPECT_TRUE(t.Bit5Clear);
  EXPECT_TRUE(t.Bit4);
  EXPECT_EQ(t.Low4, 1);
  EXPECT_EQ(t.Limit1, 215);
  EXPECT_EQ(t.Limit2, -50);
  EXPECT_EQ(t.Value6, 12);
  EXPECT_TRUE(t.Enabled7);
  EXPECT_TRUE(t.Even7);

  // A second save, for output 1 in mode 1, checks that output 2 keeps its mode and name.
  EXPECT_TRUE(rig.Save("<root><set box=\"11\" num1=\"1\" num6=\"1\" num7=\"9\"/></root>"));
  rig.Reconfigured();
  std::string status;
  // The status text is built from what the poll thread read back, so this covers the whole round
  // trip. Mode 5 is worked out again from Bit7, Bit6 and Bit5Clear, not remembered from the save.
  TXMLDataConvertor conv(&rig.Poll.Data);
  ASSERT_TRUE(conv.GetStatus(status));
  pugi::xml_document doc;
  doc.load_string(status.c_str());
  pugi::xml_node out1 = doc.child("root").find_child_by_attribute("dout", "id", "1");
  pugi::xml_node out2 = doc.child("root").find_child_by_attribute("dout", "id", "2");
  EXPECT_STREQ(out1.attribute("mde").value(), "1");
  EXPECT_STREQ(out2.attribute("mde").value(), "5");
  EXPECT_STREQ(out2.attribute("name").value(), "Pump");
}

TEST(XMLDataControler, ThermometerAndGeneralBoxes) {
  TRig rig(Config(), "127.0.0.126");
  EXPECT_TRUE(rig.Save("<root><set box=\"13\" num4=\"1\" num3=\"3\" num2=\"1\" str2=\"-10.26\" str1=\"30.5\"/>"
                       "<set box=\"8\" str1=\"Kitchen\" str2=\"e\" str3=\"f\"/></root>"));
  EXPECT_EQ(rig.Poll.Data.Language.load(), 'e');
  TSimModel m = rig.Sim.Module.Snapshot();
  EXPECT_EQ(m.Thermometer.Enabled, 1);
  // Limits are stored in tenths and rounded, not cut off: -10.26 is -102.6 tenths and becomes
  // -103.
  EXPECT_EQ(m.Thermometer.LimitLow, -103);
  EXPECT_EQ(m.Thermometer.LimitHigh, 305);
  EXPECT_EQ(m.Thermometer.Sound, 3);
  EXPECT_EQ(m.Thermometer.Units, SimUnitFahrenheit);
  // The length 8 is given because the text starts with a zero byte, at which a plain literal would
  // end. With eight more zeros the record is 16 bytes.
  EXPECT_EQ(m.UserName, std::string("\x00Kitchen", 8) + std::string(8, '\0'));  // hidden thermometer
  rig.Reconfigured();
  TReadGuard<TDataManager> g(rig.Poll.Data);
  EXPECT_EQ(rig.Poll.Data.Configuration.Name, "Kitchen");
  ASSERT_EQ(rig.Poll.Data.Configuration.Thermometers.size(), 1u);
  EXPECT_FALSE(rig.Poll.Data.Configuration.Thermometers[0].Shown);
  EXPECT_EQ(rig.Poll.Data.Configuration.TemperatureUnits, 1);
}

TEST(XMLDataControler, LanguageChangesEvenWhenTheWriteFails) {
  TRig rig(Config(), "127.0.0.127");
  rig.Sim.Refuse(0xE2);  // user name
  // The first element sets the language and then fails on the refused user name; the second must
  // not run, which the missing 0x2B below confirms.
  EXPECT_FALSE(rig.Save("<root><set box=\"8\" str2=\"e\"/><set box=\"10\"/></root>"));
  EXPECT_EQ(rig.Poll.Data.Language.load(), 'e');
  EXPECT_FALSE(rig.Sent(0x2B));  // stopped at the failing element
  EXPECT_FALSE(rig.Save("<root><set box=\"8\" str2=\"../x\"/></root>"));
  // An unknown language does not leave the e from before in place; it becomes c.
  EXPECT_EQ(rig.Poll.Data.Language.load(), 'c');  // only c and e are languages
}

TEST(XMLDataControler, PacketAddressedFFFailsTheCommand) {
  TRig rig(Config(), "127.0.0.131");
  rig.Sim.AdrFFInst = 0x20;  // set outputs
  // An answer with the wrong address is reported as not-confirmed, which differs from the refused
  // given when the module itself declines.
  EXPECT_EQ(rig.Set({{"type", "S"}}), Failed("not-confirmed"));
  rig.Sim.AdrFFInst = 0x2B;  // input name
  EXPECT_FALSE(rig.Save("<root><set box=\"10\"/></root>"));
  rig.Sim.AdrFFInst = 0;
  EXPECT_TRUE(rig.Save("<root><set box=\"10\"/></root>"));
  rig.Reconfigured();  // a save makes the poll thread read the configuration again
  EXPECT_EQ(rig.Set({{"type", "S"}}), Result("1"));
}

TEST(XMLDataControler, SerialLineBox) {
  TRig rig(Config(), "127.0.0.128");
  EXPECT_TRUE(rig.Save("<root><set box=\"16\" num1=\"7\" num2=\"6\" num3=\"2\"/></root>"));
  TSimModel m = rig.Sim.Module.Snapshot();
  EXPECT_EQ(m.Address, 7);
  EXPECT_EQ(m.BaudIndex, 6);
  EXPECT_EQ(m.Protocol, 2);
  // The connection object has to take over the new address as part of the save; otherwise the poll
  // thread would go on asking for the old one.
  EXPECT_EQ(rig.Poll.Manager.Tarvo->GetAddress(), 7);
  rig.Reconfigured();  // the poll thread talks to the new address
  TReadGuard<TDataManager> g(rig.Poll.Data);
  EXPECT_EQ(rig.Poll.Data.Configuration.Address, 7);
  // Baud index 6 reads back as 9600, and protocol 2 as TextIdentity false.
  EXPECT_EQ(rig.Poll.Data.Configuration.BaudRate, 9600);
  EXPECT_FALSE(rig.Poll.Data.Configuration.TextIdentity);
}

// The module takes $E0 and $ED only as the request right after $E4. Requests of the poll
// thread must never land between the two, and a second try sends $E4 again.
TEST(XMLDataControler, SerialLineBoxKeepsEnableAndWriteTogether) {
  TRig rig(Config(), "127.0.0.132");
  // Address 49, baud index 10 and protocol 1 match what the model starts with, so repeated saves
  // do not change how the module is reached.
  const std::string box = "<root><set box=\"16\" num1=\"49\" num2=\"10\" num3=\"1\"/></root>";
  // A slow $E4 lets the poll thread's next cycle start and queue up behind it.
  rig.Sim.Module.ModifyFaults([](TSimFaults& f) {
    f.Late.Remaining = SimFaultAlways;
    f.Late.Inst = 0xE4;
    f.LateMs = 150;
  });
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("save " + std::to_string(i));
    rig.Reconfigured();  // the poll thread reads live values again
    rig.Sim.Module.ClearRequestLog();
    EXPECT_TRUE(rig.Save(box));
    const std::vector<TSimRequestRecord> log = rig.Sim.Module.RequestLog();
    int pairs = 0;
    for (std::size_t k = 0; k < log.size(); ++k) {
      if (log[k].Inst != 0xE4) continue;
      // Stops the test when 0xE4 is the last request, since the next line looks at the entry after
      // it.
      ASSERT_LT(k + 1, log.size());
      EXPECT_TRUE(log[k + 1].Inst == 0xE0 || log[k + 1].Inst == 0xED) << "request " << k + 1 << " is $" << std::hex
                                                                       << int(log[k + 1].Inst);
      ++pairs;
    }
    // Each save makes two pairs, 0xE4 with 0xE0 and 0xE4 with 0xED, so the enabling request is not
    // shared between the two writes.
    EXPECT_EQ(pairs, 2);
    EXPECT_EQ(rig.Sim.Module.Snapshot().Protocol, 1);
  }
  rig.Sim.Module.ModifyFaults([](TSimFaults& f) { f.Clear(); });

  // The first $ED is refused: the second try is $E4 and $ED again, and succeeds.
  rig.Sim.Module.ModifyFaults([](TSimFaults& f) {
    // Only one refusal is given, so the retry meets a module that accepts.
    f.Nak.Remaining = 1;
    f.Nak.Inst = 0xED;
  });
  rig.Sim.Module.ClearRequestLog();
  EXPECT_TRUE(rig.Save("<root><set box=\"16\" num1=\"49\" num2=\"10\" num3=\"2\"/></root>"));
  EXPECT_EQ(rig.Sim.Module.Snapshot().Protocol, 2);
  std::vector<std::uint8_t> configuration;
  for (const TSimRequestRecord& r : rig.Sim.Module.RequestLog())
    if (r.Inst == 0xE4 || r.Inst == 0xE0 || r.Inst == 0xED) configuration.push_back(r.Inst);
  // The first pair writes with 0xE0, the second is refused at 0xED and the third repeats it in
  // full. Requests of the poll thread were filtered out above, so this checks the order of the
  // configuration requests, not that they are adjacent.
  EXPECT_EQ(configuration, (std::vector<std::uint8_t>{0xE4, 0xE0, 0xE4, 0xED, 0xE4, 0xED}));
}

TEST(XMLDataControler, UnknownBoxesAndEmptyDocuments) {
  TRig rig(Config(), "127.0.0.129");
  // A null node holds no boxes, so nothing is sent and the call counts as a success.
  EXPECT_TRUE(rig.Controler.ExecuteXml(pugi::xml_node()));
  EXPECT_TRUE(rig.Save("<root><other box=\"10\"/></root>"));  // not a set element: skipped
  EXPECT_FALSE(rig.Save("<root><set box=\"99\"/></root>"));
  // A set element without a box number is a failure, unlike an element of another name, which is
  // passed over.
  EXPECT_FALSE(rig.Save("<root><set/></root>"));
  EXPECT_FALSE(rig.Save("<root><set box=\"1\"/></root>"));  // not an Ethernet module
}

TEST(XMLDataControler, EthernetBoxWritesTheSetupMenu) {
  TRig rig(Config("ETH"), OwnLoopback(130), true);  // the menu on port 9999
  // The unreadable ip5 does not fail the box: the destination address is stored as all zeros, as
  // checked below.
  EXPECT_TRUE(rig.Save("<root><set box=\"1\" ip1=\"10.0.0.7\" ip2=\"255.255.0.0\" ip3=\"10.0.0.1\" ip4=\"8.8.8.8\" "
                       "ip5=\"bad\" num1=\"8080\" num2=\"4001\" num3=\"3\" num4=\"5000\" num5=\"1502\"/></root>"));
  rig.MenuSaved(1);
  TSimEthernetSettings s = rig.Sim.Menu->GetSettings();
  EXPECT_EQ(s.IP, (TSimIPv4{10, 0, 0, 7}));
  EXPECT_EQ(s.Mask(), (TSimIPv4{255, 255, 0, 0}));
  EXPECT_EQ(s.LocalPort, 4001);
  rig.Reconfigured();
  {
    TReadGuard<TDataManager> g(rig.Poll.Data);
    const TEthernetConfiguration& e = rig.Poll.Data.Configuration.Ethernet;
    EXPECT_TRUE(rig.Poll.Data.Configuration.EthernetValid);
    EXPECT_EQ(e.IP, (TIPv4{10, 0, 0, 7}));
    EXPECT_EQ(e.Gateway, (TIPv4{10, 0, 0, 1}));
    EXPECT_EQ(e.DNS, (TIPv4{8, 8, 8, 8}));
    EXPECT_EQ(e.DestinationIP, (TIPv4{0, 0, 0, 0}));
    EXPECT_EQ(e.WebPort, 8080);
    EXPECT_EQ(e.Mode, 3);
    EXPECT_EQ(e.DestinationPort, 5000);
    EXPECT_EQ(e.ModbusPort, 1502);
  }
  // A local data port of 1 asks for the module's defaults.
  EXPECT_TRUE(rig.Save("<root><set box=\"1\" num2=\"1\"/></root>"));
  // The count runs on from the first save, hence 2.
  rig.MenuSaved(2);
  EXPECT_EQ(rig.Sim.Menu->GetSettings().LocalPort, 10001);
  // With the menu stopped there is nothing to take the settings, so the same kind of save that
  // worked above has to report failure.
  rig.Sim.Menu->Stop();
  EXPECT_FALSE(rig.Save("<root><set box=\"1\" num2=\"4000\"/></root>"));  // the menu does not answer
}

}  // namespace
