#include "core/uDataArrayTypes.h"

#include <gtest/gtest.h>

namespace {

template <class T>
class DataArrayTest : public ::testing::Test {};
using TElementTypes = ::testing::Types<bool, std::uint32_t, double>;
TYPED_TEST_SUITE(DataArrayTest, TElementTypes);

TYPED_TEST(DataArrayTest, ViewsRangeAndResize) {
  using T = TypeParam;
  const T one = static_cast<T>(1);
  const T two = static_cast<T>(std::is_same_v<T, bool> ? 1 : 2);
  TRef<IArrayT<T>> a = MakeRef<TArrayT<T>>(3, one);
  TRef<IArrayReadOnlyT<T>> ro = a->GetReadOnly();
  TRef<IArrayStaticT<T>> st = a->GetStatic();
  EXPECT_TRUE(SameObject(ro, a));
  EXPECT_TRUE(SameObject(st, a));
  EXPECT_EQ(ro->GetCount(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ro->Get(i), one);

  // Out of range: the zero value, and nothing changes.
  EXPECT_EQ(ro->Get(-1), T());
  EXPECT_EQ(ro->Get(3), T());
  st->Put(3, two);
  st->Put(-1, two);
  EXPECT_EQ(ro->GetCount(), 3);

  st->Put(1, T());
  EXPECT_EQ(ro->Get(1), T());
  st->Fill(two);
  EXPECT_EQ(ro->Get(1), two);

  // A view taken before resizing sees the new count: it is the same object.
  a->SetCount(5);
  EXPECT_EQ(ro->GetCount(), 5);
  EXPECT_EQ(ro->Get(2), two);  // kept
  EXPECT_EQ(ro->Get(4), T());  // new elements are zero
  a->SetCount(2);
  EXPECT_EQ(st->GetCount(), 2);
  EXPECT_EQ(ro->Get(2), T());
  a->SetCount(-4);
  EXPECT_EQ(ro->GetCount(), 0);

  // The read-only view cannot be widened by mistake, only by an explicit query.
  static_assert(!std::is_convertible_v<IArrayReadOnlyT<T>*, IArrayStaticT<T>*>);
}

}  // namespace
