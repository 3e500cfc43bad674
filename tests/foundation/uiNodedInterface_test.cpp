#include "foundation/uiNodedInterface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/uSyncEvent.h"
#include "foundation/uXmlUtils.h"
#include "tests/foundation/uFinishOrExit.h"
#include "tests/support/uTestWait.h"

namespace {

class IMarker : public virtual IInterface {};

class TMarked : public TNodedInterface, public virtual IMarker {
public:
  TMarked() : TNodedInterface() {}  // name from the dynamic class
};

using TNode = TRef<INodedInterface>;

TNode Make(const std::string& name) {
  TNode n = MakeRef<TNodedInterface>("TNodedInterface");
  n->SetName(name);
  return n;
}

std::vector<std::string> ChildNames(const TNode& n) {
  std::vector<std::string> names;
  for (int i = 0; i < n->ChildCount(); ++i) names.push_back(n->GetChild(i)->GetName());
  return names;
}

struct TDescentLog {
  std::vector<std::string> Lines;
  void Added(const TNode& node, int level) { Lines.push_back("+" + node->GetName() + std::to_string(level)); }
  void Removed(const TNode& node, int level) { Lines.push_back("-" + node->GetName() + std::to_string(level)); }
};

TEST(TNodedInterface, OwnerAndChildrenStayInStep) {
  TNode a = Make("A"), b = Make("B"), c = Make("C");
  EXPECT_EQ(a->AddChild(c), 0);
  EXPECT_TRUE(SameObject(c->GetOwner(), a));
  EXPECT_EQ(a->AddChild(c), -1);  // already a child
  EXPECT_EQ(a->ChildCount(), 1);

  c->SetOwner(b);  // moves from A to B
  EXPECT_EQ(a->ChildCount(), 0);
  EXPECT_EQ(ChildNames(b), std::vector<std::string>{"C"});
  EXPECT_TRUE(SameObject(c->GetOwnerNoded(), b));

  // Identity, not the interface pointer passed, decides.
  TRef<IInterface> cAsBase = c;
  EXPECT_EQ(b->IndexOfChild(cAsBase), 0);

  c->SetOwner(nullptr);
  EXPECT_EQ(b->ChildCount(), 0);
  EXPECT_FALSE(c->GetOwner());
  EXPECT_EQ(b->RemoveChild(c), -1);

  EXPECT_EQ(a->AddChild(b), 0);
  EXPECT_EQ(a->AddChild(c), 1);
  EXPECT_EQ(a->RemoveChild(b), 0);
  EXPECT_FALSE(b->GetOwner());
  EXPECT_EQ(ChildNames(a), std::vector<std::string>{"C"});
  EXPECT_FALSE(a->GetChild(-1));
  EXPECT_FALSE(a->GetChild(a->ChildCount()));
  EXPECT_EQ(a->RemoveAllChildren(), 1);
  EXPECT_FALSE(c->GetOwner());
}

TEST(TNodedInterface, RefusesCycles) {
  TNode a = Make("A"), b = Make("B"), c = Make("C");
  EXPECT_EQ(a->AddChild(a), -1);
  a->AddChild(b);
  b->AddChild(c);
  EXPECT_EQ(c->AddChild(a), -1);  // a is c's grandparent
  a->SetOwner(c);                 // the same cycle from the other side
  EXPECT_FALSE(a->GetOwner());
  EXPECT_EQ(c->ChildCount(), 0);
  EXPECT_EQ(ChildNames(a), std::vector<std::string>{"B"});
  a->ReleaseTree();
}

TEST(TNodedInterface, DescendantNoticesCarryTheLevel) {
  TNode root = Make("R"), child = Make("C"), grand = Make("G");
  TDescentLog rootLog, childLog;
  root->DescendantAdded().Add(&rootLog, &TDescentLog::Added);
  root->DescendantRemoved().Add(&rootLog, &TDescentLog::Removed);
  child->DescendantAdded().Add(&childLog, &TDescentLog::Added);
  child->DescendantRemoved().Add(&childLog, &TDescentLog::Removed);

  root->AddChild(child);
  grand->SetOwner(child);
  EXPECT_EQ(rootLog.Lines, (std::vector<std::string>{"+C1", "+G2"}));
  EXPECT_EQ(childLog.Lines, (std::vector<std::string>{"+G1"}));

  child->RemoveChild(grand);
  root->RemoveChild(child);
  EXPECT_EQ(rootLog.Lines, (std::vector<std::string>{"+C1", "+G2", "-G2", "-C1"}));
  // Once detached, the child's notices no longer reach the former parent.
  grand->SetOwner(child);
  EXPECT_EQ(rootLog.Lines.size(), 4u);
  EXPECT_EQ(childLog.Lines, (std::vector<std::string>{"+G1", "-G1", "+G1"}));
  child->ReleaseTree();
}

TEST(TNodedInterface, FindCountAndReleaseTree) {
  TNode root = Make("Root");
  TNode mid = Make("Mid");
  TRef<TMarked> m1 = MakeRef<TMarked>();
  TRef<TMarked> m2 = MakeRef<TMarked>();
  root->AddChild(mid);
  root->AddChild(m1);
  mid->AddChild(m2);
  m2->SetName("Root");  // a descendant with the same name: the object itself comes first

  EXPECT_EQ(m1->GetName(), "TMarked");
  EXPECT_TRUE(SameObject(root->FindByName("Root"), root));
  EXPECT_TRUE(SameObject(root->FindByName("TMarked"), m1));
  EXPECT_TRUE(SameObject(root->FindByGUID(m2->GetGUIDString()), m2));
  EXPECT_FALSE(root->FindByName("none"));
  EXPECT_EQ(root->CountSupporting<IMarker>(false), 1);
  EXPECT_EQ(root->CountSupporting<IMarker>(true), 2);

  root->ReleaseTree();
  EXPECT_EQ(root->ChildCount(), 0);
  EXPECT_EQ(mid->ChildCount(), 0);
  EXPECT_FALSE(m2->GetOwner());
  // Every node is now held by this test alone: the tree was taken apart.
  EXPECT_EQ(m1->RefCount(), 1);
  EXPECT_EQ(m2->RefCount(), 1);
  EXPECT_EQ(mid->GetName(), "Mid");
}

TEST(TNodedInterface, ConfigLoadAndSave) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(R"(<n name="Dev" enabled="False" GUID="{11111111-2222-3333-4444-555555555555}"/>)"));
  TNode n = MakeRef<TNodedInterface>("TNodedInterface", doc.child("n"));
  EXPECT_EQ(n->GetName(), "Dev");
  EXPECT_FALSE(n->GetEnabled());
  EXPECT_EQ(n->GetGUIDString(), "{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(n->GetGUID().D1, 0x11111111u);
  n->SetName("Renamed");  // written through to the element
  EXPECT_STREQ(doc.child("n").attribute("name").value(), "Renamed");
  n->SetEnabled(true);
  n->SaveConfig();
  EXPECT_TRUE(ReadAttrBool(doc.child("n"), "enabled", false));

  // Without an element: enabled, a fresh identifier, the class name.
  TNode fresh = MakeRef<TNodedInterface>();
  EXPECT_TRUE(fresh->GetEnabled());
  TGUID g;
  EXPECT_TRUE(StringToGUID(fresh->GetGUIDString(), g));
  EXPECT_NE(fresh->GetGUIDString(), MakeRef<TNodedInterface>()->GetGUIDString());
  EXPECT_EQ(fresh->GetName(), "TNodedInterface");
}

