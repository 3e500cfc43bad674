/*
 * Builds the two JSON documents by appending to one string, without a tree in between. Both start
 * with the same helper, which opens the object and writes the shared fields; each function then
 * adds its own fields, every one led by a comma, and closes what is open. Data text goes through
 * the string helper for escaping and measured values through the number helper, which the CSV code
 * also uses. The field names and the order within the arrays are a contract with the page that
 * reads them.
 */
#include "history/query/uHistoryJson.h"

#include <charconv>
#include <cstdio>

namespace tarvo::history {

namespace {

// These names are written between quotes without escaping, so they must stay free of quotes,
// backslashes and control characters.
const char* KindName(TSeriesKind kind) {
  switch (kind) {
    case TSeriesKind::Input: return "input";
    case TSeriesKind::Output: return "output";
    case TSeriesKind::Counter: return "counter";
    case TSeriesKind::Temperature: return "temperature";
  }
  return "";
}

std::string Int(std::int64_t v) { return std::to_string(v); }

// Leaves the object open after "to": the caller must go on with a comma and write the last brace.
void Head(std::string& out, const THistoryStatus& status, bool hasModule, const TModuleRecord& module,
          std::int64_t from, std::int64_t to) {
  out += "{\"status\":";
  out += JsonString(status.State);
  out += ",\"message\":";
  out += JsonString(status.Message);
  out += ",\"module\":";
  // A missing module is the bare word null, not a string, so the page can tell it from a name.
  out += hasModule ? JsonString(module.Ident) : std::string("null");
  out += ",\"from\":";
  out += Int(from);
  out += ",\"to\":";
  out += Int(to);
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, the bytes of UTF-8 letters are negative and would pass for control
    // characters below; as unsigned values they are 0x80 or more and are copied as they are.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string NumberText(double value, char decimal) {
  char text[32];
  // to_chars ignores the locale, so the mark is a point until it is replaced below: 21.5 becomes
  // "21,5" for a decimal comma.
  const auto result = std::to_chars(text, text + sizeof text, value);
  // to_chars writes no terminating zero, so the length must come from result.ptr.
  std::string s(text, result.ptr);
  if (decimal != '.')
    for (char& c : s)
      if (c == '.') c = decimal;
  return s;
}

std::string HistoryJson(const THistoryAnswer& answer, const THistoryStatus& status,
                        const std::vector<TTemperatureLimit>& limits) {
  std::string out;
  std::size_t points = 0;
  for (const TSeriesAnswer& a : answer.Series) points += a.Data.Points.size();
  // Only an estimate to save reallocations; the string still grows if it is too low. Eight series
  // of 500 points reserve 512 + 1600 + 192000 bytes.
  out.reserve(512 + answer.Series.size() * 200 + points * 48);
  Head(out, status, answer.HasModule, answer.Module, answer.FromMs, answer.ToMs);
  out += ",\"points\":";
  out += Int(answer.Points);
  out += ",\"modules\":[";
  for (std::size_t i = 0; i < answer.Modules.size(); ++i) {
    const TModuleRecord& m = answer.Modules[i];
    // The comma goes before every item but the first, so an empty list gives a valid [].
    if (i) out += ',';
    out += "{\"id\":";
    out += JsonString(m.Ident);
    out += ",\"first\":";
    out += Int(m.FirstMs);
    out += ",\"last\":";
    out += Int(m.LastMs);
    out += '}';
  }
  out += "],\"limits\":[";
  for (std::size_t i = 0; i < limits.size(); ++i) {
    const TTemperatureLimit& l = limits[i];
    if (i) out += ',';
    out += "{\"kind\":";
    out += JsonString(l.Kind);
    // An alarm limit has Output 0 and gets neither of these two fields.
    if (l.Output > 0) {
      out += ",\"output\":";
      out += Int(l.Output);
      out += ",\"name\":";
      out += JsonString(l.Name);
    }
    out += ",\"low\":";
    out += NumberText(l.Low);
    out += ",\"high\":";
    out += NumberText(l.High);
    out += '}';
  }
  out += "],\"series\":[";
  for (std::size_t i = 0; i < answer.Series.size(); ++i) {
    const TSeriesAnswer& a = answer.Series[i];
    const TSeriesRecord& s = a.Series;
    if (i) out += ',';
    out += "{\"name\":";
    out += JsonString(SeriesName(s.Key));
    out += ",\"kind\":\"";
    out += KindName(s.Key.Kind);
    out += "\",\"number\":";
    out += Int(s.Key.Number);
    out += ",\"label\":";
    out += JsonString(s.Label);
    out += ",\"unit\":";
    out += JsonString(s.Unit);
    out += ",\"shown\":";
    out += s.Shown ? "true" : "false";
    out += ",\"bucket\":";
    out += Int(a.Data.BucketMs);
    out += ",\"samples\":";
    out += Int(static_cast<std::int64_t>(a.Data.Samples));
    out += ",\"before\":";
    // The last value from before the range, with its own time; null tells the page that there is
    // none.
    if (a.Before) {
      out += '[';
      out += Int(a.Before->TimeMs);
      out += ',';
      out += NumberText(a.Before->Value);
      out += ']';
    } else {
      out += "null";
    }
    out += ",\"points\":[";
    for (std::size_t j = 0; j < a.Data.Points.size(); ++j) {
      // The values have no names here, so their order, time, min, max, last, must stay as the page
      // expects it.
      const TPoint& p = a.Data.Points[j];
      if (j) out += ',';
      out += '[';
      out += Int(p.TimeMs);
      out += ',';
      out += NumberText(p.Min);
      out += ',';
      out += NumberText(p.Max);
      out += ',';
      out += NumberText(p.Last);
      out += ']';
    }
    out += "]}";
  }
  // Closes the series list and the object that Head opened.
  out += "]}";
  return out;
}

std::string EventsJson(const TEventList& list, const THistoryStatus& status) {
  std::string out;
  out.reserve(256 + list.Lines.size() * 120);
  Head(out, status, list.HasModule, list.Module, list.FromMs, list.ToMs);
  out += ",\"truncated\":";
  out += list.Truncated ? "true" : "false";
  out += ",\"events\":[";
  for (std::size_t i = 0; i < list.Lines.size(); ++i) {
    const TEventLine& e = list.Lines[i];
    if (i) out += ',';
    out += "{\"t\":";
    out += Int(e.TimeMs);
    out += ",\"kind\":\"";
    // Written without escaping, so the kind names must need none.
    out += EventKindName(e.Kind);
    out += "\",\"number\":";
    out += Int(e.Number);
    out += ",\"name\":";
    out += JsonString(e.Name);
    out += ",\"state\":";
    out += JsonString(e.State);
    out += ",\"cause\":";
    out += JsonString(e.Cause);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace tarvo::history
