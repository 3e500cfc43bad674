// A secret in a file of the user's own: read only from a private regular file.
#include "foundation/uSecretFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class SecretFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    Dir = fs::temp_directory_path() / ("tarvofx-secret-" + std::to_string(::getpid()));
    fs::create_directories(Dir);
  }
  void TearDown() override { fs::remove_all(Dir); }
  // Writes the file anew for each case. The old one is removed first because a 0400 file left by
  // an earlier case could not be opened for writing by an ordinary user. The mode is set last for
  // the same reason, and by chmod because the umask does not alter its result.
  std::string File(const std::string& text, mode_t mode) {
    const std::string path = (Dir / "secret").string();
    fs::remove(path);
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  fs::path Dir;
};

TEST_F(SecretFileTest, OnlyAPrivateFileOfTheUsersOwnIsRead) {
  std::string secret, detail;
  // Only the first line is the secret, without its CR LF; the space inside it stays.
  EXPECT_EQ(ReadSecretFile(File("pass word\r\nline 2\n", 0600), secret, detail), TSecretFileProblem::None);
  EXPECT_EQ(secret, "pass word");
  // An empty file is no error and gives an empty secret.
  EXPECT_EQ(ReadSecretFile(File("", 0400), secret, detail), TSecretFileProblem::None);
  EXPECT_EQ(secret, "");
  // Each mode adds a single permission bit for the group or for others, so one bit of read, write
  // or group execute is enough for a refusal.
  for (mode_t mode : {0640, 0604, 0620, 0602, 0610}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(ReadSecretFile(File("x\n", mode), secret, detail), TSecretFileProblem::OpenToOthers);
    EXPECT_TRUE(secret.empty());
  }
  // The detail is the mode in octal, here from the last pass of the loop.
  EXPECT_EQ(detail, "0610");
  EXPECT_EQ(ReadSecretFile((Dir / "none").string(), secret, detail), TSecretFileProblem::Missing);
  EXPECT_EQ(ReadSecretFile(Dir.string(), secret, detail), TSecretFileProblem::NotAFile);
  // Another user's file (only root can give one away here).
  const std::string theirs = File("x\n", 0600);
  if (::chown(theirs.c_str(), 65534, 65534) == 0) {
    EXPECT_EQ(ReadSecretFile(theirs, secret, detail), TSecretFileProblem::NotOwner);
  }
}

}  // namespace
