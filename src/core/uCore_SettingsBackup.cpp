// Backup files of a module's settings, their checks, differences and save documents.
#include "core/uCore_SettingsBackup.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>
#include <sstream>

#include <pugixml.hpp>

#include "core/uCore_DataManager.h"
#include "core/uCore_EthernetConfiguration.h"
#include "core/uCore_ModulePicture.h"
#include "core/uCore_XMLDataConvertor.h"
#include "foundation/uCodePage.h"
#include "foundation/uXmlUtils.h"

namespace tarvo::core {

namespace {

// Selects the branch of Canonical that checks a file's value and brings it to one spelling. Only
// Text and Int use the bounds in TFieldRule; Degrees has its limits in the branch itself.
enum class TKind { Text, Flag, Int, Degrees, Unit, IPv4, Language };

// One field: its name in the settings document and the backup, the attribute of the
// /save.xml <set> element that writes it (null: never restored), and what it may hold
// (Text: at most Max bytes in windows-1250; Int: Min..Max).
struct TFieldRule {
  const char* Name;
  const char* Save;
  TKind Kind;
  int Min = 0;
  int Max = 0;
  bool Modern = false;  // firmware before 3.30 has no such setting
};

// A box with items keeps its fields on item children; one without keeps them on the set element,
// and its ItemSave is null because no item number is sent.
struct TBoxRule {
  int Box;
  bool HasItems;         // inputs, outputs, thermometer: one <item> each
  const char* ItemSave;  // the save attribute of the item's number
  std::vector<TFieldRule> Fields;
};

constexpr int NameBytes = 18;      // the name record of an input or output
constexpr int LocationBytes = 15;  // the user-name record's text

// The field order here is also the order in which a record is read, compared and written. Save
// attributes are mapped per box, so one field name can have different targets: hide is num5 for
// box 10 but num4 for box 11. The table is built on the first call and never changes, so pointers
// from RuleOf stay valid.
const std::vector<TBoxRule>& Rules() {
  static const std::vector<TBoxRule> rules = {
      {8, false, nullptr,
       {{"units", "str3", TKind::Unit, 0, 0, true}, {"lang", nullptr, TKind::Language},
        {"name", "str1", TKind::Text, 0, LocationBytes}}},
      {10, true, "num1",
       {{"name", "str1", TKind::Text, 0, NameBytes},
        {"hide", "num5", TKind::Flag},
        {"change", "num6", TKind::Flag},
        {"sampl", "num7", TKind::Int, 0, 255, true},
        {"cnt", "num4", TKind::Int, 0, 3},
        {"on", "num2", TKind::Int, 0, 255},
        {"off", "num3", TKind::Int, 0, 255}}},
      {11, true, "num1",
       {{"name", "str1", TKind::Text, 0, NameBytes},
        {"hide", "num4", TKind::Flag},
        {"on", "num2", TKind::Int, 0, 255},
        {"off", "num3", TKind::Int, 0, 255},
        {"mde", "num6", TKind::Int, 0, 6},
        {"len", "num7", TKind::Int, 0, 255},
        {"tx", "num0", TKind::Int, -32768, 32767, true},
        {"ty", "num5", TKind::Int, -32768, 32767, true},
        {"tend", "num8", TKind::Flag, 0, 0, true},
        {"nosns", "num9", TKind::Int, 0, 2, true}}},
      {13, true, "num1",
       {{"snd", "num3", TKind::Int, -32768, 32767},
        {"hide", "num4", TKind::Flag},
        {"tl", "str2", TKind::Degrees},
        {"th", "str1", TKind::Degrees},
        {"enbw", "num2", TKind::Flag}}},
      {16, false, nullptr,
       {{"prot", "num3", TKind::Int, 1, 2}, {"spd", "num2", TKind::Int, 0, 11}, {"addr", "num1", TKind::Int, 0, 254}}},
      // A local data port of 1 would reset the network settings instead of writing them.
      {1, false, nullptr,
       {{"ip", "ip1", TKind::IPv4},
        {"mask", "ip2", TKind::IPv4},
        {"gate", "ip3", TKind::IPv4},
        {"dip", "ip4", TKind::IPv4},
        {"wport", "num1", TKind::Int, 0, 65535},
        {"lport", "num2", TKind::Int, 2, 65535},
        {"rip", "ip5", TKind::IPv4},
        {"rport", "num4", TKind::Int, 0, 65535},
        {"mode", "num3", TKind::Int, 0, 255},
        {"mport", "num5", TKind::Int, 0, 65535}}},
  };
  return rules;
}

// Null means that the box has no rule; ReadSets skips such a box and BackupDifferences finds no
// changes in it.
const TBoxRule* RuleOf(int box) {
  for (const TBoxRule& r : Rules())
    if (r.Box == box) return &r;
  return nullptr;
}

std::string Format(std::string text, const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string mark = "{" + std::to_string(i) + "}";
    // The search resumes behind the inserted text, so an argument that contains its own mark is
    // not expanded again and the loop ends.
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + args[i].size()))
      text.replace(at, mark.size(), args[i]);
  }
  return text;
}

