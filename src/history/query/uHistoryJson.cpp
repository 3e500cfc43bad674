#include "history/query/uHistoryJson.h"

#include <charconv>
#include <cstdio>

namespace tarvo::history {

namespace {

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

void Head(std::string& out, const THistoryStatus& status, bool hasModule, const TModuleRecord& module,
          std::int64_t from, std::int64_t to) {
  out += "{\"status\":" + JsonString(status.State) + ",\"message\":" + JsonString(status.Message);
  out += ",\"module\":" + (hasModule ? JsonString(module.Ident) : std::string("null"));
  out += ",\"from\":" + Int(from) + ",\"to\":" + Int(to);
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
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
  const auto result = std::to_chars(text, text + sizeof text, value);
  std::string s(text, result.ptr);
  if (decimal != '.')
    for (char& c : s)
      if (c == '.') c = decimal;
  return s;
}

std::string HistoryJson(const THistoryAnswer& answer, const THistoryStatus& status,
                        const std::vector<TTemperatureLimit>& limits) {
  std::string out;
  Head(out, status, answer.HasModule, answer.Module, answer.FromMs, answer.ToMs);
  out += ",\"points\":" + Int(answer.Points) + ",\"modules\":[";
  for (std::size_t i = 0; i < answer.Modules.size(); ++i) {
    const TModuleRecord& m = answer.Modules[i];
    out += (i ? ",{" : "{") + std::string("\"id\":") + JsonString(m.Ident) + ",\"first\":" + Int(m.FirstMs) +
           ",\"last\":" + Int(m.LastMs) + "}";
  }
  out += "],\"limits\":[";
  for (std::size_t i = 0; i < limits.size(); ++i) {
    const TTemperatureLimit& l = limits[i];
    out += (i ? ",{" : "{") + std::string("\"kind\":") + JsonString(l.Kind);
    if (l.Output > 0) out += ",\"output\":" + Int(l.Output) + ",\"name\":" + JsonString(l.Name);
    out += ",\"low\":" + NumberText(l.Low) + ",\"high\":" + NumberText(l.High) + "}";
  }
  out += "],\"series\":[";
  for (std::size_t i = 0; i < answer.Series.size(); ++i) {
    const TSeriesAnswer& a = answer.Series[i];
    const TSeriesRecord& s = a.Series;
    out += i ? ",{" : "{";
    out += "\"name\":" + JsonString(SeriesName(s.Key)) + ",\"kind\":\"" + KindName(s.Key.Kind) +
           "\",\"number\":" + Int(s.Key.Number) + ",\"label\":" + JsonString(s.Label) +
           ",\"unit\":" + JsonString(s.Unit) + ",\"shown\":" + (s.Shown ? "true" : "false") +
           ",\"bucket\":" + Int(a.Data.BucketMs) + ",\"samples\":" + Int(static_cast<std::int64_t>(a.Data.Samples));
    out += ",\"before\":";
    out += a.Before ? "[" + Int(a.Before->TimeMs) + "," + NumberText(a.Before->Value) + "]" : std::string("null");
    out += ",\"points\":[";
    for (std::size_t j = 0; j < a.Data.Points.size(); ++j) {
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
  out += "]}";
  return out;
}

std::string EventsJson(const TEventList& list, const THistoryStatus& status) {
  std::string out;
  Head(out, status, list.HasModule, list.Module, list.FromMs, list.ToMs);
  out += std::string(",\"truncated\":") + (list.Truncated ? "true" : "false") + ",\"events\":[";
  for (std::size_t i = 0; i < list.Lines.size(); ++i) {
    const TEventLine& e = list.Lines[i];
    out += (i ? ",{" : "{") + std::string("\"t\":") + Int(e.TimeMs) + ",\"kind\":\"" + EventKindName(e.Kind) +
           "\",\"number\":" + Int(e.Number) + ",\"name\":" + JsonString(e.Name) + ",\"state\":" +
           JsonString(e.State) + ",\"cause\":" + JsonString(e.Cause) + "}";
  }
  out += "]}";
  return out;
}

}  // namespace tarvo::history
