// The settings backup from the command line.
#include "app/uSettingsBackupCommand.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "app/uAtomicFile.h"
#include "comm/transports/uInetSocketFunctions.h"
#include "comm/transports/uPortOpenFailure.h"
#include "core/uCore_SettingsBackup.h"
#include "core/uCore_TarvoFX.h"
#include "web/uWebHandler.h"

namespace tarvo::app {

namespace {

using tarvo::core::TBackupChange;
using tarvo::core::TBackupText;
using tarvo::core::TRestoreBox;
using tarvo::core::TSettingsBackup;

// A backup of the largest module (64 inputs, 127 outputs) is under 30 kB; anything far
// bigger is no backup.
constexpr std::size_t FileLimit = 1 << 20;

// Picks the text in the person's language, from a Czech and English pair or from a TBackupText
// asked with the same letter. In a pair only 'e' selects English.
class TSay {
 public:
  explicit TSay(char language) : FLanguage(language) {}
  const char* operator()(const char* czech, const char* english) const { return FLanguage == 'e' ? english : czech; }
  const std::string& operator()(const TBackupText& text) const { return text.In(FLanguage); }
  char Language() const { return FLanguage; }

 private:
  char FLanguage;
};

// Connects the core to the module and waits until its settings are read.
class TModuleSession {
 public:
  TModuleSession(const TBackupCommand& c, const TSay& say) : FCommand(c), FSay(say) {}

  bool Open(std::string& why) {
    if (FCommand.ConnectionString.empty()) {
      why = FSay("žádné spojení: zadejte --connect nebo ConnectionString v souboru nastavení",
                 "no connection: give --connect, or ConnectionString in the settings file");
      return false;
    }
    tarvo::core::TTarvoManager& manager = *FCore.TarvoManager();
    manager.Tarvo->SetTimeout(FCommand.DeviceTimeoutMs);
    manager.SetConnectionString(FCommand.ConnectionString);
    // Held to the end of Open, so setting the address, connecting and the first ReadInfo all
    // happen under it. It is released before Read starts to wait for the poll thread.
    TWriteGuard<tarvo::core::TTarvoManager> guard(manager);
    manager.Tarvo->SetAddress(static_cast<std::uint8_t>(FCommand.Address));
    // Clears what an earlier attempt left, so that the error read after a failed Connect belongs
    // to this one.
    tarvo::comm::SetLastSocketError({});
    if (!manager.Connect()) {
      why = std::string(FSay("spojení nejde otevřít: ", "the link does not open: ")) + FCommand.ConnectionString;
      tarvo::comm::TPortOpenError port;
      if (tarvo::comm::LinkOpenFailure(manager.GetCommunicationInterface().get(), port))
        why += "\n" + port.Text(FSay.Language());
      else if (tarvo::comm::LastSocketError().Kind != tarvo::comm::TSocketErrorKind::None)
        why += " (" + tarvo::comm::SocketErrorText(tarvo::comm::LastSocketError()) + ")";
      return false;
    }
    // One lost answer is forgiven: the second ReadInfo runs only when the first failed.
    if (!manager.Tarvo->ReadInfo() && !manager.Tarvo->ReadInfo()) {
      why = std::string(FSay("modul na adrese ", "no module answers at address ")) + std::to_string(FCommand.Address) +
            FSay(" neodpovídá; zkontrolujte adresu a spojení (neběží tarvofx-server, který modul drží?)",
                 "; check the address and the link (is a running tarvofx-server holding the module?)");
      return false;
    }
    return true;
  }