TEST(TNodedInterface, OwnerGivenToTheConstructorAndNestedLocks) {
  TNode root = Make("R");
  TNode child = MakeRef<TNodedInterface>("TChild", pugi::xml_node(), TRef<IInterface>(root));
  EXPECT_EQ(root->IndexOfChild(child), 0);
  {
    TWriteGuard outer(*child);
    TWriteGuard inner(*child);  // re-entrant for the writing thread
    child->SetName("X");
    EXPECT_EQ(child->GetName(), "X");
  }
  root->ReleaseTree();
  EXPECT_EQ(child->AddRef(), 2);  // only this test holds it
  child->Release();
}

}  // namespace

namespace {

// Attaching from the child's side (SetOwner) and from the owner's side (AddChild,
// RemoveChild) on two threads at once: both must take the two locks in one order.
TEST(TNodedInterface, OwnerAndChildSidesChangeTheTreeConcurrently) {
  TNode owner = Make("P");
  TNode child = Make("C");
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread childSide([&] {
    while (!stop) {
      child->SetOwner(owner);
      child->SetOwner(nullptr);
      ++rounds;
    }
  });
  std::thread ownerSide([&] {
    while (!stop) {
      owner->AddChild(child);
      owner->RemoveChild(child);
      ++rounds;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rounds < 4000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  if (rounds < 4000) {
    // Deadlocked: the threads cannot be joined; end the run with the failure.
    ADD_FAILURE() << "tree changes deadlocked after " << rounds << " rounds";
    std::fflush(stdout);
    std::_Exit(1);
  }
  childSide.join();
  ownerSide.join();
  // Whatever order the last steps took, both sides agree.
  EXPECT_EQ(owner->IndexOfChild(child) >= 0, SameObject(child->GetOwner(), owner));
  owner->ReleaseTree();
}

}  // namespace

namespace {

// A child that tells when its owner's ReleaseTree has reached it; the owner's lock
// is held from then on until the owner's tree is taken apart.
class TSignallingChild : public TNodedInterface {
public:
  TSignallingChild() : TNodedInterface("TSignallingChild") {}
  void ReleaseTree() override {
    Reached.SetEvent();
    TNodedInterface::ReleaseTree();
  }
  TSyncEvent Reached{TSyncEvent::ManualReset};
};

// The owner's subscriber reads the owner while the owner's ReleaseTree runs on
// another thread: the notice it is handling must not hold a lock of the tree.
TEST(TNodedInterface, DescendantNoticesRunOutsideTheTreesLocks) {
  TNode owner = Make("O");
  TRef<TSignallingChild> child = MakeRef<TSignallingChild>();
  TNode grand = Make("G");
  owner->AddChild(child);
  child->AddChild(grand);
  struct TReader {
    TReader(INodedInterface* owner, TSignallingChild* child) : Owner(owner), Child(child) {}
    INodedInterface* Owner;
    TSignallingChild* Child;
    TSyncEvent InHandler{TSyncEvent::ManualReset};
    std::string OwnerName;
    void Removed(const TNode& node, int) {
      if (node->GetName() != "G") return;
      InHandler.SetEvent();
      Child->Reached.WaitFor(10000);
      OwnerName = Owner->GetName();  // waits for the owner's ReleaseTree to finish
    }
  } reader(owner.get(), child.get());
  owner->DescendantRemoved().Add(&reader, &TReader::Removed);
  FinishOrExit("reading the owner during its ReleaseTree", [&] {
    std::thread remover([&] { child->RemoveChild(grand); });
    reader.InHandler.Wait();  // the grandchild's notice is on its way to the owner's subscriber
    std::thread releaser([&] { owner->ReleaseTree(); });
    remover.join();
    releaser.join();
  });
  owner->DescendantRemoved().Remove(&reader, &TReader::Removed);
  EXPECT_EQ(reader.OwnerName, "O");
  EXPECT_EQ(owner->ChildCount(), 0);
  EXPECT_FALSE(grand->GetOwner());
  EXPECT_FALSE(child->GetOwner());
}

// A node whose first owner lookup waits until a second thread makes one too, so
// that both threads look at the tree before either changes it.
class TMeetingNode : public TNodedInterface {
public:
  explicit TMeetingNode(std::atomic<int>& arrived) : TNodedInterface("TMeetingNode"), FArrived(arrived) {}
  TRef<INodedInterface> GetOwnerNoded() override {
    if (FMeet.exchange(false)) {
      ++FArrived;
      WaitUntil([&] { return FArrived.load() >= 2; }, 2000);
    }
    return TNodedInterface::GetOwnerNoded();
  }

private:
  std::atomic<int>& FArrived;
  std::atomic<bool> FMeet{true};
};

// Two trees made each other's owner from two threads at once: one of them wins,
// the other is refused, and neither thread waits for the other.
TEST(TNodedInterface, TwoTreesMadeEachOthersOwnerAtOnce) {
  auto race = [](const TNode& a, const TNode& b) {
    std::atomic<int> ready{0};
    std::thread t1([&] {
      ++ready;
      while (ready.load() < 2) {
      }
      a->SetOwner(b);
    });
    std::thread t2([&] {
      ++ready;
      while (ready.load() < 2) {
      }
      b->SetOwner(a);
    });
    t1.join();
    t2.join();
  };
  auto check = [](const TNode& a, const TNode& b) {
    const bool aInB = SameObject(a->GetOwner(), b), bInA = SameObject(b->GetOwner(), a);
    EXPECT_NE(aInB, bInA) << "exactly one becomes the other's owner";
    EXPECT_EQ(b->IndexOfChild(a) >= 0, aInB);
    EXPECT_EQ(a->IndexOfChild(b) >= 0, bInA);
    a->SetOwner(nullptr);
    b->SetOwner(nullptr);
  };
  FinishOrExit("two trees owning each other", [&] {
    {
      std::atomic<int> arrived{0};
      TNode a = MakeRef<TMeetingNode>(arrived), b = MakeRef<TMeetingNode>(arrived);
      race(a, b);
      check(a, b);
    }
    for (int round = 0; round < 300; ++round) {
      SCOPED_TRACE(round);
      TNode a = Make("A"), b = Make("B");
      race(a, b);
      check(a, b);
      if (HasFailure()) break;
    }
  });
}

}  // namespace
