// /backup.xml and /restore.xml: the settings backup of the web page.
#include "web/uWebSettingsBackup.h"

#include <sstream>

#include <pugixml.hpp>

#include "core/uCore_SettingsBackup.h"
#include "core/uCore_TarvoFX.h"

namespace tarvo::web {

namespace {

using tarvo::core::TBackupText;
using tarvo::core::TRestorePlan;
using tarvo::core::TSettingsBackup;

// Answers the download of the module's settings and works out what restoring an uploaded file
// would change, without changing anything. Both ways take the current settings from the feed's
// picture; the download writes them as a file, the restore compares them with the parsed upload
// and hands the plan to RestorePlanXml. When the settings cannot be taken, the download is a 503,
// while the restore puts the reason into its plan. AddSettingsBackupDocuments hooks both into the
// context.
constexpr const char* BackupContentType = "application/xml; charset=utf-8";

void AddText(pugi::xml_node node, const TBackupText& text) {
  node.append_attribute("cs") = text.Czech.c_str();
  node.append_attribute("en") = text.English.c_str();
}

// Which module, with its device text and firmware: "module", "device", "firmware" with
// the names prefixed ("backup", "backup-device", ...).
void Identify(pugi::xml_node plan, const std::string& prefix, const TSettingsBackup& b) {
  plan.append_attribute(prefix.empty() ? "module" : prefix.c_str()) = b.ModuleId.c_str();
  plan.append_attribute((prefix.empty() ? std::string("device") : prefix + "-device").c_str()) = b.Device.c_str();
  plan.append_attribute((prefix.empty() ? std::string("firmware") : prefix + "-firmware").c_str()) = b.Firmware.c_str();
}

TWebResponse NotReady(tarvo::core::TTarvoFX& core, const TBackupText& why) {
  TWebResponse r;
  r.Status = 503;
  r.ContentType = "text/plain; charset=utf-8";
  r.Body = why.In(core.DataManager()->Language.load());
  return r;
}

}  // namespace

TWebResponse ServeSettingsBackup(tarvo::core::TTarvoFX& core) {
  TSettingsBackup backup;
  TBackupText why;
  if (!tarvo::core::TakeSettingsBackup(*core.Feed().Picture(), backup, why)) return NotReady(core, why);
  TWebResponse r;
  r.ContentType = BackupContentType;
  r.Body = tarvo::core::SettingsBackupText(backup);
  r.Headers.emplace_back("Content-Disposition",
                         "attachment; filename=\"" + tarvo::core::SettingsBackupFileName(backup) + "\"");
  // The settings may change between two downloads, so no cache may keep the file.
  r.Headers.emplace_back("Cache-Control", "no-store");
  return r;
}

std::string RestorePlanXml(const TRestorePlan& plan, const TSettingsBackup& backup, const TSettingsBackup& current) {
  pugi::xml_document doc;
  // pugixml writes a declaration of its own when the document has none, and that one would not
  // name the encoding.
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node p = doc.append_child("root").append_child("plan");
  p.append_attribute("fits") = plan.Fits ? 1 : 0;
  Identify(p, "backup", backup);
  p.append_attribute("saved") = backup.Saved.c_str();
  Identify(p, "", current);
  if (!plan.Fits) AddText(p.append_child("refusal"), plan.Refusal);
  for (const TBackupText& w : plan.Warnings) AddText(p.append_child("warning"), w);
  for (const tarvo::core::TRestoreBox& box : plan.Boxes) {
    pugi::xml_node b = p.append_child("box");
    b.append_attribute("id") = box.Box;
    b.append_attribute("cuts-link") = box.CutsLink ? 1 : 0;
    AddText(b, tarvo::core::BackupBoxName(box.Box));
    if (box.CutsLink) AddText(b.append_child("warning"), box.LinkWarning);
    for (const tarvo::core::TBackupChange& c : box.Changes) {
      pugi::xml_node n = b.append_child("change");
      n.append_attribute("item") = c.Item;
      n.append_attribute("field") = c.Field.c_str();
      n.append_attribute("from") = c.From.c_str();
      n.append_attribute("to") = c.To.c_str();
    }
    // Set as text, so the markup of the inner document is escaped and arrives as one string for
    // the page to send on; an empty one adds no element.
    if (!box.SaveDocument.empty()) b.append_child("save").text() = box.SaveDocument.c_str();
  }
  std::ostringstream os;
  doc.save(os, "", pugi::format_raw, pugi::encoding_utf8);
  return os.str();
}

TWebResponse ServeRestorePlan(tarvo::core::TTarvoFX& core, const std::string& body) {
  const char language = core.DataManager()->Language.load();
  TSettingsBackup backup, current;
  TRestorePlan plan;
  TBackupText why;
  // The upload comes first: if it does not parse, current is never filled and its attributes come
  // out as a fresh TSettingsBackup has them. Nothing here sets Fits on a refusal, so the reason
  // reaches the page only while a new TRestorePlan starts with Fits false.
  if (!tarvo::core::ParseSettingsBackup(body, backup, why) ||
      !tarvo::core::TakeSettingsBackup(*core.Feed().Picture(), current, why))
    plan.Refusal = why;
  else
    plan = tarvo::core::MakeRestorePlan(backup, current, language);
  TWebResponse r;
  r.ContentType = "text/xml; charset=utf-8";
  r.Body = RestorePlanXml(plan, backup, current);
  r.Headers.emplace_back("Cache-Control", "no-store");
  return r;
}

void AddSettingsBackupDocuments(TWebContext& context) {
  // The handlers keep this pointer and are stored in the context itself: in a copy of the context
  // they would still read the Core of the first one.
  TWebContext* c = &context;
  // Core is looked at on each request, so it may be set after this call; until then the answer is
  // a 503 with an empty body.
  context.Documents[BackupDocument] = [c](const TWebRequest&) {
    return c->Core != nullptr ? ServeSettingsBackup(*c->Core) : TWebResponse{503, "", "", "", {}};
  };
  context.PostDocuments[RestorePlanDocument] = [c](const TWebRequest& request) {
    return c->Core != nullptr ? ServeRestorePlan(*c->Core, request.Body) : TWebResponse{503, "", "", "", {}};
  };
}

}  // namespace tarvo::web
