#pragma once
// Shared pieces of the history's tests: a scratch folder removed afterwards, a time
// zone set for one test, and a small picture of a module as the poll thread takes one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "core/uCore_ModulePicture.h"

#ifdef TARVO_SQLITE3_EXE
// What the sqlite3 tool prints for statements on a file (its errors too).
inline std::string Sqlite3(const std::string& file, const std::string& sql) {
  const std::string command = std::string(TARVO_SQLITE3_EXE) + " '" + file + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
  }
  return out;
}
#endif

// A folder of the test's own under the system's temporary folder.
class TScratchFolder {
 public:
  TScratchFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    Path = std::filesystem::temp_directory_path() /
           ("tarvofx-history-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(Path);
    std::filesystem::create_directories(Path);
  }
  ~TScratchFolder() {
    std::error_code ec;
    std::filesystem::permissions(Path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(Path, ec);
  }
  std::string File(const std::string& name) const { return (Path / name).string(); }
  std::filesystem::path Path;
};

// TZ for the test's life (the process's local time zone).
class TTimeZone {
 public:
  explicit TTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    if (old) FOld = old;
    FHad = old != nullptr;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TTimeZone() {
    if (FHad) ::setenv("TZ", FOld.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string FOld;
  bool FHad = false;
};

// A valid picture of module tarvo-<product>-<serial> with the given I/O and a
// thermometer, every value current.
inline std::shared_ptr<tarvo::core::TModulePicture> MakePicture(int product, int serial, int inputs, int outputs,
                                                                 std::int64_t timeMs) {
  auto p = std::make_shared<tarvo::core::TModulePicture>();
  p->Sequence = 1;
  p->TimeMs = timeMs;
  p->Cause = tarvo::core::TPictureCause::Polled;
  p->Valid = true;
  p->Info.Valid = true;
  p->Info.ProductNumber = product;
  p->Info.SerialNumber = serial;
  auto c = std::make_shared<tarvo::core::DM_TConfigurationData>();
  c->Valid = true;
  for (int i = 0; i < inputs; ++i) {
    tarvo::core::DM_TInputData in;
    in.Id = static_cast<std::uint8_t>(i + 1);
    in.Name = "Input " + std::to_string(i + 1);
    in.Shown = true;
    c->Inputs.push_back(in);
  }
  for (int i = 0; i < outputs; ++i) {
    tarvo::core::DM_TOutputData out;
    out.Id = static_cast<std::uint8_t>(i + 1);
    out.Name = "Output " + std::to_string(i + 1);
    out.Shown = true;
    c->Outputs.push_back(out);
  }
  c->Thermometers.push_back({});
  p->Configuration = c;
  p->Inputs.assign(static_cast<std::size_t>(inputs), false);
  p->Outputs.assign(static_cast<std::size_t>(outputs), false);
  p->Counters.assign(static_cast<std::size_t>(inputs), 0);
  p->Temperature = 21.5;
  p->InputErrors = p->OutputErrors = p->CounterErrors = p->TemperatureErrors = 0;
  return p;
}
