// tarvofx-server --backup and --restore as processes against tarvo-sim: a backup of one
// module restored into another leaves every value equal, files that do not fit are
// refused with the reason, a box the module refuses is reported and nothing is reported
// done that was not, and the settings that can cut the link wait for --restore-link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <pugixml.hpp>

#include "tests/support/uTestLoopback.h"
#include "tests/support/uTestProcess.h"
#include "tests/support/uTestServerHome.h"

#if defined(TARVOFX_SERVER_EXE) && defined(TARVO_SIM_EXE)

namespace fs = std::filesystem;

namespace {

// A tarvo-sim process; its commands go to its standard input.
struct TSim {
  // Process starts in the initializer list and Port is filled in the body from the first line the
  // simulator prints. A constructor cannot use ASSERT, so a missing key is only recorded as a
  // failure and Port stays 0.
  TSim(const std::string& host, std::vector<std::string> args)
      : Host(host), Process(TARVO_SIM_EXE, Args(host, std::move(args))) {
    const std::string ready = Process.ReadLine();
    const std::string key = "tcp=" + host + ":";
    const std::size_t at = ready.find(key);
    EXPECT_NE(at, std::string::npos) << ready << Process.ReadAllErr(100);
    if (at != std::string::npos) Port = std::stoi(ready.substr(at + key.size()));
  }
  static std::vector<std::string> Args(const std::string& host, std::vector<std::string> args) {
    // Port 0 lets the system choose a free port, which is why the constructor has to read it back.
    // These options go in front of those the test gave.
    args.insert(args.begin(), {"--tcp", host + ":0", "--no-pty"});
    return args;
  }
  std::string Connection() const {
    return "provider=TCP_CLIENT;host=" + Host + ";port=" + std::to_string(Port) + ";KeepAlive=500";
  }
  // Adds the newline itself and returns only after looking for "ok" in the reply, so a server run
  // started next finds the command already acknowledged.
  void Command(const std::string& line) {
    Process.Write(line + "\n");
    EXPECT_NE(Process.ReadOutUntil("ok").find("ok"), std::string::npos) << line;
  }
  std::string Host;
  TTestProcess Process;
  int Port = 0;
};

struct TRun {
  int Status = -1;
  std::string Out, Err;
};

class ServerBackupTest : public TServerHomeTest {
 protected:
  // The settings hold no connection, since Server() passes one with --connect. Language "e"
  // matters: the tests compare English messages.
  void SetUp() override {
    TServerHomeTest::SetUp();
    WriteConfig("<Root Adr=\"49\" Language=\"e\"/>");
  }

  // Runs the program once to its end. A null sim stands for no module: the connection then points
  // at port 1 of the loopback address, where the tests expect nothing to answer.
  TRun Server(const TSim* sim, std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", Config, "--connect",
                               sim ? sim->Connection() : "provider=TCP_CLIENT;host=127.0.0.1;port=1"});
    TTestProcess p(TARVOFX_SERVER_EXE, args, Env());
    TRun r;
    // A NUL is not expected in text output, so this gathers all of it, up to the limit of 60000
    // ms. It comes before Wait because a child whose output pipe is full stops until somebody
    // reads.
    r.Out = p.ReadOutUntil(std::string(1, '\0'), 60000);
    r.Status = p.Wait(5000);
    r.Err = p.ReadAllErr();
    return r;
  }
  std::string File(const std::string& name) const { return (Home / name).string(); }
  // A backup of the module into `name`; its file's text.
  std::string Backup(const TSim& sim, const std::string& name) {
    // Failures here are EXPECTs, so the test goes on after a failed backup with whatever Read
    // finds.
    TRun r = Server(&sim, {"--backup", File(name)});
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("saved to " + File(name)), std::string::npos) << r.Out;
    return Read(name);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name));
    std::ostringstream s;
    // A file that is missing or empty gives an empty string and no error of its own.
    s << in.rdbuf();
    return s.str();
  }
  // The temporary stream closes at the end of the statement, so the text is completely written
  // before a server process is started on the file. An existing file is replaced.
  void Write(const std::string& name, const std::string& text) const { std::ofstream(File(name)) << text; }
};