TBackupText Text(const char* czech, const char* english, const std::vector<std::string>& args = {}) {
  return {Format(czech, args), Format(english, args)};
}

TBackupText operator+(const TBackupText& a, const TBackupText& b) { return {a.Czech + b.Czech, a.English + b.English}; }

TBackupText KindName(int kind) {
  switch (kind) {
    case BackupKindSerial: return Text("sériová linka", "serial line");
    case BackupKindEthernet: return Text("Ethernet", "Ethernet");
    default: return Text("USB", "USB");
  }
}

// Where a bad value sits, for the reason: "box 10 (inputs), item 3, field name".
TBackupText Where(int box, int item, const std::string& field) {
  TBackupText name = BackupBoxName(box);
  std::string cs = "box " + std::to_string(box) + " (" + name.Czech + ")";
  std::string en = "box " + std::to_string(box) + " (" + name.English + ")";
  if (item > 0) {
    cs += ", položka " + std::to_string(item);
    en += ", item " + std::to_string(item);
  }
  if (!field.empty()) {
    cs += ", pole " + field;
    en += ", field " + field;
  }
  return {cs, en};
}

TBackupText Damaged(const TBackupText& what) {
  return {"Soubor zálohy je poškozený: " + what.Czech + ".", "The backup file is damaged: " + what.English + "."};
}

// Prints the parsed number again instead of keeping the text, so that one number has one spelling
// when BackupDifferences compares strings. On failure canonical keeps its old content.
bool IntText(const std::string& text, int min, int max, std::string& canonical) {
  std::int32_t v = 0;
  if (!::TryParseInt32(text, v) || v < min || v > max) return false;
  canonical = std::to_string(v);
  return true;
}

