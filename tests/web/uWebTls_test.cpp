// The HTTPS certificate: made as asked (read back with Debian's openssl), its key
// readable by its owner only, kept for later starts, made again when it no longer
// fits, and the user's own pair taken as it is or refused with a reason.
#include "web/http/uWebTls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "uTestShell.h"
#include "uWebTestFolder.h"

using namespace tarvo::web;

namespace {


std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WebTls, AMadeCertificateIsWhatTheServerAnswersTo) {
  TTempWebFolder folder;
  TTlsIdentity id;
  std::string error;
  ASSERT_TRUE(PrepareTlsIdentity({"", "", folder.Path}, {"192.168.1.5", "tarvo.lan"}, {"localhost", "::1"}, id, error))
      << error;
  EXPECT_TRUE(id.Made);
  const std::string certificate = folder.Path + "/" + MadeCertificateFile;
  const std::string key = folder.Path + "/" + MadeKeyFile;
  EXPECT_EQ(id.CertificatePath, certificate);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string text = Shell("openssl x509 -noout -text -in " + certificate);
  for (const char* expected : {"prime256v1", "IP Address:192.168.1.5", "DNS:tarvo.lan", "DNS:localhost",
                               "IP Address:0:0:0:0:0:0:0:1", "TLS Web Server Authentication", "CA:FALSE",
                               "Subject: O = Tarvo FX, CN = 192.168.1.5", "ecdsa-with-SHA256"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  // 825 days: the end date is 825 days (and the few minutes of clock skew) after the start.
  const std::string dates = Shell("openssl x509 -noout -startdate -enddate -dateopt iso_8601 -in " + certificate);
  EXPECT_EQ(Shell("openssl x509 -noout -checkend " + std::to_string(824L * 24 * 3600) + " -in " + certificate),
            "Certificate will not expire\n")
      << dates;
  EXPECT_EQ(Shell("openssl x509 -noout -checkend " + std::to_string(826L * 24 * 3600) + " -in " + certificate),
            "Certificate will expire\n")
      << dates;
  // The fingerprint is the one openssl prints.
  EXPECT_EQ(Shell("openssl x509 -noout -fingerprint -sha256 -in " + certificate),
            "sha256 Fingerprint=" + id.Fingerprint + "\n");
  EXPECT_EQ(Shell("openssl pkey -noout -in " + key), "");
}

TEST(WebTls, KeptUntilItNoLongerFits) {
  TTempWebFolder folder;
  TTlsIdentity first;
  std::string error;
  ASSERT_TRUE(PrepareTlsIdentity({"", "", folder.Path}, {"tarvo.lan"}, {"127.0.0.1"}, first, error)) << error;
  TTlsIdentity again;
  // The extra names may change (an interface address came or went): kept.
  ASSERT_TRUE(PrepareTlsIdentity({"", "", folder.Path}, {"tarvo.lan"}, {"10.1.1.1"}, again, error)) << error;
  EXPECT_FALSE(again.Made);
  EXPECT_EQ(again.Fingerprint, first.Fingerprint);
  EXPECT_EQ(again.KeyPem, first.KeyPem);

  // A name it does not carry: made anew, and the note says why.
  TTlsIdentity renamed;
  ASSERT_TRUE(PrepareTlsIdentity({"", "", folder.Path}, {"other.lan"}, {}, renamed, error)) << error;
  EXPECT_TRUE(renamed.Made);
  EXPECT_NE(renamed.Fingerprint, first.Fingerprint);
  EXPECT_NE(renamed.Note.find("does not name other.lan"), std::string::npos) << renamed.Note;

  // About to expire: made anew.
  std::string pem, key;
  ASSERT_TRUE(MakeCertificate({"other.lan"}, 10, pem, key, error)) << error;
  std::ofstream(folder.Path + "/" + MadeCertificateFile) << pem;
  std::ofstream(folder.Path + "/" + MadeKeyFile) << key;
  TTlsIdentity renewed;
  ASSERT_TRUE(PrepareTlsIdentity({"", "", folder.Path}, {"other.lan"}, {}, renewed, error)) << error;
  EXPECT_TRUE(renewed.Made);
  EXPECT_NE(renewed.Note.find("expires within a month"), std::string::npos) << renewed.Note;

  // A damaged file: made anew as well.
  std::ofstream(folder.Path + "/" + MadeKeyFile) << "garbage";
  TTlsIdentity repaired;
  ASSERT_TRUE(PrepareTlsIdentity({"", "", folder.Path}, {"other.lan"}, {}, repaired, error)) << error;
  EXPECT_TRUE(repaired.Made);
  EXPECT_EQ(CertificateFingerprint(ReadFile(folder.Path + "/" + MadeCertificateFile)), repaired.Fingerprint);
}

TEST(WebTls, TheUsersOwnPairOrAReason) {
  TTempWebFolder folder;
  std::string pemA, keyA, pemB, keyB, error;
  ASSERT_TRUE(MakeCertificate({"a.lan"}, 30, pemA, keyA, error));
  ASSERT_TRUE(MakeCertificate({"b.lan"}, 30, pemB, keyB, error));
  const std::string cert = folder.Path + "/mine.crt";
  const std::string key = folder.Path + "/mine.key";
  const std::string otherKey = folder.Path + "/other.key";
  std::ofstream(cert) << pemA;
  std::ofstream(key) << keyA;
  std::ofstream(otherKey) << keyB;
  TTlsIdentity id;
  // Taken as it is: not checked against the names, never replaced.
  ASSERT_TRUE(PrepareTlsIdentity({cert, key, folder.Path}, {"c.lan"}, {}, id, error)) << error;
  EXPECT_FALSE(id.Made);
  EXPECT_EQ(id.Fingerprint, CertificateFingerprint(pemA));
  EXPECT_FALSE(std::filesystem::exists(folder.Path + "/" + MadeCertificateFile));

  struct Row {
    const char* name;
    TWebTlsOptions options;
    const char* reason;
  };
  const Row rows[] = {
      {"key of another certificate", {cert, otherKey, ""}, "does not belong"},
      {"no key file", {cert, folder.Path + "/missing.key", ""}, "Could not read the key"},
      {"no certificate in the file", {key, key, ""}, "holds no PEM certificate"},
      {"only one of the two", {cert, "", ""}, "needs both files"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(PrepareTlsIdentity(r.options, {"a.lan"}, {}, id, error));
    EXPECT_NE(error.find(r.reason), std::string::npos) << error;
  }
}

}  // namespace