// The settings boxes of a backup file, without its identification and time.
std::string Boxes(const std::string& file) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(file.c_str())) << file;
  std::ostringstream out;
  // Only "set" elements directly under the root are printed, so attributes of the root do not
  // count. Raw format drops the indentation, which makes a file saved by Edited comparable with
  // one written by the program; the order of boxes and attributes still counts.
  for (pugi::xml_node set : doc.document_element().children("set")) set.print(out, "", pugi::format_raw);
  return out.str();
}

// The file with attributes changed: {box, item id (0: the set itself), attribute, value}.
struct TEdit {
  const char* Box;
  const char* Item;
  const char* Attr;
  const char* Value;
};
// For example {"10", "2", "name", "Dveře"} changes the item with id 2 inside the set with box 10,
// while {"8", "0", "name", "Boiler"} changes the set with box 8 itself. Everything else, the
// identification included, stays as it was.
std::string Edited(const std::string& file, const std::vector<TEdit>& edits) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(file.c_str()));
  for (const TEdit& e : edits) {
    pugi::xml_node node = doc.document_element().find_child_by_attribute("set", "box", e.Box);
    if (std::string(e.Item) != "0") node = node.find_child_by_attribute("item", "id", e.Item);
    // pugixml returns an empty handle when nothing matches, and set_value on it does nothing.
    // Without this check a mistyped edit would silently leave the file unchanged.
    EXPECT_TRUE(node.attribute(e.Attr)) << e.Box << " " << e.Item << " " << e.Attr;
    node.attribute(e.Attr).set_value(e.Value);
  }
  std::ostringstream out;
  doc.save(out);
  return out.str();
}

// Settings a person might have given the first module.
const std::vector<TEdit> Customised = {
    {"10", "2", "name", "Dveře"}, {"10", "2", "hide", "1"}, {"10", "2", "cnt", "2"}, {"10", "2", "on", "7"},
    {"10", "4", "change", "1"},   {"10", "1", "sampl", "25"}, {"10", "2", "sampl", "25"}, {"10", "3", "sampl", "25"},
    {"10", "4", "sampl", "25"},   {"11", "3", "name", "Heat"}, {"11", "3", "mde", "6"},  {"11", "3", "len", "12"},
    {"11", "3", "tx", "215"},     {"11", "3", "ty", "-50"},   {"11", "3", "tend", "1"}, {"11", "3", "nosns", "2"},
    {"11", "1", "mde", "2"},      {"11", "1", "len", "9"},    {"13", "1", "tl", "-10.5"}, {"13", "1", "th", "30"},
    {"13", "1", "hide", "1"},     {"13", "1", "snd", "3"},    {"13", "1", "enbw", "1"}, {"8", "0", "name", "Boiler"},
    {"8", "0", "units", "F"},     {"16", "0", "prot", "2"},
};

// The values travel in a chain: a's backup is edited and restored into a, a is backed up again,
// and that second file is restored into b. Each link is compared with Boxes, because the files
// differ in their identification.
TEST_F(ServerBackupTest, BackupRestoredIntoAnotherModuleLeavesEveryValueEqual) {
  TSim a("127.0.0.1", {"--kind", "RS", "--inputs", "4", "--outputs", "3", "--no-setup-menu"});
  TSim b("127.0.0.1", {"--kind", "RS", "--inputs", "4", "--outputs", "3", "--no-setup-menu", "--serial", "346"});
  const std::string wanted = Edited(Backup(a, "a0.xml"), Customised);
  // If b already held the wanted values, the equality at the end would prove nothing.
  ASSERT_NE(Boxes(wanted), Boxes(Backup(b, "b0.xml")));
  Write("a1.xml", wanted);

  TRun r = Server(&a, {"--restore", File("a1.xml")});
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  // The change list gives the old value, then the new one; the simulated input had no name before.
  EXPECT_NE(r.Out.find("  input 2 name: \"\" -> \"Dveře\"\n"), std::string::npos) << r.Out;
  for (const char* line : {"general: done\n", "inputs: done\n", "outputs: done\n", "thermometer: done\n",
                           "serial line: done\n", "check: the module holds the backup's settings\n"})
    EXPECT_NE(r.Out.find(line), std::string::npos) << line << r.Out;
  const std::string fromA = Backup(a, "a2.xml");
  // Compares what the module reports after the restore with the edited file, so each value in
  // Customised must have been written and read back unchanged.
  EXPECT_EQ(Boxes(fromA), Boxes(wanted));

  r = Server(&b, {"--restore", File("a2.xml")});
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("backup of tarvo-0012-0345"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("into tarvo-0012-0346"), std::string::npos) << r.Out;
  const std::string fromB = Backup(b, "b1.xml");
  EXPECT_EQ(Boxes(fromB), Boxes(fromA));
  // Boxes leaves the identification out, so the raw text is searched: b keeps its own id after
  // taking over a's settings.
  EXPECT_NE(fromB.find("id=\"tarvo-0012-0346\""), std::string::npos);

  // Once more changes nothing.
  r = Server(&b, {"--restore", File("a2.xml")});
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  // With no differences left no box is written, so ": done" must not appear after any box name.
  EXPECT_EQ(r.Out.find(": done"), std::string::npos) << r.Out;
}