// A value of the file in its canonical form; false when the field cannot hold it.
bool Canonical(const TFieldRule& rule, const std::string& text, std::string& out) {
  switch (rule.Kind) {
    case TKind::Text: {
      bool exact = true;
      // The limit counts windows-1250 bytes, not UTF-8 bytes: a name of 18 letters ž fits the 18
      // bytes of an input name although it takes 36 bytes in UTF-8. The converted bytes serve only
      // for the check; the value kept is the UTF-8 text.
      std::string bytes = Utf8ToCp1250(text, &exact);
      bool controls = false;
      for (unsigned char c : bytes) controls = controls || c < 0x20;
      if (!exact || controls || static_cast<int>(bytes.size()) > rule.Max) return false;
      out = text;
      return true;
    }
    case TKind::Flag: {
      bool b = false;
      if (!::TryParseBool(text, b)) return false;
      out = b ? "1" : "0";
      return true;
    }
    case TKind::Int: return IntText(text, rule.Min, rule.Max, out);
    case TKind::Degrees: {
      double v = 0;
      // A NaN would slip through the range check below, since both of its comparisons are false
      // for it.
      if (!::TryParseFloat(text, v) || !std::isfinite(v)) return false;
      // Degrees are kept to tenths within a signed 16-bit range: 21.46 gives 214.6, rounds to 215
      // and comes out as 21.5. The bounds apply after rounding, so 3276.74 passes as 32767 tenths,
      // while 3276.75 rounds to 32768 and is refused.
      const double tenths = std::round(v * 10.0);
      if (tenths < -32768 || tenths > 32767) return false;
      out = ShortestDouble(tenths / 10.0);
      return true;
    }
    case TKind::Unit: {
      if (text.size() != 1) return false;
      const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
      if (c != 'C' && c != 'F' && c != 'K') return false;
      out = std::string(1, c);
      return true;
    }
    case TKind::IPv4: {
      TIPv4 ip{};
      if (!ParseIPv4(text, ip)) return false;
      out = IPv4ToText(ip);
      return true;
    }
    // Accepted without a check because its rule has no save attribute, so the value never reaches
    // a save document.
    case TKind::Language: out = text; return true;
  }
  return false;
}

// The fields of one record; with check, every field must be there and valid.
bool ReadFields(const pugi::xml_node& node, const TBoxRule& rule, int item, bool check, TBackupItem& out,
                TBackupText& why) {
  out.Fields.clear();
  for (const TFieldRule& f : rule.Fields) {
    pugi::xml_attribute a = node.attribute(f.Name);
    if (!a) {
      if (!check) continue;
      why = Damaged(Where(rule.Box, item, f.Name) + Text(" chybí", " is missing"));
      return false;
    }
    // Without check the attribute text goes in as it stands. With check Canonical overwrites it
    // with the single spelling that the comparisons rely on.
    std::string value = a.value();
    if (check && !Canonical(f, a.value(), value)) {
      why = Damaged(Where(rule.Box, item, f.Name) +
                    Text(": hodnota „{0}“ nejde do modulu uložit", ": the value \"{0}\" cannot be stored", {a.value()}));
      return false;
    }
    // Attributes without a rule are never looked up, so unknown ones are dropped and Fields
    // follows the rule order, not the document's order.
    out.Fields.emplace_back(f.Name, value);
  }
  return true;
}

