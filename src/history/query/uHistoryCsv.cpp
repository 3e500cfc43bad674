/*
 * Writes the series table and the event list as CSV text in one of two styles, picked once per
 * call from the language letter. The series table first gathers the distinct point times of all
 * series, then walks them in order while one cursor per series carries its latest value forward.
 * The event list is a plain pass over the lines in the order given. Text that comes from data goes
 * through one quoting helper.
 */
#include "history/query/uHistoryCsv.h"

#include <algorithm>

#include "history/query/uHistoryJson.h"
#include "history/query/uHistoryTime.h"

namespace tarvo::history {

namespace {

// Spreadsheet programs take this mark as the sign of UTF-8; without it some would garble the
// accented letters.
constexpr const char* Bom = "\xEF\xBB\xBF";
constexpr const char* Eol = "\r\n";

struct TCsvStyle {
  bool Czech;
  char Separator;
  char Decimal;
};

TCsvStyle StyleOf(char language) {
  // Any letter but 'e' selects Czech, so an unknown one does too.
  const bool czech = language != 'e';
  return {czech, czech ? ';' : ',', czech ? ',' : '.'};
}

// Quotes a field only when it needs it and doubles the quotes inside: 5" pipe becomes "5"" pipe".
std::string Field(const std::string& text, char separator) {
  if (text.find_first_of(std::string("\"\r\n") + separator) == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A unit other than F or K, an empty one included, is shown as °C.
const char* UnitText(const std::string& unit) { return unit == "F" ? "°F" : unit == "K" ? "K" : "°C"; }

std::string ColumnName(const TSeriesRecord& s) {
  std::string name = SeriesName(s.Key);
  if (s.Key.Kind == TSeriesKind::Temperature) return name + " " + UnitText(s.Unit);
  return s.Label.empty() ? name : name + " " + s.Label;
}

const char* KindText(TEventKind kind, bool czech) {
  switch (kind) {
    case TEventKind::Input: return czech ? "vstup" : "input";
    case TEventKind::Output: return czech ? "výstup" : "output";
    case TEventKind::Link: return czech ? "spojení" : "link";
    case TEventKind::Command: return czech ? "příkaz" : "command";
  }
  return "";
}

// The fixed words of the program in Czech; link states, reasons and sources stay as they are.
std::string Word(const std::string& word, bool czech) {
  if (!czech) return word;
  static const std::pair<const char*, const char*> table[] = {
      {"on", "zap"},           {"off", "vyp"},       {"done", "provedeno"}, {"refused", "odmítnuto"},
      {"polled", "čtení"},     {"reported", "hlášení modulu"}, {"command", "příkaz"},
  };
  for (const auto& [english, czechWord] : table)
    if (word == english) return czechWord;
  // A word without an entry passes through unchanged, so a new state still shows, in English.
  return word;
}

}  // namespace

std::string HistoryCsv(const THistoryAnswer& answer, char language) {
  const TCsvStyle style = StyleOf(language);
  std::string out = Bom;
  out += style.Czech ? "čas" : "time";
  for (const TSeriesAnswer& a : answer.Series) out += style.Separator + Field(ColumnName(a.Series), style.Separator);
  out += Eol;

  std::vector<std::int64_t> times;
  for (const TSeriesAnswer& a : answer.Series)
    for (const TPoint& p : a.Data.Points) times.push_back(p.TimeMs);
  std::sort(times.begin(), times.end());
  // Series that share a time get one common row.
  times.erase(std::unique(times.begin(), times.end()), times.end());

  // One cursor per series: the value in force at each row's time.
  std::vector<std::size_t> next(answer.Series.size(), 0);
  std::vector<std::string> cell(answer.Series.size());
  // The value from before the range fills the cell at the start, so rows ahead of a series' first
  // point are not blank.
  for (std::size_t i = 0; i < answer.Series.size(); ++i)
    if (answer.Series[i].Before) cell[i] = NumberText(answer.Series[i].Before->Value, style.Decimal);
  for (std::int64_t t : times) {
    out += FormatLocalTime(t);
    for (std::size_t i = 0; i < answer.Series.size(); ++i) {
      const std::vector<TPoint>& points = answer.Series[i].Data.Points;
      // Cursors only move forward, which needs the points of each series in ascending time. With
      // points at 10 and 30 in one series and at 20 in another, the row for 20 repeats the first
      // series' value from 10. Of several points at one time, the last wins.
      while (next[i] < points.size() && points[next[i]].TimeMs <= t) {
        cell[i] = NumberText(points[next[i]].Last, style.Decimal);
        ++next[i];
      }
      // Numbers need no quoting, as the decimal mark differs from the separator in both styles.
      out += style.Separator;
      out += cell[i];
    }
    out += Eol;
  }
  return out;
}

std::string EventsCsv(const TEventList& list, char language) {
  const TCsvStyle style = StyleOf(language);
  const char sep = style.Separator;
  std::string out = Bom;
  // The titles carry their separators in the text, so they must match StyleOf and the column order
  // below.
  out += style.Czech ? "čas;druh;číslo;název;stav;příčina" : "time,kind,number,name,state,cause";
  out += Eol;
  for (const TEventLine& e : list.Lines) {
    out += FormatLocalTime(e.TimeMs);
    out += sep;
    out += KindText(e.Kind, style.Czech);
    out += sep;
    // Without a positive number the cell stays empty, but its separator is still written to keep
    // the columns aligned.
    if (e.Number > 0) out += std::to_string(e.Number);
    out += sep;
    out += Field(e.Name, sep);
    out += sep;
    out += Field(Word(e.State, style.Czech), sep);
    out += sep;
    // The cause of a link event is free of translation, even when it equals a word in the table.
    out += Field(e.Kind == TEventKind::Link ? e.Cause : Word(e.Cause, style.Czech), sep);
    out += Eol;
  }
  return out;
}

}  // namespace tarvo::history
