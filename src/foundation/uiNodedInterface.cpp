#include "foundation/uiNodedInterface.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "foundation/uXmlUtils.h"

Teventer_NodedInterface& NodedInterfaceCreatedEventer() {
  // Never freed: objects may still be destroyed during static destruction.
  static auto* eventer = new Teventer_NodedInterface;
  return *eventer;
}

Teventer_NodedInterface& NodedInterfaceDestroyedEventer() {
  static auto* eventer = new Teventer_NodedInterface;
  return *eventer;
}

namespace {
std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> p(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string s = (status == 0 && p) ? std::string(p.get()) : std::string(mangled);
  // Keep the last component of a qualified name (templates keep their arguments).
  const auto lt = s.find('<');
  const auto colon = s.rfind("::", lt == std::string::npos ? std::string::npos : lt);
  if (colon != std::string::npos) s = s.substr(colon + 2);
  return s;
}
// Guards every FOwnerNode: cycle checks and owner changes happen under it in one
// step. Taken last and held only briefly, never while taking another lock.
std::mutex& OwnersMutex() {
  static auto* mutex = new std::mutex;  // never freed, like the global eventers
  return *mutex;
}

// Descendant notices raised while a thread changes the tree wait for its outermost
// tree operation to end, so that they run with none of the tree's locks held.
// Thread rules: per thread.
class TNoticeScope {
  struct TState {
    int Depth = 0;
    std::vector<std::function<void()>> Pending;
  };
  static TState& State() {
    thread_local TState state;
    return state;
  }
  static void Deliver() {
    TState& st = State();
    while (!st.Pending.empty()) {
      std::vector<std::function<void()>> batch;
      batch.swap(st.Pending);
      for (auto& notice : batch) {
        try {
          notice();
        } catch (...) {
          // Eventers drop their handlers' errors; nothing else here throws.
        }
      }
    }
  }

public:
  TNoticeScope() { ++State().Depth; }
  ~TNoticeScope() {
    if (--State().Depth == 0) Deliver();
  }
  TNoticeScope(const TNoticeScope&) = delete;
  TNoticeScope& operator=(const TNoticeScope&) = delete;

  static void Post(std::function<void()> notice) {
    State().Pending.push_back(std::move(notice));
    if (State().Depth == 0) Deliver();
  }

  // While it lives, notices run at the end of the scopes opened meanwhile: a dying
  // object's notices run before its destructor ends, whatever tree operation of
  // this thread it dies in.
  class TIsolated {
  public:
    TIsolated() : FSaved(std::exchange(State(), TState())) {}
    ~TIsolated() { State() = std::move(FSaved); }
    TIsolated(const TIsolated&) = delete;
    TIsolated& operator=(const TIsolated&) = delete;

  private:
    TState FSaved;
  };
};
}  // namespace

TNodedInterface::TNodedInterface(std::string className, const pugi::xml_node& configNode,
                                 const TRef<IInterface>& owner)
    : FName(className.empty() ? std::string("TNodedInterface") : className),
      FNameSet(!className.empty()),
      FLock(className.empty() ? std::string("TNodedInterface") : className) {
  FConfigNode = configNode;
  SetOwner(owner);
  LoadConfig(configNode, true, false);
  NodedInterfaceCreatedEventer().Notify(TRef<INodedInterface>(this));
}

TNodedInterface::~TNodedInterface() {
  // References to this object taken here end in Release on a dying object, which
  // the counting base tolerates.
  NodedInterfaceDestroyedEventer().Notify(TRef<INodedInterface>(this));
  {
    TNoticeScope::TIsolated ownNotices;
    RemoveAllChildren();
  }
  FConfigNode = pugi::xml_node();
}

std::string TNodedInterface::ClassName() const { return Demangle(typeid(*this).name()); }

std::string TNodedInterface::GetName() {
  TReadGuard g(FLock);
  return FNameSet ? FName : ClassName();
}

void TNodedInterface::SetName(const std::string& name) {
  TWriteGuard g(FLock);
  FName = name;
  FNameSet = true;
  if (FConfigNode) WriteAttrString(FConfigNode, "name", name);
}

