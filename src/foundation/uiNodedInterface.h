#pragma once
// Noded interfaces: named, enabled, identified objects that form an owner/children
// tree, with a re-entrant lock and notices of descendants added or removed.
//
// Usage:
//   class TMyDevice : public TNodedInterface, public virtual IMyDevice {
//   public: TMyDevice() : TNodedInterface("TMyDevice") {} ... };
//   TRef<INodedInterface> stack = MakeRef<TNodedInterface>("TStack");
//   TRef<INodedInterface> dev = MakeRef<TMyDevice>();
//   stack->AddChild(dev);            // or dev->SetOwner(stack); both sides are kept in step
//   stack->DescendantAdded().Add(this, &TMy::OnAdded);   // void OnAdded(const TRef<INodedInterface>&, int level)
//   stack->CountSupporting<IMyDevice>(true);
//   stack->ReleaseTree();            // take the tree apart before dropping the last reference:
//                                    // children and owners hold counted references to each other
//   { TWriteGuard g(*dev); ... }     // the object's own lock (Lock/Unlock = BeginWrite/EndWrite)
//
// Identity of children and owners is object identity (SameObject), whatever
// interface was passed. The base constructor loads settings from the given element
// with the base LoadConfig; a subclass that extends LoadConfig calls it again from
// its own constructor when it is given an element.
//
// Descendant notices run on the thread that changed the tree, once its outermost
// tree operation has released the tree's locks (so a subscriber may read or change
// the tree, from any thread), in the order they were raised. Owner changes are
// checked for cycles and stored in one step, so two threads cannot close a cycle
// between them; cycles are refused among objects of this class.
//
// Thread rules: every operation from any thread under the object's own re-entrant
// lock; an owner takes its lock before its child's, never the other way round.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "foundation/uEventer.h"
#include "foundation/uGuid.h"
#include "foundation/uMultiReadExclusiveWriteSynchronizerExtended.h"
#include "foundation/ui_MyInterfacedObject.h"

class INodedInterface;

// Handlers: (node). Global creation and destruction notices of noded objects.
using Teventer_NodedInterface = TEventerT<const TRef<INodedInterface>&>;
// Handlers: (node, level): level 1 for a direct child, 2 for a grandchild, ...
using TeventerDescentEvent = TEventerT<const TRef<INodedInterface>&, int>;

// Both live for the whole process; nothing needs to subscribe.
Teventer_NodedInterface& NodedInterfaceCreatedEventer();
Teventer_NodedInterface& NodedInterfaceDestroyedEventer();

class INodedInterfaceCore : public virtual IInterface {
public:
  virtual void NoOp() = 0;
  virtual std::string GetName() = 0;
  virtual void SetName(const std::string& name) = 0;
  virtual TGUID GetGUID() = 0;
  virtual std::string GetGUIDString() = 0;
  virtual bool GetEnabled() = 0;
  virtual void SetEnabled(bool value) = 0;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  virtual void BeginRead() = 0;
  virtual void EndRead() = 0;
  // Tells this object's subscribers about node at level + 1.
  virtual void NotifyDescendantAdded(const TRef<INodedInterface>& node, int level) = 0;
  virtual void NotifyDescendantRemoved(const TRef<INodedInterface>& node, int level) = 0;
};

class INodedInterface : public virtual INodedInterfaceCore {
public:
  virtual void SetConfigNode(const pugi::xml_node& node) = 0;
  virtual void LoadConfig(const pugi::xml_node& node, bool setNode, bool forceGUID) = 0;
  virtual void SaveConfig() = 0;
  virtual pugi::xml_node GetConfigNode() = 0;
  virtual void ApplyConfig(const pugi::xml_node& node) = 0;
  virtual TRef<IInterface> GetOwner() = 0;
  virtual void SetOwner(const TRef<IInterface>& owner) = 0;
  virtual TRef<INodedInterface> GetOwnerNoded() = 0;
  virtual void AssignOwner(const TRef<IInterface>& owner) = 0;
  // A snapshot of the children.
  virtual std::vector<TRef<IInterface>> GetChildren() = 0;
  // Null for an index out of range.
  virtual TRef<INodedInterface> GetChild(int index) = 0;
  virtual int ChildCount() = 0;
  // Index of the new child; -1 when nothing was added.
  virtual int AddChild(const TRef<INodedInterface>& child) = 0;
  // Former index; -1 when it was not a child.
  virtual int RemoveChild(const TRef<INodedInterface>& child) = 0;
  virtual int RemoveAllChildren() = 0;
  // Children (recursive: all descendants) for which supports() is true.
  virtual int CountSupportingIf(const std::function<bool(IInterface*)>& supports, bool recursive) = 0;
  // Depth-first, this object first; null when not found.
  virtual TRef<INodedInterface> FindByGUID(const std::string& guidString) = 0;
  virtual TRef<INodedInterface> FindByName(const std::string& name) = 0;
  virtual int IndexOfChild(const TRef<IInterface>& child) = 0;
  virtual TeventerDescentEvent& DescendantAdded() = 0;
  virtual TeventerDescentEvent& DescendantRemoved() = 0;
  virtual void BeginWrite() = 0;
  virtual void EndWrite() = 0;
  // Takes the whole subtree apart, bottom-up.
  virtual void ReleaseTree() = 0;