// The <set> children of root into boxes. With check (a file), values are checked and
// canonical, and the items must be those the module element announces.
bool ReadSets(const pugi::xml_node& root, TSettingsBackup& backup, bool check, TBackupText& why) {
  // With check, the Kind, Inputs, Outputs and Thermometer of backup must be filled before this
  // runs, because the boxes are judged against them. On false, Boxes may hold those read so far.
  backup.Boxes.clear();
  std::set<int> seen;
  for (pugi::xml_node set : root.children("set")) {
    const int box = ReadAttrInteger(set, "box", 0);
    const TBoxRule* rule = RuleOf(box);
    if (rule == nullptr) continue;  // the device's identification, or a box of a later program
    // insert reports false in second when the number was there already. TSettingsBackup::Find
    // returns the first match, so a second copy of a box would otherwise be ignored silently.
    if (!seen.insert(box).second) {
      why = Damaged(Where(box, 0, "") + Text(" je v souboru dvakrát", " is there twice"));
      return false;
    }
    if (check) {
      // The serial box needs a serial module, the Ethernet box an Ethernet one and the thermometer
      // box a thermometer, so a USB module's file may hold neither 16 nor 1. Boxes 8, 10 and 11
      // fit every kind.
      const bool belongs = box == 16   ? backup.Kind == BackupKindSerial
                           : box == 1  ? backup.Kind == BackupKindEthernet
                           : box == 13 ? backup.Thermometer
                                       : true;
      if (!belongs) {
        why = Damaged(Where(box, 0, "") + Text(" k takovému modulu nepatří", " does not belong to such a module"));
        return false;
      }
    }
    TBackupBox b;
    b.Box = box;
    if (rule->HasItems) {
      for (pugi::xml_node node : set.children("item")) {
        TBackupItem item;
        item.Id = ReadAttrInteger(node, "id", 0);
        if (!ReadFields(node, *rule, item.Id, check, item, why)) return false;
        b.Items.push_back(std::move(item));
      }
      if (check) {
        const int expected = box == 10 ? backup.Inputs : box == 11 ? backup.Outputs : 1;
        std::set<int> ids;
        for (const TBackupItem& item : b.Items)
          if (item.Id >= 1 && item.Id <= expected) ids.insert(item.Id);
        // Both sizes are needed. With 8 expected, ids 1 to 7 and a second 7 make 8 items but only
        // 7 distinct ids; ids 1 to 8 and a second 8 make 8 distinct ids but 9 items. A missing id
        // reads as 0 and is not counted in ids.
        if (static_cast<int>(b.Items.size()) != expected || static_cast<int>(ids.size()) != expected) {
          why = Damaged(Where(box, 0, "") + Text(": má mít položky 1 až {0}, každou jednou",
                                                 ": must have the items 1 to {0}, each once",
                                                 {std::to_string(expected)}));
          return false;
        }
      }
    } else {
      // A box without items becomes one item with Id 0, so that the comparing code can treat every
      // box as a list.
      TBackupItem item;
      if (!ReadFields(set, *rule, 0, check, item, why)) return false;
      b.Items.push_back(std::move(item));
    }
    backup.Boxes.push_back(std::move(b));
  }
  return true;
}

std::string FirmwareText(double version) {
  char text[32];
  // Two decimals are the form FirmwareOk demands: 3.3 becomes 3.30, and equal versions then
  // compare equal as text in MakeRestorePlan.
  std::snprintf(text, sizeof text, "%.2f", version);
  return text;
}