TGUID TNodedInterface::GetGUID() {
  TGUID g;
  StringToGUID(GetGUIDString(), g);
  return g;
}

std::string TNodedInterface::GetGUIDString() {
  TReadGuard g(FLock);
  return FGUIDString;
}

bool TNodedInterface::GetEnabled() {
  TReadGuard g(FLock);
  return FEnabled;
}

void TNodedInterface::SetEnabled(bool value) {
  TWriteGuard g(FLock);
  FEnabled = value;
}

void TNodedInterface::Lock() {
  FLock.BeginWrite();
  ++FWriteDepth;
}

void TNodedInterface::Unlock() {
  --FWriteDepth;
  FLock.EndWrite();
}

void TNodedInterface::BeginRead() {
  FLock.BeginRead();
  ++FReadDepth;
}

void TNodedInterface::EndRead() {
  --FReadDepth;
  FLock.EndRead();
}

void TNodedInterface::NotifyDescendantAdded(const TRef<INodedInterface>& node, int level) {
  FDescendantAddedEvent.Notify(node, level + 1);
}

void TNodedInterface::NotifyDescendantRemoved(const TRef<INodedInterface>& node, int level) {
  FDescendantRemovedEvent.Notify(node, level + 1);
}

void TNodedInterface::SetConfigNode(const pugi::xml_node& node) {
  TWriteGuard g(FLock);
  FConfigNode = node;
}

pugi::xml_node TNodedInterface::GetConfigNode() {
  TReadGuard g(FLock);
  return FConfigNode;
}

void TNodedInterface::LoadConfig(const pugi::xml_node& node, bool setNode, bool forceGUID) {
  TWriteGuard g(FLock);
  if (setNode) FConfigNode = node;
  std::string name;
  if (ReadAttrString(node, "name", name)) {
    FName = name;
    FNameSet = true;
  }
  SetEnabled(ReadAttrBool(node, "enabled", true));
  if (forceGUID || FGUIDString.empty()) {
    std::string guid;
    FGUIDString = ReadAttrString(node, "GUID", guid) ? guid : NewGUIDString();
  }
}

void TNodedInterface::SaveConfig() {
  TWriteGuard g(FLock);
  if (!FConfigNode) return;
  WriteAttrString(FConfigNode, "name", FNameSet ? FName : ClassName());
  WriteAttrString(FConfigNode, "enabled", FEnabled ? "true" : "false");
  WriteAttrString(FConfigNode, "GUID", FGUIDString);
}

TRef<IInterface> TNodedInterface::GetOwner() {
  TReadGuard g(FLock);
  return FOwner;
}

TRef<INodedInterface> TNodedInterface::GetOwnerNoded() { return Supports<INodedInterface>(GetOwner()); }

void TNodedInterface::SetOwner(const TRef<IInterface>& owner) {
  TNoticeScope notices;
  TRef<IInterface> keepSelf(this);  // the old owner may hold our last reference
  TRef<IInterface> newOwner = owner;  // the argument may be our own FOwner
  TRef<IInterface> oldOwner;          // released only after our lock
  TNodedInterface* newNode = dynamic_cast<TNodedInterface*>(newOwner.get());
  {
    TWriteGuard g(FLock);
    if (SameObject(newOwner, FOwner)) return;
    {
      // Checked and stored in one step: two threads making two trees each other's
      // owner cannot both pass the check.
      std::lock_guard<std::mutex> owners(OwnersMutex());
      if (newNode && newNode->IsSelfOrAncestorLocked(ObjectIdentity(keepSelf))) return;  // would close a cycle
      FOwnerNode = newNode;
    }
    oldOwner = FOwner;
    FOwner = newOwner;
  }
  // The owners' lists follow without our lock: an owner takes its own lock before its
  // child's, so a child never waits for its owner while holding its own. Each owner
  // looks at our owner again under its lock, so the last change wins on both sides.
  const TRef<INodedInterface> self(this);
  if (TRef<INodedInterface> oldNoded = Supports<INodedInterface>(oldOwner)) {
    if (auto* t = dynamic_cast<TNodedInterface*>(oldNoded.get()))
      t->UnlinkChild(self, false);
    else
      oldNoded->RemoveChild(self);
  }
  if (TRef<INodedInterface> newNoded = Supports<INodedInterface>(newOwner)) {
    if (auto* t = dynamic_cast<TNodedInterface*>(newNoded.get()))
      t->LinkChild(self);
    else
      newNoded->AddChild(self);
  }
}