  // The module's settings once the poll thread has read them all; with `stale`, read
  // anew after that configuration (a save makes the poll thread read it again).
  bool Read(TSettingsBackup& current, std::string& why,
            const std::shared_ptr<const tarvo::core::DM_TConfigurationData>& stale = nullptr) {
    // Subscribed before the current picture is taken, so a picture published between the two steps
    // waits in the subscription and is not missed.
    auto subscription = FCore.Feed().Subscribe("settings-backup", 4);
    // A fixed end time, so events of other types cannot stretch the wait: with 20000 ms, an event
    // after 5000 ms leaves 15000 ms for the next one.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(FCommand.ReadTimeoutMs);
    std::shared_ptr<const tarvo::core::TModulePicture> picture = FCore.Feed().Picture();
    // The stale configuration is compared by pointer, not by content: one read again into a new
    // object counts as new even when its values are the same. Without stale a picture that is
    // already valid ends the wait at once.
    while (!picture->Valid || (stale && picture->Configuration == stale)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        why = std::string(FSay("nastavení modulu se nepodařilo načíst do ", "the module's settings were not read within ")) +
              std::to_string(FCommand.ReadTimeoutMs / 1000) + " s";
        return false;
      }
      tarvo::core::TModuleEvent e;
      if (subscription->Next(e, left) && e.Type == tarvo::core::TModuleEventType::Picture && e.Picture)
        picture = e.Picture;
    }
    TBackupText text;
    if (!tarvo::core::TakeSettingsBackup(*picture, current, text)) {
      why = FSay(text);
      return false;
    }
    return true;
  }

  tarvo::core::TTarvoFX& Core() { return FCore; }

 private:
  // Kept as references, so the command and the TSay must outlive the session; both commands
  // declare say before it.
  const TBackupCommand& FCommand;
  const TSay& FSay;
  tarvo::core::TTarvoFX FCore;
};

std::string Describe(const TSettingsBackup& b) {
  return b.ModuleId + " (" + b.Device + ", firmware " + b.Firmware + ")";
}

// "input 3 name", "general name": where a change is.
std::string Place(const TSay& say, const TBackupChange& c) {
  std::string item;
  // Boxes 10 and 11 hold entries for single inputs or outputs, so the item number is named; the
  // others go by the box name.
  if (c.Box == 10) item = std::string(say("vstup ", "input ")) + std::to_string(c.Item);
  else if (c.Box == 11) item = std::string(say("výstup ", "output ")) + std::to_string(c.Item);
  else item = say(tarvo::core::BackupBoxName(c.Box));
  return item + " " + c.Field;
}

void ListChanges(const TSay& say, const std::vector<TBackupChange>& changes, std::ostream& out) {
  for (const TBackupChange& c : changes) out << "  " << Place(say, c) << ": \"" << c.From << "\" -> \"" << c.To << "\"\n";
}

// One box through the save path of /save.xml; true when the module took it.
bool Apply(tarvo::core::TTarvoFX& core, const TRestoreBox& box) {
  std::string reply, requestText;
  bool box8 = false, box1 = false;
  // An exception counts as this box not taken, so the caller can report it and go on with the next
  // box.
  try {
    tarvo::web::ProcessXmlRequest(core, "/save.xml", "", box.SaveDocument, reply, box8, box1, requestText);
  } catch (const std::exception&) {
    return false;
  }
  // Success needs at least one status in the reply and none of them 0: a reply with status="1"
  // passes, one with status="1" and status="0" fails, and an empty reply fails as well.
  return reply.find("status=\"0\"") == std::string::npos && reply.find("status=\"") != std::string::npos;
}

bool ReadFile(const std::string& path, std::string& bytes, std::string& why, const TSay& say) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = std::string(say("soubor nejde otevřít: ", "cannot open the file ")) + path;
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // The limit is 1048576 bytes and is tested after the whole file is in memory; a file of just
  // that size still passes.
  if (in.bad() || bytes.size() > FileLimit) {
    why = std::string(say("soubor nejde přečíst nebo je na zálohu příliš velký: ",
                          "cannot read the file, or it is too large for a backup: ")) +
          path;
    return false;
  }
  return true;
}

}  // namespace