// "3.30" and friends: digits, one dot, two digits.
bool FirmwareOk(const std::string& text) {
  const std::size_t dot = text.find('.');
  // The length test asks for two characters after the first dot: for 3.30 the size is 4 and the
  // dot is at 1, which leaves 3 with the dot; 3.3 leaves 2 and fails. A second dot fails the digit
  // test below.
  if (dot == std::string::npos || dot == 0 || text.size() - dot != 3) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != dot && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

bool Modern(const TSettingsBackup& b) {
  double version = 0;
  return ::TryParseFloat(b.Firmware, version) && IsModernFirmware(version);
}

std::string UtcText(std::int64_t ms) {
  // The division drops the milliseconds: 12500 gives 1970-01-01T00:00:12Z. gmtime_r fills the
  // local tm instead of shared static storage, which lets several threads call this at once.
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string Serialize(const pugi::xml_document& doc, unsigned flags) {
  std::ostringstream os;
  doc.save(os, "  ", flags, pugi::encoding_utf8);
  return os.str();
}

}  // namespace

// The pointer leads into Fields and may dangle once that vector changes. Null means that the
// record lacks the field, which is not the same as a field with empty text.
const std::string* TBackupItem::Find(std::string_view name) const {
  for (const auto& [n, v] : Fields)
    if (n == name) return &v;
  return nullptr;
}

const TBackupItem* TBackupBox::Find(int id) const {
  for (const TBackupItem& i : Items)
    if (i.Id == id) return &i;
  return nullptr;
}

const TBackupBox* TSettingsBackup::Find(int box) const {
  for (const TBackupBox& b : Boxes)
    if (b.Box == box) return &b;
  return nullptr;
}

// MakeRestorePlan and the BackupDifferences for all boxes both walk this list, so a box with a
// rule but no place here would be parsed and then never restored.
const std::vector<int>& BackupBoxOrder() {
  static const std::vector<int> order = {8, 10, 11, 13, 16, 1};
  return order;
}

TBackupText BackupBoxName(int box) {
  switch (box) {
    case 1: return Text("Ethernet", "Ethernet");
    case 8: return Text("obecné", "general");
    case 10: return Text("vstupy", "inputs");
    case 11: return Text("výstupy", "outputs");
    case 13: return Text("teploměr", "thermometer");
    case 16: return Text("sériová linka", "serial line");
    default: return Text("box {0}", "box {0}", {std::to_string(box)});
  }
}

bool TakeSettingsBackup(const TModulePicture& picture, TSettingsBackup& backup, TBackupText& why) {
  // Must come before the configuration is touched, which is dereferenced just below.
  if (!picture.Valid) {
    why = Text("Nastavení modulu ještě nejsou načtena; zkuste to za chvíli znovu.",
               "The module's settings have not been read yet; try again in a moment.");
    return false;
  }
  const DM_TInfoData& info = picture.Info;
  const DM_TConfigurationData& c = *picture.Configuration;
  backup = {};
  backup.Saved = UtcText(picture.TimeMs);
  backup.ModuleId = picture.ModuleId();
  backup.Device = info.Device;
  // A kind above 2 is taken as USB, since ParseSettingsBackup accepts only 0 to 2.
  backup.Kind = info.Kind <= 2 ? static_cast<int>(info.Kind) : static_cast<int>(BackupKindUsb);
  backup.Firmware = FirmwareText(info.Version);
  backup.Inputs = static_cast<int>(c.Inputs.size());
  backup.Outputs = static_cast<int>(c.Outputs.size());
  backup.Thermometer = !c.Thermometers.empty();

  // The same document the settings page reads, so both show the same values.
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("root");
  AppendSettingsSets(root, info, c, picture.Language);
  // Box 12 carries the identification and has no rule, so ReadSets passes over it and its values
  // are taken here. If the set is not there, pugixml's null node yields empty strings.
  pugi::xml_node device = root.find_child_by_attribute("set", "box", "12");
  backup.SerialNumber = device.attribute("sn").value();
  backup.Mac = device.attribute("mac").value();
  backup.Info = device.attribute("info").value();
  // No check: the module's values are taken as they are, without canonical spelling or a
  // comparison of the item count.
  return ReadSets(root, backup, false, why);
}

std::string SettingsBackupText(const TSettingsBackup& backup) {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node root = doc.append_child(SettingsBackupElement);
  root.append_attribute("format") = backup.Format;
  root.append_attribute("saved") = backup.Saved.c_str();
  pugi::xml_node m = root.append_child("module");
  m.append_attribute("id") = backup.ModuleId.c_str();
  m.append_attribute("device") = backup.Device.c_str();
  m.append_attribute("kind") = backup.Kind;
  m.append_attribute("firmware") = backup.Firmware.c_str();
  m.append_attribute("inputs") = backup.Inputs;
  m.append_attribute("outputs") = backup.Outputs;
  m.append_attribute("thermometer") = backup.Thermometer ? 1 : 0;
  m.append_attribute("sn") = backup.SerialNumber.c_str();
  m.append_attribute("mac") = backup.Mac.c_str();
  m.append_attribute("info") = backup.Info.c_str();
  for (const TBackupBox& b : backup.Boxes) {
    pugi::xml_node set = root.append_child("set");
    set.append_attribute("box") = b.Box;
    const TBoxRule* rule = RuleOf(b.Box);
    for (const TBackupItem& item : b.Items) {
      // The fields land on the set element itself unless the box has items; then each item gets a
      // child of its own. ReadSets expects this layout back.
      pugi::xml_node target = set;
      if (rule != nullptr && rule->HasItems) {
        target = set.append_child("item");
        target.append_attribute("id") = item.Id;
      }
      for (const auto& [name, value] : item.Fields) target.append_attribute(name.c_str()) = value.c_str();
    }
  }
  return Serialize(doc, pugi::format_indent);
}

bool ParseSettingsBackup(std::string_view bytes, TSettingsBackup& backup, TBackupText& why) {
  backup = {};
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default);
  if (!parsed) {
    why = Damaged(Text("není to platné XML ({0}, bajt {1})", "it is not well-formed XML ({0}, byte {1})",
                       {parsed.description(), std::to_string(parsed.offset)}));
    return false;
  }
  pugi::xml_node root = doc.document_element();
  if (std::string(root.name()) != SettingsBackupElement) {
    why = Text("Soubor není záloha nastavení Tarvo FX.", "The file is not a Tarvo FX settings backup.");
    return false;
  }
  std::string format;
  // The format is judged before the rest, so a file from a newer program gets the advice to update
  // instead of a complaint about contents this one does not know. A value that is absent or below
  // 1 is reported as missing.
  if (!IntText(root.attribute("format").value(), 1, 1 << 30, format)) {
    why = Damaged(Text("chybí číslo formátu", "the format number is missing"));
    return false;
  }
  backup.Format = std::stoi(format);
  if (backup.Format > SettingsBackupFormat) {
    why = Text("Zálohu uložila novější verze Tarvo FX (formát {0}; tento program čte formát {1}). Aktualizujte program.",
               "The backup was saved by a newer Tarvo FX (format {0}; this program reads format {1}). "
               "Update the program.",
               {format, std::to_string(SettingsBackupFormat)});
    return false;
  }
  backup.Saved = root.attribute("saved").value();
  pugi::xml_node m = root.child("module");
  std::string kind, inputs, outputs, thermometer;
  backup.Firmware = m.attribute("firmware").value();
  // A missing module element gives empty attributes in pugixml, so reading the firmware above does
  // no harm and the first test here catches it. The kind and the counts must be settled at this
  // point because ReadSets judges the boxes by them.
  if (!m || !IntText(m.attribute("kind").value(), 0, 2, kind) || !IntText(m.attribute("inputs").value(), 0, 255, inputs) ||
      !IntText(m.attribute("outputs").value(), 0, 255, outputs) ||
      !IntText(m.attribute("thermometer").value(), 0, 1, thermometer) || !FirmwareOk(backup.Firmware)) {
    why = Damaged(Text("chybí popis modulu (druh, počty vstupů a výstupů, teploměr, firmware)",
                       "the module's description (kind, input and output counts, thermometer, firmware) is missing"));
    return false;
  }
  backup.ModuleId = m.attribute("id").value();
  backup.Device = m.attribute("device").value();
  backup.Kind = std::stoi(kind);
  backup.Inputs = std::stoi(inputs);
  backup.Outputs = std::stoi(outputs);
  backup.Thermometer = thermometer == "1";
  backup.SerialNumber = m.attribute("sn").value();
  backup.Mac = m.attribute("mac").value();
  backup.Info = m.attribute("info").value();
  if (!ReadSets(root, backup, true, why)) return false;
  // A file may leave boxes out, and unknown ones are skipped, but one with no known box at all is
  // refused.
  if (backup.Boxes.empty()) {
    why = Damaged(Text("neobsahuje žádné nastavení", "it holds no settings"));
    return false;
  }
  return true;
}

