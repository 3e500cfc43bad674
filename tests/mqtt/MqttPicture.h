#pragma once
// A picture of a module as the poll thread makes one, built by hand for the pure
// units: `inputs` and `outputs` with names, counters for the first inputs, a
// thermometer, firmware 3.30, identity tarvo-0012-0345.

#include <memory>
#include <string>

#include "core/uCore_ModulePicture.h"

inline tarvo::core::TModulePicture TestPicture(int inputs = 4, int outputs = 3, char language = 'e') {
  using namespace tarvo::core;
  TModulePicture p;
  p.Valid = true;
  p.Sequence = 7;
  p.TimeMs = 1700000000000;
  p.Language = language;
  p.Info.Valid = true;
  p.Info.Version = 3.30;
  p.Info.Device = "TARVO ETH 4/3";
  p.Info.ProductNumber = 12;
  p.Info.SerialNumber = 345;
  auto c = std::make_shared<DM_TConfigurationData>();
  c->Valid = true;
  c->Name = "Hall";
  for (int i = 0; i < inputs; ++i) {
    DM_TInputData in;
    in.Id = static_cast<std::uint8_t>(i + 1);
    in.Shown = true;
    c->Inputs.push_back(in);
  }
  for (int i = 0; i < outputs; ++i) {
    DM_TOutputData o;
    o.Id = static_cast<std::uint8_t>(i + 1);
    o.Shown = true;
    c->Outputs.push_back(o);
  }
  DM_TThermometerData t;
  c->Thermometers.push_back(t);
  p.Inputs.assign(static_cast<std::size_t>(inputs), false);
  p.Outputs.assign(static_cast<std::size_t>(outputs), false);
  p.Counters.assign(static_cast<std::size_t>(std::min(inputs, 60)), 0);
  p.Temperature = 21.5;
  p.InputErrors = p.OutputErrors = p.CounterErrors = p.TemperatureErrors = 0;
  p.Configuration = c;
  return p;
}

// The picture's configuration to change (a copy, as the poll thread makes a new one).
inline tarvo::core::DM_TConfigurationData& EditConfiguration(tarvo::core::TModulePicture& p) {
  auto copy = std::make_shared<tarvo::core::DM_TConfigurationData>(*p.Configuration);
  p.Configuration = copy;
  return *copy;
}
