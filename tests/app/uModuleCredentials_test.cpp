// The module's web credentials: the password from the environment or from a file of
// the user's own, and what the person reads when the file will not do.
#include "app/uModuleCredentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace tarvo::app;
namespace fs = std::filesystem;

namespace {

// Each test works in a fresh folder of its own and starts with the password variable unset. The
// environment belongs to the whole process, and a set variable wins over the file, so a value left
// by one test would change the result of the next.
class ModuleCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char path[] = "/tmp/tarvo-module-pw-XXXXXX";
    Folder = ::mkdtemp(path);
    ::unsetenv(ModulePasswordVariable);
  }
  void TearDown() override {
    ::unsetenv(ModulePasswordVariable);
    fs::remove_all(Folder);
  }
  std::string File(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = Folder + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, so the content is written and
    // closed before chmod. Setting the mode afterwards makes it exact whatever the umask, and lets
    // a 0400 file be filled first.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string Folder;
};

TEST_F(ModuleCredentials, WhereThePasswordComesFromTable) {
  // The expected password is "s3cret", so the carriage return, the line feed and the whole second
  // line must all be dropped.
  const std::string own = File("own", "s3cret\r\nsecond line\n", 0600);
  const std::string readOnly = File("read-only", "ro", 0400);
  const std::string empty = File("empty", "", 0600);
  const std::string shared = File("shared", "seen", 0644);
  struct Row {
    const char* name;
    const char* user;
    std::string file;
    const char* variable;  // nullptr: not set
    // Result and Set are checked apart: in the refused rows Set is still true where a user is
    // given, and false for the folder row, which has no user.
    bool ok;
    bool set;
    const char* password;
    const char* says;  // in the English reason
  };
  const Row rows[] = {
      {"nothing given", "", "", nullptr, true, false, "", ""},
      {"a user alone", "admin", "", nullptr, true, true, "", ""},
      {"the user's own file, first line", "admin", own, nullptr, true, true, "s3cret", ""},
      {"read-only for the user", "", readOnly, nullptr, true, true, "ro", ""},
      {"an empty password in the file", "admin", empty, nullptr, true, true, "", ""},
      {"the variable wins over the file", "admin", shared, "from-env", true, true, "from-env", ""},
      {"an empty variable counts as none", "admin", own, "", true, true, "s3cret", ""},
      {"others may read the file", "admin", shared, nullptr, false, true, "", "chmod 600"},
      {"no such file", "admin", Folder + "/missing", nullptr, false, true, "", "does not exist"},
      {"a folder", "", Folder, nullptr, false, false, "", "is not a plain file"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The last argument 1 overwrites the value of an earlier row. The unset branch matters as
    // much: without it "from-env" would stay in force for the rows that test files.
    if (r.variable != nullptr) ::setenv(ModulePasswordVariable, r.variable, 1);
    else ::unsetenv(ModulePasswordVariable);
    TAppSettings settings;
    settings.ModuleWebUser = r.user;
    settings.ModuleWebPasswordFile = r.file;
    TModuleCredentials c;
    std::string why;
    EXPECT_EQ(ReadModuleCredentials(settings, 'e', c, why), r.ok) << why;
    EXPECT_EQ(c.Set, r.set);
    EXPECT_EQ(c.User, r.user);
    EXPECT_EQ(c.Password, r.password);
    EXPECT_NE(why.find(r.says), std::string::npos) << why;
    // A refusal must also name the path, so that the reader knows which file to put right.
    if (!r.ok) {
      EXPECT_NE(why.find(r.file), std::string::npos) << why;
    }
  }
}

TEST_F(ModuleCredentials, ReasonInTheCurrentLanguageNeverWithThePassword) {
  TAppSettings settings;
  // Mode 0640 opens the file to the group only, which is already enough for a refusal; the table
  // above uses 0644.
  settings.ModuleWebPasswordFile = File("shared", "visible-secret", 0640);
  TModuleCredentials c;
  std::string czech, english;
  EXPECT_FALSE(ReadModuleCredentials(settings, 'c', c, czech));
  EXPECT_FALSE(ReadModuleCredentials(settings, 'e', c, english));
  EXPECT_NE(czech.find("Soubor s heslem modulu"), std::string::npos) << czech;
  EXPECT_NE(english.find("The module's password file"), std::string::npos) << english;
  EXPECT_EQ(czech.find("visible-secret"), std::string::npos);
  EXPECT_EQ(english.find("visible-secret"), std::string::npos);
  EXPECT_EQ(c.Password, "");
}

}  // namespace