std::string SettingsBackupFileName(const TSettingsBackup& backup) {
  std::string stamp;
  // Keeps the date, hours and minutes and drops the seconds: 2026-05-01T10:03:07Z becomes
  // 202605011003, 12 digits, and the dash at 8 makes 20260501-1003. A time with another number of
  // digits keeps them without a dash.
  for (char c : backup.Saved.substr(0, 16))  // "2026-05-01T10:03"
    if (std::isdigit(static_cast<unsigned char>(c))) stamp += c;
  if (stamp.size() == 12) stamp.insert(8, "-");
  std::string id;
  // ParseSettingsBackup takes the id as the file gives it, so characters such as slashes and dots
  // are dropped before it becomes part of a file name.
  for (char c : backup.ModuleId)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') id += c;
  return (id.empty() ? std::string("tarvo") : id) + "-settings" + (stamp.empty() ? "" : "-" + stamp) + ".xml";
}

std::vector<TBackupChange> BackupDifferences(const TSettingsBackup& backup, const TSettingsBackup& current, int box) {
  std::vector<TBackupChange> changes;
  const TBoxRule* rule = RuleOf(box);
  const TBackupBox* want = backup.Find(box);
  if (rule == nullptr || want == nullptr) return changes;
  // When current has no such box or item, each restorable field the backup holds counts as
  // changed, with an empty From.
  const TBackupBox* have = current.Find(box);
  // What the module's firmware lacks is sent along but never counts as a change.
  const bool modern = Modern(current);
  for (const TBackupItem& item : want->Items) {
    const TBackupItem* now = have != nullptr ? have->Find(item.Id) : nullptr;
    for (const TFieldRule& f : rule->Fields) {
      // Skips what is not compared: lang has no save attribute, and sampl of box 10, for example,
      // is passed over when current's firmware is not modern.
      if (f.Save == nullptr || (f.Modern && !modern)) continue;
      const std::string* to = item.Find(f.Name);
      if (to == nullptr) continue;
      const std::string* from = now != nullptr ? now->Find(f.Name) : nullptr;
      // Values are compared as text, which is why Canonical reduces a file's values to one
      // spelling.
      if (from != nullptr && *from == *to) continue;
      changes.push_back({box, item.Id, f.Name, from != nullptr ? *from : std::string(), *to});
    }
  }
  return changes;
}