// Reads the module completely before the file is touched, so a lost link leaves an earlier backup
// as it was. Returns 0 or BackupExitFailed.
int RunSettingsBackup(const TBackupCommand& c, std::ostream& out, std::ostream& err) {
  const TSay say(c.Language);
  TModuleSession session(c, say);
  TSettingsBackup backup;
  std::string why;
  if (!session.Open(why) || !session.Read(backup, why)) {
    err << "tarvofx-server: " << why << "\n";
    return BackupExitFailed;
  }
  TFileWriteError written;
  if (!WriteFileAtomically(c.File, tarvo::core::SettingsBackupText(backup), written)) {
    const std::string reason = FileErrorReason(written.Errno, c.Language);
    err << "tarvofx-server: "
        << (written.Step == TFileWriteError::Folder
                ? say("zálohu nelze uložit: složku ", "the backup could not be saved: the folder ") + written.Path +
                      say(" nelze vytvořit (", " cannot be created (") + reason + ")"
                : say("zálohu nelze uložit do ", "the backup could not be saved to ") + written.Path + " (" + reason +
                      say("); předchozí soubor zůstává", "); any previous file is kept"))
        << "\n";
    return BackupExitFailed;
  }
  std::string boxes;
  for (const tarvo::core::TBackupBox& b : backup.Boxes)
    boxes += (boxes.empty() ? "" : ", ") + say(tarvo::core::BackupBoxName(b.Box));
  out << say("nastavení modulu ", "settings of ") << Describe(backup) << say(" uložena do ", " saved to ") << c.File
      << " (" << boxes << ")\n";
  return 0;
}