bool TNodedInterface::IsSelfOrAncestorLocked(const IInterface* candidate) const {
  for (const TNodedInterface* node = this; node; node = node->FOwnerNode)
    if (ObjectIdentity(node) == candidate) return true;
  return false;
}

bool TNodedInterface::IsOwnerOf(const TRef<INodedInterface>& child) const {
  if (const auto* node = dynamic_cast<const TNodedInterface*>(child.get())) {
    std::lock_guard<std::mutex> owners(OwnersMutex());
    return node->FOwnerNode == this;
  }
  return SameObject(child->GetOwner(), this);
}

int TNodedInterface::IndexOfLocked(const IInterface* identity) const {
  for (std::size_t i = 0; i < FChildren.size(); ++i)
    if (ObjectIdentity(FChildren[i]) == identity) return static_cast<int>(i);
  return -1;
}

std::vector<TRef<IInterface>> TNodedInterface::GetChildren() {
  TReadGuard g(FLock);
  return FChildren;
}

TRef<INodedInterface> TNodedInterface::GetChild(int index) {
  TReadGuard g(FLock);
  if (index < 0 || index >= static_cast<int>(FChildren.size())) return nullptr;
  return Supports<INodedInterface>(FChildren[static_cast<std::size_t>(index)]);
}

int TNodedInterface::ChildCount() {
  TReadGuard g(FLock);
  return static_cast<int>(FChildren.size());
}

int TNodedInterface::IndexOfChild(const TRef<IInterface>& child) {
  TReadGuard g(FLock);
  return child ? IndexOfLocked(ObjectIdentity(child)) : -1;
}

int TNodedInterface::LinkChild(const TRef<INodedInterface>& child) {
  TWriteGuard g(FLock);
  if (!IsOwnerOf(child)) return -1;  // it has moved on meanwhile
  if (IndexOfLocked(ObjectIdentity(child)) >= 0) return -1;
  FChildren.push_back(TRef<IInterface>(child));
  const int index = static_cast<int>(FChildren.size()) - 1;
  child->DescendantAdded().Add(this, &TNodedInterface::NotifyDescendantAdded);
  child->DescendantRemoved().Add(this, &TNodedInterface::NotifyDescendantRemoved);
  const TRef<INodedInterface> self(this);
  TNoticeScope::Post([self, child] { self->NotifyDescendantAdded(child, 0); });
  return index;
}

int TNodedInterface::UnlinkChild(const TRef<INodedInterface>& child, bool evenIfOwned) {
  TRef<IInterface> keepSelf;
  if (!Destroying()) keepSelf = this;
  int index = -1;
  {
    TWriteGuard g(FLock);
    if (!evenIfOwned && IsOwnerOf(child)) return -1;  // it came back meanwhile
    index = IndexOfLocked(ObjectIdentity(child));
    if (index < 0) return -1;
    FChildren.erase(FChildren.begin() + index);
  }
  // The relays stay until the notice has gone up: notices of the child's own
  // subtree raised before it still reach our owners.
  TNodedInterface* self = this;  // alive: kept, or dying with its notices isolated
  TNoticeScope::Post([self, keepSelf, child] {
    self->NotifyDescendantRemoved(child, 0);
    self->DropRelaysIfUnlisted(child);
  });
  return index;
}

void TNodedInterface::DropRelaysIfUnlisted(const TRef<INodedInterface>& child) {
  TEventer::TRemoval added, removed;
  {
    TWriteGuard g(FLock);
    if (IndexOfLocked(ObjectIdentity(child)) >= 0) return;  // listed again meanwhile: keep relaying
    added = child->DescendantAdded().RemoveNoWait(this, &TNodedInterface::NotifyDescendantAdded);
    removed = child->DescendantRemoved().RemoveNoWait(this, &TNodedInterface::NotifyDescendantRemoved);
  }
  // A relay running on another thread may be on its way to a subscriber that needs
  // our lock: waited for without it.
  child->DescendantAdded().WaitRemoved(added);
  child->DescendantRemoved().WaitRemoved(removed);
}