  template <class I>
  int CountSupporting(bool recursive) {
    return CountSupportingIf([](IInterface* p) { return dynamic_cast<I*>(p) != nullptr; }, recursive);
  }
};

// Thread rules: any operation from any thread; each takes the object's own lock,
// which is re-entrant for the writing thread.
class TNodedInterface : public TMyInterfacedObject, public virtual INodedInterface {
public:
  // className names the object and its lock; empty = the dynamic class name.
  explicit TNodedInterface(std::string className = {}, const pugi::xml_node& configNode = {},
                           const TRef<IInterface>& owner = nullptr);

  void NoOp() override {}
  std::string GetName() override;
  void SetName(const std::string& name) override;
  TGUID GetGUID() override;
  std::string GetGUIDString() override;
  bool GetEnabled() override;
  void SetEnabled(bool value) override;
  void Lock() override;
  void Unlock() override;
  void BeginRead() override;
  void EndRead() override;
  void BeginWrite() override { Lock(); }
  void EndWrite() override { Unlock(); }
  void NotifyDescendantAdded(const TRef<INodedInterface>& node, int level) override;
  void NotifyDescendantRemoved(const TRef<INodedInterface>& node, int level) override;

  void SetConfigNode(const pugi::xml_node& node) override;
  void LoadConfig(const pugi::xml_node& node, bool setNode, bool forceGUID) override;
  void SaveConfig() override;
  pugi::xml_node GetConfigNode() override;
  void ApplyConfig(const pugi::xml_node& node) override { LoadConfig(node, true, false); }
  TRef<IInterface> GetOwner() override;
  void SetOwner(const TRef<IInterface>& owner) override;
  TRef<INodedInterface> GetOwnerNoded() override;
  void AssignOwner(const TRef<IInterface>& owner) override { SetOwner(owner); }
  std::vector<TRef<IInterface>> GetChildren() override;
  TRef<INodedInterface> GetChild(int index) override;
  int ChildCount() override;
  int AddChild(const TRef<INodedInterface>& child) override;
  int RemoveChild(const TRef<INodedInterface>& child) override;
  int RemoveAllChildren() override;
  int CountSupportingIf(const std::function<bool(IInterface*)>& supports, bool recursive) override;
  TRef<INodedInterface> FindByGUID(const std::string& guidString) override;
  TRef<INodedInterface> FindByName(const std::string& name) override;
  int IndexOfChild(const TRef<IInterface>& child) override;
  TeventerDescentEvent& DescendantAdded() override { return FDescendantAddedEvent; }
  TeventerDescentEvent& DescendantRemoved() override { return FDescendantRemovedEvent; }
  void ReleaseTree() override;

  // Exclusive / shared sections entered through the lock operations (bookkeeping).
  int WriteDepth() const { return FWriteDepth.load(); }
  int ReadDepth() const { return FReadDepth.load(); }
  // The demangled dynamic class name without namespaces.
  std::string ClassName() const;

protected:
  ~TNodedInterface() override;
  TMultiReadExclusiveWriteSynchronizerExtended& SyncObject() { return FLock; }

private:
  int IndexOfLocked(const IInterface* identity) const;
  // Whether candidate is this object or one of its owners; under the owners' mutex.
  bool IsSelfOrAncestorLocked(const IInterface* candidate) const;
  // Whether child's owner is this object, as the child's last SetOwner left it.
  bool IsOwnerOf(const TRef<INodedInterface>& child) const;
  // Stops relaying child's notices unless child has been listed here again.
  void DropRelaysIfUnlisted(const TRef<INodedInterface>& child);
  // The owner's side of SetOwner: list / unlist the child, each only while the child's
  // owner (looked at under our lock) says so; evenIfOwned unlists in any case.
  int LinkChild(const TRef<INodedInterface>& child);
  int UnlinkChild(const TRef<INodedInterface>& child, bool evenIfOwned);
  // The first non-null result of find over the children, in order.
  TRef<INodedInterface> FindInChildren(const std::function<TRef<INodedInterface>(INodedInterface&)>& find);

  bool FEnabled = true;
  pugi::xml_node FConfigNode;
  std::string FName;
  bool FNameSet = false;
  TRef<IInterface> FOwner;
  // FOwner when it is of this class, else null; changed under FLock and the owners'
  // mutex, read under the latter, so that the owner chain can be walked without
  // taking any object's lock.
  TNodedInterface* FOwnerNode = nullptr;
  std::vector<TRef<IInterface>> FChildren;
  std::atomic<int> FWriteDepth{0};
  std::atomic<int> FReadDepth{0};
  // Created with the object (not on first use): notifying them then needs no lock.
  TeventerDescentEvent FDescendantAddedEvent;
  TeventerDescentEvent FDescendantRemovedEvent;
  std::string FGUIDString;
  TMultiReadExclusiveWriteSynchronizerExtended FLock;
};
