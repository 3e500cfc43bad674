// Range headers on a file: one range, a suffix, open ends, several ranges, other units
// and malformed values, unsatisfiable ones, numbers too large for 64 bits.
#include "web/http/uHttpRanges.h"

#include <gtest/gtest.h>

using namespace tarvo::web;

namespace {

TEST(HttpRanges, VerdictTable) {
  struct Row {
    const char* header;
    std::uint64_t size;
    TRangeVerdict verdict;
    std::uint64_t first, last;
  };
  const Row rows[] = {
      {"", 100, TRangeVerdict::Whole, 0, 0},
      {"bytes=0-9", 100, TRangeVerdict::Partial, 0, 9},
      {"Bytes=10-19 ", 100, TRangeVerdict::Partial, 10, 19},
      {"bytes=90-", 100, TRangeVerdict::Partial, 90, 99},
      {"bytes=90-500", 100, TRangeVerdict::Partial, 90, 99},
      {"bytes=-10", 100, TRangeVerdict::Partial, 90, 99},
      {"bytes=-1000", 100, TRangeVerdict::Partial, 0, 99},
      {"bytes=0-99999999999999999999999", 100, TRangeVerdict::Partial, 0, 99},
      {"bytes=99-99", 100, TRangeVerdict::Partial, 99, 99},
      {"bytes=100-", 100, TRangeVerdict::Unsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", 100, TRangeVerdict::Unsatisfiable, 0, 0},
      {"bytes=-0", 100, TRangeVerdict::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, TRangeVerdict::Unsatisfiable, 0, 0},
      {"bytes=-5", 0, TRangeVerdict::Unsatisfiable, 0, 0},
      // Never more than one part, never the same bytes twice.
      {"bytes=0-9,20-29", 100, TRangeVerdict::Whole, 0, 0},
      {"bytes=0-,0-,0-,0-", 100, TRangeVerdict::Whole, 0, 0},
      {"bytes=200-300,0-1", 100, TRangeVerdict::Whole, 0, 0},
      // Ignored: another unit, no dash, a backwards range, signs and letters.
      {"items=0-9", 100, TRangeVerdict::Whole, 0, 0},
      {"bytes=5", 100, TRangeVerdict::Whole, 0, 0},
      {"bytes=9-5", 100, TRangeVerdict::Whole, 0, 0},
      {"bytes=+1-5", 100, TRangeVerdict::Whole, 0, 0},
      {"bytes=a-b", 100, TRangeVerdict::Whole, 0, 0},
      {"bytes=--5", 100, TRangeVerdict::Whole, 0, 0},
      {"bytes=", 100, TRangeVerdict::Whole, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.header) + " of " + std::to_string(r.size));
    TByteRange range;
    EXPECT_EQ(EvaluateRange(r.header, r.size, range), r.verdict);
    if (r.verdict == TRangeVerdict::Partial) {
      EXPECT_EQ(range.First, r.first);
      EXPECT_EQ(range.Last, r.last);
      EXPECT_LT(range.Last, r.size);
    }
  }
}

TEST(HttpRanges, ContentRangeValues) {
  EXPECT_EQ(ContentRangeValue({2, 4}, 10), "bytes 2-4/10");
  EXPECT_EQ(UnsatisfiedRangeValue(10), "bytes */10");
}

}  // namespace
