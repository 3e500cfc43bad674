// Fuzz target for reading config.xml: any file is read without a crash, and what was
// read writes out and reads back to the same text (the file settles after one save).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/uAppSettings.h"

using namespace tarvo::app;

static void Require(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  TAppSettings settings;
  if (!ReadSettingsText(bytes, settings)) return 0;
  Require(settings.Language == 'c' || settings.Language == 'e');
  const std::string once = SettingsFileText(settings);
  TAppSettings again;
  Require(ReadSettingsText(once, again));
  Require(SettingsFileText(again) == once);
  return 0;
}