std::vector<TBackupChange> BackupDifferences(const TSettingsBackup& backup, const TSettingsBackup& current) {
  std::vector<TBackupChange> all;
  for (int box : BackupBoxOrder()) {
    std::vector<TBackupChange> some = BackupDifferences(backup, current, box);
    all.insert(all.end(), some.begin(), some.end());
  }
  return all;
}

std::string BackupSaveDocument(const TSettingsBackup& backup, const TSettingsBackup& current, int box,
                               char language) {
  // The changes only choose the items. A chosen item is sent with all its writable fields, so a
  // new on value for input 3 goes out as num2 together with num1 3, the name, hide and the rest.
  const std::vector<TBackupChange> changes = BackupDifferences(backup, current, box);
  if (changes.empty()) return {};
  // This lookup and backup.Find below cannot give null here, since BackupDifferences returns no
  // changes when either fails.
  const TBoxRule& rule = *RuleOf(box);
  std::set<int> changed;
  for (const TBackupChange& c : changes) changed.insert(c.Item);
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("root");
  for (const TBackupItem& item : backup.Find(box)->Items) {
    if (changed.count(item.Id) == 0) continue;
    pugi::xml_node set = root.append_child("set");
    set.append_attribute("box") = box;
    if (rule.HasItems) set.append_attribute(rule.ItemSave) = item.Id;
    for (const TFieldRule& f : rule.Fields) {
      const std::string* value = item.Find(f.Name);
      if (f.Save != nullptr && value != nullptr) set.append_attribute(f.Save) = value->c_str();
    }
    // lang has no save attribute, so str2 is filled from the caller's language rather than from
    // the backup.
    if (box == 8) set.append_attribute("str2") = std::string(1, language).c_str();
  }
  return Serialize(doc, pugi::format_raw | pugi::format_no_declaration);
}

