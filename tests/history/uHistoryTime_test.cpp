// Time stamps of the CSV files in local time with the UTC offset, and the from/to
// parameters, in time zones with and without summer time.
#include "history/query/uHistoryTime.h"

#include <gtest/gtest.h>

#include "tests/history/HistoryTestSupport.h"

using namespace tarvo::history;

TEST(HistoryTime, LocalTimeWithTheOffsetOfThatDay) {
  struct TRow {
    const char* Zone;
    std::int64_t Ms;
    const char* Text;
  };
  const TRow rows[] = {
      {"Europe/Prague", 1719835200000, "2024-07-01T14:00:00.000+02:00"},  // summer time
      {"Europe/Prague", 1705320000250, "2024-01-15T13:00:00.250+01:00"},  // winter time
      {"America/New_York", 1705320000250, "2024-01-15T07:00:00.250-05:00"},
      {"Asia/Kolkata", 1705320000250, "2024-01-15T17:30:00.250+05:30"},
      {"UTC", 1705320000999, "2024-01-15T12:00:00.999+00:00"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Zone);
    TTimeZone zone(row.Zone);
    EXPECT_EQ(FormatLocalTime(row.Ms), row.Text);
  }
}

TEST(HistoryTime, ParametersInMsOrIso8601) {
  TTimeZone zone("Europe/Prague");
  struct TRow {
    const char* Text;
    bool Ok;
    std::int64_t Ms;
  };
  const TRow rows[] = {
      {"1719835200000", true, 1719835200000},
      {"0", true, 0},
      {"2024-07-01T12:00:00Z", true, 1719835200000},
      {"2024-07-01T14:00:00+02:00", true, 1719835200000},
      {"2024-07-01T14:00:00.5+0200", true, 1719835200500},
      {"2024-07-01T14:00", true, 1719835200000},  // local: summer time in Prague
      {"2024-01-15 13:00:00.250", true, 1705320000250},
      {"2024-07-01", true, 1719784800000},  // local midnight
      {"2024-07-01T14:00:00.000+02:00", true, 1719835200000},  // what the CSV writes reads back
      {"", false, 0},
      {"yesterday", false, 0},
      {"12e3", false, 0},
      {"-5", false, 0},
      {"2024-13-01", false, 0},
      {"2024-07-01T25:00", false, 0},
      {"2024-07-01T14:00+2", false, 0},
      {"2024-07-01T14:00Zx", false, 0},
      {"9999999999999999", false, 0},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Text);
    std::int64_t ms = -1;
    EXPECT_EQ(ParseTimeParam(row.Text, ms), row.Ok);
    if (row.Ok) {
      EXPECT_EQ(ms, row.Ms);
    }
  }
}
