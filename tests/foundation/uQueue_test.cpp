/*
 * Takes TQueue through wrapped, growing, shrinking and emptied states and compares what comes out
 * with running counters or fixed lists. Pushed values count up from zero, so one lost, repeated or
 * misplaced element breaks the comparison. Errors are checked by their exact message text.
 */
#include "foundation/uQueue.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Turns a missing throw into the text "no error", so the comparison fails readably. Exceptions of
// other types pass through to the test framework.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EQueueError& e) {
    return e.what();
  }
  return "no error";
}

TEST(TQueue, FifoAcrossGrowthAndWrapAround) {
  TQueue<int> q;
  int next = 0, expect = 0;
  for (int i = 0; i < 100; ++i) q.Push(next++);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(q.Pop(), expect++);
  for (int i = 0; i < 80; ++i) q.Push(next++);  // wraps, then grows while wrapped
  // 100 pushed, 50 popped and 80 pushed leave 130.
  ASSERT_EQ(q.Count(), 130);
  // Index 0 is the oldest element, here 50, wherever it lies in the buffer.
  for (int i = 0; i < q.Count(); ++i) ASSERT_EQ(q.Get(i), expect + i);
  while (!q.IsEmpty()) ASSERT_EQ(q.Pop(), expect++);
  EXPECT_EQ(expect, next);

  // A small buffer cycled many times, growing at every step size (4, 16, 25 %).
  TQueue<std::unique_ptr<int>> u;
  next = expect = 0;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < round + 3; ++i) u.Push(std::make_unique<int>(next++));
    // Each round leaves two more elements than before. After 40 rounds 900 were pushed and 820
    // popped, so the 80 left run from 820 to 899.
    for (int i = 0; i < round + 1; ++i) ASSERT_EQ(*u.Pop(), expect++);
  }
  EXPECT_EQ(*u.First(), expect);
  EXPECT_EQ(*u.Last(), next - 1);
  EXPECT_EQ(*u.PopLast(), next - 1);
  u.SetCapacity(u.Count());  // shrinking keeps the order too
  for (int i = 0; i < u.Count(); ++i) ASSERT_EQ(*u.Get(i), expect + i);
}

TEST(TQueue, IndexAndCapacityErrors) {
  TQueue<int> q;
  EXPECT_EQ(ErrorOf([&] { q.Pop(); }), "List index out of bounds (0)");
  q.Push(1);
  q.Push(2);
  EXPECT_EQ(ErrorOf([&] { q.Get(2); }), "List index out of bounds (2)");
  EXPECT_EQ(ErrorOf([&] { q.Put(-1, 0); }), "List index out of bounds (-1)");
  // Two elements are stored, so a capacity of 1 would not hold them.
  EXPECT_EQ(ErrorOf([&] { q.SetCapacity(1); }), "List capacity out of bounds (1)");
  EXPECT_EQ(ErrorOf([&] { q.SetCapacity(0x8000000); }), "List capacity out of bounds (134217728)");
  q.Put(1, 7);
  EXPECT_EQ(q.Last(), 7);
  q.Clear();
  EXPECT_EQ(q.Capacity(), 0);
  EXPECT_TRUE(q.IsEmpty());
  // Clear brought the capacity down to 0, so this push has to get storage again.
  q.Push(3);
  EXPECT_EQ(q.Pop(), 3);
}

TEST(TQueue, RemoveIfKeepsTheOrderOfTheRest) {
  TQueue<int> q;
  for (int i = 0; i < 6; ++i) q.Push(i);
  q.Pop();
  q.Pop();
  for (int i = 6; i < 12; ++i) q.Push(i);  // wrapped
  // The queue holds 2 to 11; 3, 6 and 9 match, and the result is the number removed.
  EXPECT_EQ(q.RemoveIf([](int v) { return v % 3 == 0; }), 3);
  std::vector<int> rest;
  while (!q.IsEmpty()) rest.push_back(q.Pop());
  EXPECT_EQ(rest, (std::vector<int>{2, 4, 5, 7, 8, 10, 11}));
}

}  // namespace