TRestorePlan MakeRestorePlan(const TSettingsBackup& backup, const TSettingsBackup& current, char language) {
  TRestorePlan plan;
  // Each refusal returns with Fits false and Boxes empty, so there is no document to send. The
  // checks go from kind to counts to thermometer, and only the first mismatch is reported.
  if (backup.Kind != current.Kind) {
    const TBackupText a = KindName(backup.Kind), b = KindName(current.Kind);
    plan.Refusal = {Format("Záloha je z modulu jiného druhu ({0}); tento modul je {1}.", {a.Czech, b.Czech}),
                    Format("The backup is of another kind of module ({0}); this module is {1}.", {a.English, b.English})};
    return plan;
  }
  if (backup.Inputs != current.Inputs || backup.Outputs != current.Outputs) {
    plan.Refusal = Text("Záloha je z modulu se vstupy/výstupy {0}/{1}; tento modul má {2}/{3}.",
                        "The backup is of a module with {0}/{1} inputs/outputs; this module has {2}/{3}.",
                        {std::to_string(backup.Inputs), std::to_string(backup.Outputs), std::to_string(current.Inputs),
                         std::to_string(current.Outputs)});
    return plan;
  }
  if (backup.Thermometer != current.Thermometer) {
    plan.Refusal = backup.Thermometer
                       ? Text("Záloha je z modulu s teploměrem; tento modul teploměr nemá.",
                              "The backup is of a module with a thermometer; this module has none.")
                       : Text("Záloha je z modulu bez teploměru; tento modul teploměr má.",
                              "The backup is of a module without a thermometer; this module has one.");
    return plan;
  }
  plan.Fits = true;
  // A differing firmware warns but does not refuse. The first wording applies when the backup is
  // modern and the module is not; other differences, such as an older backup for a newer module,
  // get the general one.
  if (backup.Firmware != current.Firmware)
    plan.Warnings.push_back(
        Modern(backup) && !Modern(current)
            ? Text("Záloha je z firmwaru {0}, tento modul má {1}: co firmware před 3.30 nezná (vzorkování, termostaty, "
                   "jednotky teploty), se vynechá.",
                   "The backup comes from firmware {0}; this module has {1}: what firmware before 3.30 lacks "
                   "(sampling, thermostats, temperature units) is left out.",
                   {backup.Firmware, current.Firmware})
            : Text("Záloha je z firmwaru {0}, tento modul má {1}; zkontrolujte výsledek.",
                   "The backup comes from firmware {0}; this module has {1}; check the result.",
                   {backup.Firmware, current.Firmware}));
  for (int box : BackupBoxOrder()) {
    if (backup.Find(box) == nullptr) continue;
    TRestoreBox r;
    r.Box = box;
    r.Changes = BackupDifferences(backup, current, box);
    // Computes the same differences again, so the document is empty exactly when Changes is. A box
    // without changes still stays in the plan.
    r.SaveDocument = BackupSaveDocument(backup, current, box, language);
    if (box == 1 && !r.Changes.empty()) {
      r.CutsLink = true;
      r.LinkWarning = Text("Uložení nastavení sítě restartuje modul a spojení se přeruší; mění-li se IP adresa, "
                           "připojte se pak na novou.",
                           "Saving the network settings restarts the module and cuts the connection; if the IP "
                           "address changes, connect to the new one afterwards.");
    }
    // On the serial line only spd counts as cutting the link; a new addr or prot alone leaves
    // CutsLink false.
    for (const TBackupChange& c : r.Changes)
      if (box == 16 && c.Field == "spd") {
        r.CutsLink = true;
        // stoi relies on a checked backup: ParseSettingsBackup lets spd be only 0 to 11.
        const std::string baud = std::to_string(BaudRateFromIndex(std::stoi(c.To)));
        r.LinkWarning = Text("Rychlost linky se změní na {0} Bd: spojení se přeruší, dokud se nepřipojíte touto rychlostí.",
                             "The line speed changes to {0} Bd: the connection drops until you connect at that speed.",
                             {baud});
      }
    plan.Boxes.push_back(std::move(r));
  }
  return plan;
}

}  // namespace tarvo::core