int TNodedInterface::AddChild(const TRef<INodedInterface>& child) {
  if (!child) return -1;
  TNoticeScope notices;
  TRef<INodedInterface> keepChild = child;
  TRef<IInterface> keepSelf(this);
  {
    std::lock_guard<std::mutex> owners(OwnersMutex());
    if (IsSelfOrAncestorLocked(ObjectIdentity(keepChild))) return -1;  // no cycles (SetOwner checks again)
  }
  // The child's side first: it leaves its old owner and is listed here by SetOwner.
  if (!SameObject(keepChild->GetOwner(), keepSelf)) {
    keepChild->SetOwner(keepSelf);
    return IndexOfChild(keepChild);
  }
  return LinkChild(keepChild);
}

int TNodedInterface::RemoveChild(const TRef<INodedInterface>& child) {
  if (!child) return -1;
  TNoticeScope notices;
  TRef<INodedInterface> keepChild = child;
  TRef<IInterface> keepSelf;
  if (!Destroying()) keepSelf = this;
  if (SameObject(keepChild->GetOwner(), this)) {
    const int index = IndexOfChild(keepChild);
    keepChild->SetOwner(nullptr);  // unlisted here by SetOwner
    return index;
  }
  return UnlinkChild(keepChild, true);  // listed here but owned elsewhere, or not at all
}

int TNodedInterface::RemoveAllChildren() {
  TNoticeScope notices;
  TRef<IInterface> keepSelf;
  if (!Destroying()) keepSelf = this;
  TWriteGuard g(FLock);
  int count = 0;
  while (!FChildren.empty()) {
    TRef<IInterface> last = FChildren.back();
    TRef<INodedInterface> noded = Supports<INodedInterface>(last);
    if (noded) noded->SetOwner(nullptr);
    // A child whose owner is not (or no longer) this object is detached directly,
    // so the loop always ends with an empty list.
    if (!FChildren.empty() && ObjectIdentity(FChildren.back()) == ObjectIdentity(last)) {
      if (noded)
        RemoveChild(noded);
      else
        FChildren.pop_back();
    }
    ++count;
  }
  return count;
}

void TNodedInterface::ReleaseTree() {
  TNoticeScope notices;
  TRef<IInterface> keepSelf(this);
  TWriteGuard g(FLock);
  for (const TRef<IInterface>& c : std::vector<TRef<IInterface>>(FChildren))
    if (TRef<INodedInterface> noded = Supports<INodedInterface>(c)) noded->ReleaseTree();
  RemoveAllChildren();
}

int TNodedInterface::CountSupportingIf(const std::function<bool(IInterface*)>& supports, bool recursive) {
  int n = 0;
  for (const TRef<IInterface>& c : GetChildren()) {
    if (recursive)
      if (TRef<INodedInterface> noded = Supports<INodedInterface>(c)) n += noded->CountSupportingIf(supports, true);
    if (supports(c.get())) ++n;
  }
  return n;
}

TRef<INodedInterface> TNodedInterface::FindInChildren(
    const std::function<TRef<INodedInterface>(INodedInterface&)>& find) {
  for (const TRef<IInterface>& c : GetChildren())
    if (TRef<INodedInterface> noded = Supports<INodedInterface>(c))
      if (TRef<INodedInterface> found = find(*noded)) return found;
  return nullptr;
}

TRef<INodedInterface> TNodedInterface::FindByGUID(const std::string& guidString) {
  if (GetGUIDString() == guidString) return TRef<INodedInterface>(this);
  return FindInChildren([&](INodedInterface& child) { return child.FindByGUID(guidString); });
}

TRef<INodedInterface> TNodedInterface::FindByName(const std::string& name) {
  if (GetName() == name) return TRef<INodedInterface>(this);
  return FindInChildren([&](INodedInterface& child) { return child.FindByName(name); });
}
