#pragma once
// /history.json and /events.json: the answers as JSON for the page.
//
// /history.json:
//   { "status": "recording", "message": "", "module": "tarvo-0012-0345",
//     "modules": [{"id": "tarvo-0012-0345", "first": ms, "last": ms}, ...],
//     "from": ms, "to": ms, "points": N,
//     "limits": [{"kind": "thermostat", "output": 3, "name": "...", "low": 20, "high": 22.5},
//                {"kind": "alarm", "low": 5, "high": 30}],
//     "series": [{"name": "temp", "kind": "temperature", "number": 1, "label": "", "unit": "C",
//                 "shown": true, "bucket": 0, "samples": 12, "before": [ms, value] or null,
//                 "points": [[ms, min, max, last], ...]}, ...] }
//   bucket 0: each point is one sample (min = max = last); else the bucket width in ms.
// /events.json:
//   { "status": ..., "message": ..., "module": ..., "from": ms, "to": ms, "truncated": false,
//     "events": [{"t": ms, "kind": "input", "number": 2, "name": "...", "state": "on",
//                 "cause": "polled"}, ...] }   newest first
//
// Thread rules: pure functions; any thread.

#include <string>
#include <vector>

#include "history/query/uHistoryAnswer.h"

namespace tarvo::history {

// How the history runs: "recording" (to the file), "memory" (this run only) or "off",
// with the message that says why, in the program's language.
struct THistoryStatus {
  std::string State = "off";
  std::string Message;
};

// A temperature limit of the module's configuration, drawn on the temperature chart.
struct TTemperatureLimit {
  std::string Kind;  // "thermostat" (an output's switching limits) or "alarm" (the thermometer's)
  int Output = 0;
  std::string Name;
  double Low = 0.0;
  double High = 0.0;
};

std::string HistoryJson(const THistoryAnswer& answer, const THistoryStatus& status,
                        const std::vector<TTemperatureLimit>& limits);
std::string EventsJson(const TEventList& list, const THistoryStatus& status);

// A JSON string literal with its quotes.
std::string JsonString(const std::string& text);
// The shortest text that reads back as value, with decimal as the decimal mark.
std::string NumberText(double value, char decimal = '.');

}  // namespace tarvo::history
