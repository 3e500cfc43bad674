#pragma once
// /history.csv and /events.csv for a spreadsheet: UTF-8 with a byte order mark, lines
// ending in CR LF, fields quoted where they hold the separator, a quote or a line
// break. Czech ('c'): fields separated by ";" and numbers with a decimal comma, as a
// Czech spreadsheet expects; English: "," and a decimal point. Times are ISO 8601 in
// local time with the UTC offset.
//
// /history.csv: a column "time" and one column per series ("in1 Door", "temp °C"), one
// row per point time of any series; each cell holds the series' value in force then
// (a bucket's last value), empty before the series' first value.
// /events.csv: time, kind, number, name, state or value, cause; oldest first.
//
// Thread rules: pure functions; any thread.

#include <string>

#include "history/query/uHistoryAnswer.h"

namespace tarvo::history {

std::string HistoryCsv(const THistoryAnswer& answer, char language);
std::string EventsCsv(const TEventList& list, char language);

}  // namespace tarvo::history
