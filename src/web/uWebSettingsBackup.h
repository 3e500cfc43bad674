#pragma once
// The settings backup of the web page, answered from the module's newest picture:
//   GET  /backup.xml   the backup file of the module's settings, as a download;
//   POST /restore.xml  a backup file in, the restore plan out: whether it fits, the
//                      warnings, and per box the field-by-field changes and the /save.xml
//                      document that applies it. It changes nothing: the page applies the
//                      boxes it chose through /save.xml, one box at a time, so every
//                      command passes the checks and the one save path of /save.xml.
//
// The plan document (texts in both languages; the page picks one):
//   <root><plan fits="1" backup="tarvo-0012-0345" backup-device="TARVO RS 8/8"
//               backup-firmware="3.30" saved="2026-..." module="tarvo-0012-0346" device="..." firmware="3.30">
//     <warning cs="..." en="..."/>                                  (fits="0": <refusal cs en/>)
//     <box id="10" cuts-link="0" cs="vstupy" en="inputs">
//       <change item="3" field="name" from="In3" to="Door"/>
//       <save>&lt;root>&lt;set box="10" .../>&lt;/root></save>
//     </box>                                    (cuts-link="1": <warning cs en/> in the box)
//   </root></plan>
//
// Thread rules: any server thread; reads only the feed's picture (no lock, no module).

#include <string>

#include "web/uWebContext.h"
#include "web/uWebRequest.h"

namespace tarvo::core {
class TTarvoFX;
struct TRestorePlan;
struct TSettingsBackup;
}  // namespace tarvo::core

namespace tarvo::web {

inline constexpr const char* BackupDocument = "/backup.xml";
inline constexpr const char* RestorePlanDocument = "/restore.xml";

// 200 with the file and a download name; 503 with the reason while the module's
// settings have not been read.
TWebResponse ServeSettingsBackup(tarvo::core::TTarvoFX& core);
// 200 with the plan, also for a refused file (the plan says why).
TWebResponse ServeRestorePlan(tarvo::core::TTarvoFX& core, const std::string& body);

// The plan document for a backup against the module's current settings.
std::string RestorePlanXml(const tarvo::core::TRestorePlan& plan, const tarvo::core::TSettingsBackup& backup,
                           const tarvo::core::TSettingsBackup& current);

// Adds both to the context's documents (they use context.Core when called).
void AddSettingsBackupDocuments(TWebContext& context);

}  // namespace tarvo::web