TEST_F(ServerBackupTest, FilesThatDoNotFitAreRefusedWithTheReason) {
  TSim a("127.0.0.1", {"--kind", "RS", "--inputs", "4", "--outputs", "3", "--no-setup-menu"});
  const std::string file = Backup(a, "a.xml");
  TSim moreInputs("127.0.0.1", {"--kind", "RS", "--inputs", "8", "--outputs", "3", "--no-setup-menu"});
  TSim usb("127.0.0.1", {"--kind", "USB", "--inputs", "4", "--outputs", "3", "--no-setup-menu"});
  TSim older("127.0.0.1", {"--kind", "RS", "--inputs", "4", "--outputs", "3", "--no-setup-menu", "--firmware", "3.20"});
  std::string newer = file;
  // The text format="1" is 10 characters long. If it were not found, replace would throw and end
  // the test instead of letting an unchanged file through.
  newer.replace(newer.find("format=\"1\""), 10, "format=\"7\"");
  Write("newer.xml", newer);
  // The cut takes away the root's closing tag, so the XML is no longer well formed. The next file
  // is well formed and is refused for its content instead.
  Write("broken.xml", file.substr(0, file.size() - 40));
  Write("other.xml", "<?xml version=\"1.0\"?><Root ConnectionString=\"x\"/>");
  struct TRow {
    const char* Case;
    const TSim* Module;  // null: the file is refused before any module is asked
    std::string File;
    int Status;
    const char* Says;
  };
  // Status 3 means the file was read but does not fit; status 1 means it could not be opened at
  // all.
  const std::vector<TRow> rows = {
      {"another I/O count", &moreInputs, File("a.xml"), 3, "this module has 8/3"},
      {"another kind", &usb, File("a.xml"), 3, "another kind of module (serial line); this module is USB"},
      {"a newer format", nullptr, File("newer.xml"), 3, "newer Tarvo FX (format 7"},
      {"a damaged file", nullptr, File("broken.xml"), 3, "damaged"},
      {"another kind of file", nullptr, File("other.xml"), 3, "not a Tarvo FX settings backup"},
      {"no file", nullptr, File("missing.xml"), 1, "cannot open the file"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Case);
    // For rows without a module the connection leads nowhere, so a program that tried the link
    // before checking the file would give a link error and miss the expected reason.
    TRun r = Server(row.Module, {"--restore", row.File});
    EXPECT_EQ(r.Status, row.Status) << r.Out << r.Err;
    EXPECT_NE(r.Err.find(row.Says), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out.find(": done"), std::string::npos) << r.Out;
  }
  // A firmware difference only warns.
  TRun r = Server(&older, {"--restore", File("a.xml")});
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("warning: The backup comes from firmware 3.30; this module has 3.20"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("check: the module holds the backup's settings"), std::string::npos) << r.Out;
  // A module that is not there.
  r = Server(nullptr, {"--backup", File("none.xml")});
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("the link does not open"), std::string::npos) << r.Err;
  // A backup that fails must not leave a file behind that could pass for a real one.
  EXPECT_FALSE(fs::exists(File("none.xml")));
}

