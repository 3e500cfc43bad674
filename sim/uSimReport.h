#pragma once
// Spontaneous input reports: the packet a module sends on its own when an input whose
// reporting is enabled changes. Pure.
// Thread rules: none of its own; the caller holds the model's lock.

#include <optional>
#include <string>
#include <vector>

#include "sim/uSimModel.h"

// The report packet (instruction $0D, all input states as an I/O bit string) when at
// least one of the changed inputs (0-based) is to be reported; nothing otherwise.
std::optional<std::string> SimInputReport(const TSimModel& model, const std::vector<int>& changedInputs);
