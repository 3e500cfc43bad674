// The CSV files as a spreadsheet reads them: separators and decimal marks of the
// language, quoting, time stamps in local time with the offset, one column per series
// with the value in force on every row, the event columns and their words.
#include "history/query/uHistoryCsv.h"

#include <gtest/gtest.h>

#include <sstream>

#include "history/query/uHistoryJson.h"
#include "tests/history/HistoryTestSupport.h"

using namespace tarvo::history;

namespace {

// Checks the CSV and JSON texts made from answers that are filled by hand, so no store is needed.
// Answer builds three series with changes at different times, and Lines checks the byte order mark
// and line ends before it splits a CSV text into rows. The language letter decides separator,
// decimal mark and words. Time stamps are in local time, so a test that compares them sets its
// time zone before it asks for the text.
constexpr std::int64_t T0 = 1719835200000;  // 2024-07-01 12:00:00 UTC, 14:00 in Prague

std::vector<std::string> Lines(const std::string& csv) {
  EXPECT_EQ(csv.rfind("\xEF\xBB\xBF", 0), 0u) << "a byte order mark first, for spreadsheets";
  std::vector<std::string> lines;
  // Skips the three bytes of the byte order mark.
  std::size_t at = 3;
  while (at < csv.size()) {
    const std::size_t end = csv.find("\r\n", at);
    EXPECT_NE(end, std::string::npos) << "lines end in CR LF";
    // The EXPECT above does not stop the function. Without this break, npos + 2 would wrap round
    // to 1 and the loop would start over without end.
    if (end == std::string::npos) break;
    lines.push_back(csv.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

TSeriesAnswer Series(TSeriesKey key, const std::string& label, std::vector<TPoint> points,
                     std::optional<TSampleRecord> before = std::nullopt) {
  TSeriesAnswer a;
  // Any id but 0 will do; a series that the store does not have comes with id 0.
  a.Series.Id = 1;
  a.Series.Key = key;
  a.Series.Label = label;
  a.Series.Unit = key.Kind == TSeriesKind::Temperature ? "C" : "";
  // The value in force when the range begins; left empty, the column stays blank until the series'
  // first point.
  a.Before = before;
  a.Data.Points = std::move(points);
  return a;
}

// The points fall at 1, 2 and 3 seconds after T0, with 2 shared by the temperature and the
// counter, so the merged table has three rows and not four.
THistoryAnswer Answer() {
  THistoryAnswer a;
  a.HasModule = true;
  a.Module = {1, "tarvo-0012-0345", T0, T0};
  a.FromMs = T0;
  a.ToMs = T0 + 60000;
  // Minimum and last value differ on purpose here: the CSV row must show 21.5, the last, and not
  // 21.25.
  a.Series.push_back(Series({TSeriesKind::Temperature, 1}, "", {{T0 + 2000, 21.25, 21.5, 21.5}},
                            TSampleRecord{T0 - 5000, 21.0, TChangeCause::None}));
  a.Series.push_back(Series({TSeriesKind::Input, 1}, "Dveře; \"vchod\", sever",
                            {{T0 + 1000, 1, 1, 1}, {T0 + 3000, 0, 0, 0}}));
  a.Series.push_back(Series({TSeriesKind::Counter, 2}, "Impulsy", {{T0 + 2000, 42, 42, 42}}));
  return a;
}

}  // namespace

TEST(HistoryCsv, SeriesInCzechAndInEnglish) {
  // The zone object has to stay alive while the texts are made; in July Prague is two hours ahead
  // of UTC.
  TTimeZone zone("Europe/Prague");
  const THistoryAnswer answer = Answer();
  // Czech: ";" and a decimal comma; a name holding ";" or a quote is quoted.
  const std::vector<std::string> cz = Lines(HistoryCsv(answer, 'c'));
  // One header and three rows. Fatal, because the lines below index into the vector.
  ASSERT_EQ(cz.size(), 4u);
  EXPECT_EQ(cz[0], "čas;temp °C;\"in1 Dveře; \"\"vchod\"\", sever\";cnt2 Impulsy");
  // Every row: each series' value in force then (the temperature from before the range).
  EXPECT_EQ(cz[1], "2024-07-01T14:00:01.000+02:00;21;1;");
  // Both series that change at this moment share one row, and the input repeats the 1 it took a
  // second earlier. In the row before, the counter's cell is empty because it had neither a point
  // nor an earlier value.
  EXPECT_EQ(cz[2], "2024-07-01T14:00:02.000+02:00;21,5;1;42");
  EXPECT_EQ(cz[3], "2024-07-01T14:00:03.000+02:00;21,5;0;42");
  // English: "," and a decimal point; now the comma in the name needs the quotes.
  const std::vector<std::string> en = Lines(HistoryCsv(answer, 'e'));
  ASSERT_EQ(en.size(), 4u);
  EXPECT_EQ(en[0], "time,temp °C,\"in1 Dveře; \"\"vchod\"\", sever\",cnt2 Impulsy");
  EXPECT_EQ(en[2], "2024-07-01T14:00:02.000+02:00,21.5,1,42");
}

TEST(HistoryCsv, AnEmptyRangeHasTheHeaderOnly) {
  // No time zone is set, since a header without rows holds no time stamp.
  THistoryAnswer answer;
  answer.Series.push_back(Series({TSeriesKind::Output, 3}, "Topení", {}));
  const std::vector<std::string> lines = Lines(HistoryCsv(answer, 'e'));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "time,out3 Topení");
}

TEST(HistoryCsv, EventsInBothLanguages) {
  TTimeZone zone("UTC");
  TEventList list;
  list.HasModule = true;
  // One event of each sort. Input and output states and causes are keywords that get translated,
  // while the link's state and cause pass through unchanged in both languages.
  list.Lines = {
      {T0, TEventKind::Input, 2, "Dveře", "on", "reported"},
      {T0 + 1, TEventKind::Output, 1, "Světlo, hala", "off", "command"},
      {T0 + 2, TEventKind::Link, 0, "", "lost", "no answer for 3 s"},
      {T0 + 3, TEventKind::Command, 1, "type=r&id=1", "done", "web"},
  };
  const std::vector<std::string> cz = Lines(EventsCsv(list, 'c'));
  ASSERT_EQ(cz.size(), 5u);
  EXPECT_EQ(cz[0], "čas;druh;číslo;název;stav;příčina");
  EXPECT_EQ(cz[1], "2024-07-01T12:00:00.000+00:00;vstup;2;Dveře;zap;hlášení modulu");
  EXPECT_EQ(cz[2], "2024-07-01T12:00:00.001+00:00;výstup;1;Světlo, hala;vyp;příkaz");
  // Number 0 stands for no number and is written as an empty cell, like the empty name.
  EXPECT_EQ(cz[3], "2024-07-01T12:00:00.002+00:00;spojení;;;lost;no answer for 3 s");
  EXPECT_EQ(cz[4], "2024-07-01T12:00:00.003+00:00;příkaz;1;type=r&id=1;provedeno;web");
  const std::vector<std::string> en = Lines(EventsCsv(list, 'e'));
  ASSERT_EQ(en.size(), 5u);
  EXPECT_EQ(en[0], "time,kind,number,name,state,cause");
  EXPECT_EQ(en[1], "2024-07-01T12:00:00.000+00:00,input,2,Dveře,on,reported");
  // The comma in the name needs quotes here, but not in the Czech row, where the separator is a
  // semicolon.
  EXPECT_EQ(en[2], "2024-07-01T12:00:00.001+00:00,output,1,\"Světlo, hala\",off,command");
}

TEST(HistoryJson, SeriesPointsBeforeAndLimits) {
  THistoryAnswer answer = Answer();
  answer.Modules = {answer.Module};
  answer.Points = 500;
  // Set on the counter alone, so "bucket" is 7200 there and stays 0 for the temperature.
  answer.Series[2].Data.BucketMs = 7200;
  THistoryStatus status{"recording", ""};
  const std::string json =
      HistoryJson(answer, status, {{"thermostat", 3, "Topení", 20, 22.5}, {"alarm", 0, "", -5, 30}});
  // Fragments are searched for instead of comparing the whole text. The alarm limit has output 0
  // and no name, and its object leaves out both fields. "samples" is 0 because Answer sets the
  // points and no count.
  for (const std::string& part : {
           std::string("{\"status\":\"recording\",\"message\":\"\",\"module\":\"tarvo-0012-0345\""),
           std::string("\"points\":500,\"modules\":[{\"id\":\"tarvo-0012-0345\""),
           std::string("\"limits\":[{\"kind\":\"thermostat\",\"output\":3,\"name\":\"Topení\",\"low\":20,\"high\":22.5},"
                       "{\"kind\":\"alarm\",\"low\":-5,\"high\":30}]"),
           std::string("{\"name\":\"temp\",\"kind\":\"temperature\",\"number\":1,\"label\":\"\",\"unit\":\"C\","
                       "\"shown\":true,\"bucket\":0,\"samples\":0,\"before\":[1719835195000,21],"
                       "\"points\":[[1719835202000,21.25,21.5,21.5]]}"),
           std::string("\"label\":\"Dveře; \\\"vchod\\\", sever\""),
           std::string("\"name\":\"cnt2\",\"kind\":\"counter\""),
           std::string("\"bucket\":7200"),
       })
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n in " << json;
  EXPECT_EQ(JsonString(std::string("a\x01\nb")), "\"a\\u0001\\u000ab\"");
}