// Goes from checks to changes: file, link, plan, then the boxes that keep the link, a check by
// reading back, and last the boxes that can cut it. BackupExitFailed and BackupExitRefused are
// returned only before a box is sent; after that a failure gives BackupExitBoxFailed.
int RunSettingsRestore(const TBackupCommand& c, std::ostream& out, std::ostream& err) {
  const TSay say(c.Language);
  std::string bytes, why;
  TSettingsBackup backup, current;
  TBackupText text;
  // The file is checked before the module is touched.
  if (!ReadFile(c.File, bytes, why, say)) {
    err << "tarvofx-server: " << why << "\n";
    return BackupExitFailed;
  }
  if (!tarvo::core::ParseSettingsBackup(bytes, backup, text)) {
    err << "tarvofx-server: " << c.File << ": " << say(text) << "\n";
    return BackupExitRefused;
  }
  TModuleSession session(c, say);
  if (!session.Open(why) || !session.Read(current, why)) {
    err << "tarvofx-server: " << why << "\n";
    return BackupExitFailed;
  }
  tarvo::core::TRestorePlan plan = tarvo::core::MakeRestorePlan(backup, current, c.Language);
  if (!plan.Fits) {
    err << "tarvofx-server: " << c.File << ": " << say(plan.Refusal) << " " << say("Nic nebylo změněno.", "Nothing was changed.")
        << "\n";
    return BackupExitRefused;
  }
  out << say("záloha ", "backup of ") << Describe(backup) << ", " << backup.Saved << say(" do ", " into ")
      << Describe(current) << "\n";
  for (const TBackupText& w : plan.Warnings) out << say("upozornění: ", "warning: ") << say(w) << "\n";

  tarvo::core::TTarvoFX& core = session.Core();
  // The configuration the plan was made from: the check waits for a newer one.
  const std::shared_ptr<const tarvo::core::DM_TConfigurationData> before = core.Feed().Picture()->Configuration;
  // True once a save was tried, even one that failed, as it may have written a part. It decides
  // whether the check waits for a configuration newer than before: with nothing sent no new one
  // need come, and the wait could run to its timeout.
  bool sent = false;
  bool failed = false;
  std::vector<int> applied;
  // Boxes that can cut the link go last, after the others have been checked.
  auto run = [&](const TRestoreBox& box) {
    const std::string name = say(tarvo::core::BackupBoxName(box.Box));
    if (box.Changes.empty()) {
      out << name << ": " << say("beze změn", "unchanged") << "\n";
      return;
    }
    ListChanges(say, box.Changes, out);
    // The changes are listed above even for a box held back, so the person sees what
    // --restore-link would do. Leaving it out is no failure and does not change the exit status.
    if (box.CutsLink && !c.RestoreLink) {
      out << name << ": " << say("neobnoveno: ", "not applied: ") << say(box.LinkWarning)
          << say(" (obnoví se s --restore-link)", " (add --restore-link to apply it)") << "\n";
      return;
    }
    // Asked before each box with something to send, because the link may have gone during an
    // earlier save; the remaining boxes are then reported one by one, not sent.
    if (!core.TarvoManager()->IsConnected()) {
      failed = true;
      out << name << ": " << say("neobnoveno: spojení se ztratilo", "not applied: the link is lost") << "\n";
      return;
    }
    sent = true;
    if (Apply(core, box)) {
      applied.push_back(box.Box);
      out << name << ": " << say("obnoveno", "done") << "\n";
    } else {
      failed = true;
      out << name << ": " << say("SELHALO: modul nastavení nepřevzal (něco z nich mohl zapsat)",
                                 "FAILED: the module did not take the settings (it may have taken a part)")
          << "\n";
    }
  };
  for (const TRestoreBox& box : plan.Boxes)
    if (!box.CutsLink) run(box);

  // What the module holds now, read back by the poll thread after the last save.
  TSettingsBackup after;
  if (!session.Read(after, why, sent ? before : nullptr)) {
    failed = true;
    out << say("kontrola: ", "check: ") << why << "\n";
  } else {
    std::vector<TBackupChange> left;
    // Boxes that can cut the link are left out, as they have not been sent yet and would show up
    // as differences.
    for (const TRestoreBox& box : plan.Boxes)
      if (!box.CutsLink) {
        std::vector<TBackupChange> some = tarvo::core::BackupDifferences(backup, after, box.Box);
        left.insert(left.end(), some.begin(), some.end());
      }
    // True when a link box with changes was held back; the message then speaks of the applied
    // settings and not of the whole backup.
    const bool skipping = !c.RestoreLink && std::any_of(plan.Boxes.begin(), plan.Boxes.end(), [](const TRestoreBox& b) {
      return b.CutsLink && !b.Changes.empty();
    });
    if (left.empty()) {
      out << (skipping ? say("kontrola: modul má obnovená nastavení ze zálohy",
                             "check: the module holds the applied settings of the backup")
                       : say("kontrola: modul má nastavení ze zálohy", "check: the module holds the backup's settings"))
          << "\n";
    } else {
      // Even when each box reported done, a field that reads back differently makes the run fail.
      failed = true;
      out << say("kontrola: liší se ještě polí: ", "check: fields still differing: ") << left.size() << "\n";
      ListChanges(say, left, out);
    }
  }

  // Second pass, after the check: a new address or line speed may leave the module out of reach
  // here, so these boxes are judged only by the reply to their save.
  for (const TRestoreBox& box : plan.Boxes)
    if (box.CutsLink) run(box);
  // Compares with current, the state before the restore, so a changed address still shows as a
  // difference after box 16 was applied. The line is printed only if box 16 is in applied, with
  // ch.To as the new address.
  for (const TBackupChange& ch : tarvo::core::BackupDifferences(backup, current, 16))
    if (ch.Field == "addr" && std::find(applied.begin(), applied.end(), 16) != applied.end())
      out << say("modul teď odpovídá na adrese ", "the module now answers at address ") << ch.To
          << say(": připojujte se s --address ", ": connect with --address ") << ch.To
          << say(" (Adr v souboru nastavení)", " (Adr in the settings file)") << "\n";
  return failed ? BackupExitBoxFailed : 0;
}

}  // namespace tarvo::app
