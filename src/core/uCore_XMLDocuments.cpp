#include "core/uCore_XMLDocuments.h"

#include "core/uCore_DataManager.h"
#include "core/uCore_XMLDataConvertor.h"

namespace tarvo::core {

namespace {

TXMLDocument Document(bool ok, std::string text) {
  TXMLDocument d;
  d.Ok = ok;
  if (ok) {
    // The log copy comes first because the move on the next line gives text away. A document that
    // is not ok keeps neither, so partial text is not served.
    d.Log = XmlLogText(text);
    d.Text = std::move(text);
  }
  return d;
}

TXMLDocument Settings(const TModulePicture& picture, char language) {
  // RenderSettings dereferences the configuration, so this check has to come first.
  if (!picture.Valid) return {};
  std::string text;
  bool ok = RenderSettings(picture, language, text);
  return Document(ok, std::move(text));
}

}  // namespace

bool XmlDocumentOfPath(std::string_view path, TXMLDocumentKind& kind) {
  if (path == "/is.xml" || path == "/iss.xml") kind = TXMLDocumentKind::Heartbeat;
  else if (path == "/fresh.xml") kind = TXMLDocumentKind::Status;
  else if (path == "/settings.xml") kind = TXMLDocumentKind::Settings;
  else return false;
  return true;
}

const TXMLDocument& TXMLDocumentSet::Get(TXMLDocumentKind kind) const {
  switch (kind) {
    case TXMLDocumentKind::Heartbeat: return Heartbeat;
    case TXMLDocumentKind::Status: return Status;
    case TXMLDocumentKind::Settings: return Settings;
  }
  return Status;
}

TXMLDocumentStore::TXMLDocumentStore(TDataManager& dataManager)
    : FDataManager(dataManager), FUnavailable(std::make_shared<const TXMLDocumentSet>()) {
  // The first current set needs a picture because Current dereferences it without a null check.
  // FUnavailable has none, so users of a set must look at Ok before touching Picture.
  auto empty = std::make_shared<TXMLDocumentSet>();
  empty->Picture = std::make_shared<const TModulePicture>();
  FCurrent = std::move(empty);
}

std::shared_ptr<const TXMLDocumentSet> TXMLDocumentStore::Load() const {
  std::lock_guard<std::mutex> g(FCurrentLock);
  return FCurrent;
}

void TXMLDocumentStore::Store(std::shared_ptr<const TXMLDocumentSet> set) {
  std::lock_guard<std::mutex> g(FCurrentLock);
  // After the swap the parameter holds the old set, which is released only once the lock is gone.
  FCurrent.swap(set);
}

void TXMLDocumentStore::Replace(const std::shared_ptr<const TXMLDocumentSet>& expected,
                                std::shared_ptr<const TXMLDocumentSet> fresh) {
  std::lock_guard<std::mutex> g(FCurrentLock);
  if (FCurrent == expected) FCurrent.swap(fresh);
}

void TXMLDocumentStore::Publish(std::shared_ptr<const TModulePicture> picture) {
  if (!picture) return;
  auto set = std::make_shared<TXMLDocumentSet>();
  set->Language = picture->Language;
  // Read before HealthAttributes: if the health changes in between, the set carries the old mark
  // and the next Current renders again. In the other order, old attributes would pass as up to
  // date.
  set->HealthMark = HealthMark();
  const bool valid = picture->Valid;
  set->Heartbeat = Document(valid, RenderHeartbeat(*picture, set->Language, HealthAttributes()));
  set->Status = Document(valid, RenderStatus(*picture));
  // The settings change only with the configuration (a new one comes with every
  // identification) and the language: most pictures reuse the last rendering.
  if (FLast && FLast->Picture->Configuration == picture->Configuration && FLast->Picture->Valid == valid &&
      FLast->Language == set->Language)
    set->Settings = FLast->Settings;
  else
    set->Settings = Settings(*picture, set->Language);
  if (valid) {
    // Rendered now, so a settings save finds it ready: the same picture, nothing current.
    auto rereading = std::make_shared<TXMLDocumentSet>(*set);
    TModulePicture stale = *picture;
    stale.InputErrors = stale.OutputErrors = stale.CounterErrors = stale.TemperatureErrors = TDataErrorCount::Never;
    rereading->Status = Document(true, RenderStatus(stale));
    rereading->Settings = {};
    rereading->Rereading = true;
    rereading->Picture = picture;
    FLastRereading = rereading;
  } else if (!picture->Info.Valid) {
    FLastRereading = nullptr;  // no module identified: nothing stands in
  }
  set->WhileRereading = FLastRereading;
  set->Picture = std::move(picture);
  FLast = set;
  Store(std::move(set));
}

std::shared_ptr<const TXMLDocumentSet> TXMLDocumentStore::Current() {
  const std::shared_ptr<const TXMLDocumentSet> loaded = Load();
  std::shared_ptr<const TXMLDocumentSet> set = loaded;
  const TModulePicture& picture = *set->Picture;
  if (!picture.Valid || picture.Epoch != FDataManager.Epoch.load(std::memory_order_acquire)) {
    set = set->WhileRereading;
    if (!set) return FUnavailable;
  }
  const char language = FDataManager.Language.load();
  const std::uint64_t mark = HealthMark();
  if (set->Language == language && set->HealthMark == mark) return set;
  // Behind the language or the health: render once and let later requests share it,
  // unless the poll thread has published meanwhile (its set is newer still).
  std::shared_ptr<const TXMLDocumentSet> fresh = Rerender(*set, language, mark);
  if (set == loaded) Replace(loaded, fresh);
  return fresh;
}

std::shared_ptr<const TXMLDocumentSet> TXMLDocumentStore::Rerender(const TXMLDocumentSet& base, char language,
                                                                   std::uint64_t mark) const {
  auto set = std::make_shared<TXMLDocumentSet>(base);
  set->Language = language;
  set->HealthMark = mark;
  set->Heartbeat = Document(true, RenderHeartbeat(*base.Picture, language, HealthAttributes()));
  if (language != base.Language && !base.Rereading) set->Settings = Settings(*base.Picture, language);
  return set;
}

}  // namespace tarvo::core
