#pragma once
// Backup and restore of a module's settings. A backup is one XML file holding every
// settings box the module has (inputs 10, outputs 11, thermometer 13, general 8, serial
// line 16, Ethernet 1) in the shape of the settings document, with the module's
// identification, firmware and a format version:
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <tarvofx-settings format="1" saved="2026-05-01T10:03:07Z">
//     <module id="tarvo-0012-0345" device="TARVO RS 8/8" kind="0" firmware="3.30"
//             inputs="8" outputs="8" thermometer="1" sn="0012/0345" mac="" info="..."/>
//     <set box="10"><item id="1" name="Door" hide="0" change="1" sampl="10" cnt="0" on="3" off="4"/>...</set>
//     <set box="11">...</set>  <set box="13">...</set>  <set box="8" units="C" lang="c" name="Hall"/>
//     <set box="16" prot="1" spd="10" addr="49"/>
//   </tarvofx-settings>
//
// The heart of it is the conversion of those settings into the /save.xml documents the
// command controller accepts, one box at a time, with only the items that differ from
// the module's current settings. The command line and the web page both use this unit:
//
//   TSettingsBackup current, backup;  TBackupText why;
//   TakeSettingsBackup(*core.Feed().Picture(), current, why);      // the module now
//   ParseSettingsBackup(fileBytes, backup, why);                    // a file, checked
//   TRestorePlan plan = MakeRestorePlan(backup, current, language);
//   if (!plan.Fits) say(plan.Refusal); else for (box : plan.Boxes) post(box.SaveDocument);
//
// The interface language ("lang" of box 8) belongs to the program, not to the module: it
// is kept in the file as information but never restored.
//
// Thread rules: pure functions on values; any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::core {

struct TModulePicture;

// The newest file format this program writes and reads.
inline constexpr int SettingsBackupFormat = 1;
// The document element of a backup file.
inline constexpr const char* SettingsBackupElement = "tarvofx-settings";

// A message in both of the program's languages.
struct TBackupText {
  std::string Czech;
  std::string English;
  const std::string& In(char language) const { return language == 'e' ? English : Czech; }
  bool Empty() const { return English.empty(); }
};

// One input, output or thermometer (Id 1..), or the single record of a box without
// items (Id 0): its fields by their names in the settings document, values canonical
// (integers in decimal, flags 0/1, degrees in their shortest form).
struct TBackupItem {
  int Id = 0;
  std::vector<std::pair<std::string, std::string>> Fields;
  const std::string* Find(std::string_view name) const;
};

struct TBackupBox {
  int Box = 0;
  std::vector<TBackupItem> Items;
  const TBackupItem* Find(int id) const;
};

// Link kinds of a module, as the identification names them.
enum : int { BackupKindSerial = 0, BackupKindUsb = 1, BackupKindEthernet = 2 };

struct TSettingsBackup {
  int Format = SettingsBackupFormat;
  std::string Saved;         // UTC, "2026-05-01T10:03:07Z"
  // Identification.
  std::string ModuleId;      // "tarvo-0012-0345"
  std::string Device;        // "TARVO RS 8/8"
  int Kind = BackupKindSerial;
  std::string Firmware;      // "3.30"
  int Inputs = 0;
  int Outputs = 0;
  bool Thermometer = false;
  std::string SerialNumber;  // "0012/0345"
  std::string Mac;
  std::string Info;
  // The settings boxes in file order; only boxes the module has.
  std::vector<TBackupBox> Boxes;
  const TBackupBox* Find(int box) const;
};

// The boxes a backup can hold, in the order a restore applies them: general first (the
// temperature unit before the limits that are read in it), the boxes that can cut the
// link last, Ethernet (which restarts the module) at the very end.
const std::vector<int>& BackupBoxOrder();
// "Inputs" / "Vstupy" and so on.
TBackupText BackupBoxName(int box);

// The module's settings now. False with the reason unless the picture holds the
// identification and the configuration.
bool TakeSettingsBackup(const TModulePicture& picture, TSettingsBackup& backup, TBackupText& why);
// The bytes of the backup file (UTF-8 XML).
std::string SettingsBackupText(const TSettingsBackup& backup);
// A backup file, checked: a file that is not a backup, one of a newer format, or one
// with missing or impossible values is refused with the reason.
bool ParseSettingsBackup(std::string_view bytes, TSettingsBackup& backup, TBackupText& why);
// "tarvo-0012-0345-settings-20260501-1003.xml", for downloads.
std::string SettingsBackupFileName(const TSettingsBackup& backup);

// One field whose value differs.
struct TBackupChange {
  int Box = 0;
  int Item = 0;        // Id of the item; 0 for a box without items
  std::string Field;   // as the settings document names it ("name", "mde", ...)
  std::string From;    // the module's value now
  std::string To;      // the backup's
};

// The changes that make box `box` of current as in backup (none when either lacks it).
std::vector<TBackupChange> BackupDifferences(const TSettingsBackup& backup, const TSettingsBackup& current, int box);
// Every change of every box, in the restore order.
std::vector<TBackupChange> BackupDifferences(const TSettingsBackup& backup, const TSettingsBackup& current);

// The /save.xml document that makes box `box` of the module as in the backup: one <set>
// per item that differs, each complete; empty when nothing differs. Box 8 carries the
// interface language given (the program's, which a restore leaves as it is).
std::string BackupSaveDocument(const TSettingsBackup& backup, const TSettingsBackup& current, int box,
                               char language);

// What restoring a backup into the module would do.
struct TRestoreBox {
  int Box = 0;
  std::vector<TBackupChange> Changes;
  std::string SaveDocument;  // empty when nothing differs
  // Applying it can cut the link: the Ethernet settings (the module restarts) and a
  // serial line whose speed changes. Such a box is applied only when asked for.
  bool CutsLink = false;
  TBackupText LinkWarning;   // why, when CutsLink
};

struct TRestorePlan {
  bool Fits = false;
  TBackupText Refusal;                // when it does not fit
  std::vector<TBackupText> Warnings;  // when it fits (a firmware difference)
  std::vector<TRestoreBox> Boxes;     // in the restore order, every box of the backup
};

// Whether the backup fits the module (the same kind, input and output counts and
// thermometer; refused otherwise), and the boxes with their changes and documents.
TRestorePlan MakeRestorePlan(const TSettingsBackup& backup, const TSettingsBackup& current, char language);

}  // namespace tarvo::core