// Module a only supplies the file; c receives it while one kind of write is refused. The test then
// looks at three things: the report for each box, the check at the end, and a fresh backup of c.
TEST_F(ServerBackupTest, RefusedBoxIsReportedAndNothingElseClaimed) {
  TSim a("127.0.0.1", {"--kind", "RS", "--inputs", "4", "--outputs", "3", "--no-setup-menu"});
  TSim c("127.0.0.1", {"--kind", "RS", "--inputs", "4", "--outputs", "3", "--no-setup-menu", "--serial", "347"});
  Write("a1.xml", Edited(Backup(a, "a0.xml"), Customised));
  const std::string before = Backup(c, "c0.xml");
  // The module refuses thermostat records: the first changed output (a pulse output, which
  // needs none) gets its name and mode, and the save stops there, before output 3.
  c.Command("fault nak on inst=0x1A");
  TRun r = Server(&c, {"--restore", File("a1.xml")});
  EXPECT_EQ(r.Status, 4) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("outputs: FAILED"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("outputs: done"), std::string::npos) << r.Out;
  for (const char* line : {"general: done\n", "inputs: done\n", "thermometer: done\n", "serial line: done\n"})
    EXPECT_NE(r.Out.find(line), std::string::npos) << line << r.Out;
  // The text before "check:" already names inputs and outputs in the list of changes and the
  // results, so the searches below must see only the check. If the check is missing, substr throws
  // and the test fails.
  const std::string check = r.Out.substr(r.Out.find("check:"));
  EXPECT_NE(check.find("check: fields still differing"), std::string::npos) << r.Out;
  // The old value is still empty because the save stopped before output 3. Output 1 was written
  // before the stop, so it must not be listed.
  EXPECT_NE(check.find("output 3 name: \"\" -> \"Heat\""), std::string::npos) << check;
  EXPECT_NE(check.find("output 3 mde"), std::string::npos) << check;
  EXPECT_EQ(check.find("output 1"), std::string::npos) << check;
  EXPECT_EQ(check.find("input"), std::string::npos) << check;
  c.Command("fault clear");
  const std::string after = Backup(c, "c1.xml");
  // A failed restore is not undone: the boxes that were accepted stay changed in the module.
  EXPECT_NE(Boxes(after), Boxes(before));
  EXPECT_NE(after.find("name=\"Dveře\""), std::string::npos);
  // Output 3 is the only one that Customised gives mode 6.
  EXPECT_EQ(after.find("mde=\"6\""), std::string::npos);  // no thermostat written
}

TEST_F(ServerBackupTest, NetworkSettingsOnlyWithRestoreLink) {
  const std::string host = OwnLoopback(190);
  // The setup port is a fixed number, and two simulators could not both listen on it at one
  // address.
  TSim a(host, {"--kind", "ETH", "--inputs", "2", "--outputs", "2", "--setup-port", "9999"});
  // Two edits touch the network settings in box 1 and one touches an input name in box 10, so the
  // first restore has something to apply and something to hold back.
  const std::string file = Edited(Backup(a, "a0.xml"), {{"1", "0", "mode", "3"}, {"1", "0", "rport", "5000"},
                                                        {"10", "1", "name", "Gate"}});
  Write("a1.xml", file);
  TRun r = Server(&a, {"--restore", File("a1.xml")});
  // Holding back the network settings is not a failure, so the status is still 0, and the check
  // speaks only of the applied settings.
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("Ethernet: not applied: Saving the network settings restarts the module"), std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("add --restore-link"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("check: the module holds the applied settings of the backup"), std::string::npos) << r.Out;
  // The input name has arrived but box 1 still differs, so the boxes cannot be equal yet.
  EXPECT_NE(Boxes(Backup(a, "a2.xml")), Boxes(file));
  r = Server(&a, {"--restore", File("a1.xml"), "--restore-link"});
  EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("Ethernet: done"), std::string::npos) << r.Out;
  // Now box 1 must match too. The backup uses the same host and port as before the restore.
  EXPECT_EQ(Boxes(Backup(a, "a3.xml")), Boxes(file));
}

}  // namespace

#endif
