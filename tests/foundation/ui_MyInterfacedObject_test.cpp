#include "foundation/ui_MyInterfacedObject.h"

#include <gtest/gtest.h>

namespace {

class IFoo : public virtual IInterface {
public:
  virtual int Foo() = 0;
};
class IBar : public virtual IInterface {
public:
  virtual int Bar() = 0;
};
class IBaz : public virtual IInterface {};

int gDestroyed = 0;

class TFoo : public TMyInterfacedObject, public virtual IFoo, public virtual IBar {
public:
  // A reference taken and dropped in the constructor must not destroy the object.
  TFoo() {
    TRef<IFoo> self(this);
    self.reset();
  }
  ~TFoo() override {
    ++gDestroyed;
    // Hands out a reference to itself while dying: the count reaches 0 again.
    TRef<IBar> self(this);
  }
  int Foo() override { return 1; }
  int Bar() override { return 2; }
};

TEST(TMyInterfacedObject, LifetimeAndCounting) {
  gDestroyed = 0;
  {
    TRef<TFoo> a = MakeRef<TFoo>();
    EXPECT_EQ(a->RefCount(), 1);
    TRef<IFoo> f = a;
    TRef<IBar> b = a;
    EXPECT_EQ(a->RefCount(), 3);
    TRef<IFoo> moved = std::move(f);
    EXPECT_FALSE(f);
    EXPECT_EQ(a->RefCount(), 3);
    b = nullptr;
    EXPECT_EQ(a->RefCount(), 2);
    EXPECT_EQ(gDestroyed, 0);
  }
  // Destroyed exactly once, though the destructor took and dropped a reference.
  EXPECT_EQ(gDestroyed, 1);
}

TEST(TMyInterfacedObject, SupportsAndIdentity) {
  TRef<IFoo> f = MakeRef<TFoo>();
  TRef<IBar> b = Supports<IBar>(f);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Bar(), 2);
  EXPECT_FALSE(Supports<IBaz>(f));
  EXPECT_FALSE(Supports<IBar>(TRef<IFoo>()));
  EXPECT_TRUE(SameObject(f, b));
  EXPECT_FALSE(SameObject(f, TRef<IFoo>(MakeRef<TFoo>())));
  TRef<IInterface> any = b;
  EXPECT_TRUE(SameObject(any, f));
}

}  // namespace
