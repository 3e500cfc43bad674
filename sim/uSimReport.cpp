/*
 * Filters the changed inputs through ReportWanted and turns one match or several into a single
 * packet of the whole input state; an empty change list gives nothing.
 */
#include "sim/uSimReport.h"

#include <algorithm>

#include "protocol/uKorvel97.h"
#include "sim/uSimRequest.h"

std::optional<std::string> SimInputReport(const TSimModel& model, const std::vector<int>& changedInputs) {
  const bool wanted =
      std::any_of(changedInputs.begin(), changedInputs.end(), [&](int i) { return model.ReportWanted(i); });
  if (!wanted) return std::nullopt;
  // Signature 0: a report answers no request.
  return BuildPacket97(model.Address, 0, SimInputReportInst, SimIOBits(model.Inputs));
}
