// tarvofx-server on a network address (a loopback one given the network's rules with
// TARVOFX_LISTEN_AS_LAN=1): HTTPS only, checked with Debian's openssl and curl. The
// ready line names the https:// address and the certificate's fingerprint, which is
// the served one; TLS below 1.2 is refused; the certificate names the address (curl
// verifies it against the kept file) and is kept across restarts; plain HTTP gets no
// document; the push stream runs over TLS; a broken password hash stops the start.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

#include "tests/support/uTestLoopback.h"
#include "uServerProgram.h"
#include "uTestShell.h"

namespace {


class ServerOverTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ServerProgramPath().empty()) {
      GTEST_SKIP() << "tarvofx-server is not built";
    }
    Address = OwnLoopback(40);
    Config = TServerProgram::MakeFolder();
  }
  void TearDown() override { std::filesystem::remove_all(Config); }
  std::unique_ptr<TServerProgram> Start(std::vector<std::string> env = {}) {
    env.insert(env.end(), {"TARVOFX_LISTEN_AS_LAN=1", "TARVOFX_WEB_PASSWORD=Tls-test-pw"});
    return std::make_unique<TServerProgram>(std::vector<std::string>{"--listen", Address}, env, Config);
  }
  std::string Target() const { return Address + ":" + std::to_string(Port); }
  std::string Curl(const std::string& args) {
    return Shell("curl -sS --max-time 10 --cacert " + Config + "/web-certificate.pem -u tarvofx:Tls-test-pw " + args);
  }

  std::string Address;
  std::string Config;
  int Port = 0;
};

TEST_F(ServerOverTls, HttpsOnlyWithTheAnnouncedCertificateKeptAcrossRestarts) {
  auto server = Start();
  ASSERT_TRUE(server->Ready()) << server->Output();
  Port = server->Port;
  EXPECT_EQ(server->Url, "https://" + Target() + "/");
  ASSERT_EQ(server->Fingerprint.size(), 95u) << server->Output();

  // The served certificate is the announced one.
  const std::string served = Shell("openssl s_client -connect " + Target() + " </dev/null | openssl x509 -noout "
                                   "-fingerprint -sha256");
  EXPECT_EQ(served, "sha256 Fingerprint=" + server->Fingerprint + "\n");
  // TLS 1.2 and 1.3, nothing older.
  EXPECT_NE(Shell("openssl s_client -tls1_2 -connect " + Target() + " </dev/null").find("Protocol  : TLSv1.2"),
            std::string::npos);
  EXPECT_NE(Shell("openssl s_client -tls1_3 -connect " + Target() + " </dev/null").find("TLSv1.3"),
            std::string::npos);
  const std::string old = Shell("openssl s_client -tls1_1 -cipher DEFAULT@SECLEVEL=0 -connect " + Target() +
                                " </dev/null");
  EXPECT_EQ(old.find("BEGIN CERTIFICATE"), std::string::npos) << old;

  // curl trusts exactly the kept certificate, for this address; the module's data come.
  ASSERT_TRUE(WaitUntil([&] {
    return Curl("-o /dev/null -w '%{http_code}' https://" + Target() + "/fresh.xml") == "200";
  }, 20000));
  EXPECT_NE(Curl("https://" + Target() + "/fresh.xml").find("<din"), std::string::npos);
  // A command needs the sign of our pages over TLS too.
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' 'https://" + Target() + "/set.xml?type=x'"), "403");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -H 'X-Tarvo-Request: 1' 'https://" + Target() + "/set.xml?type=x'"),
            "200");

  // Plain HTTP on the address: sent to https://, never a document.
  const std::string plain =
      Shell("curl -sS --max-time 10 -u tarvofx:Tls-test-pw -D - http://" + Target() + "/fresh.xml");
  EXPECT_NE(plain.find("HTTP/1.1 301"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Location: https://" + Target() + "/fresh.xml"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("<din"), std::string::npos);

  // The push stream over TLS.
  const std::string events = Curl("-N --max-time 2 https://" + Target() + "/events");
  EXPECT_NE(events.find("event: link\ndata: {\"state\":"), std::string::npos) << events;

  // The next start serves the same certificate.
  const std::string fingerprint = server->Fingerprint;
  EXPECT_EQ(server->Stop(), 0) << server->Errors();
  EXPECT_NE(server->Errors().find("made a new certificate"), std::string::npos) << server->Errors();
  server = Start();
  ASSERT_TRUE(server->Ready()) << server->Output();
  EXPECT_EQ(server->Fingerprint, fingerprint);
  EXPECT_EQ(server->Stop(), 0) << server->Errors();
  EXPECT_EQ(server->Errors().find("made a new certificate"), std::string::npos) << server->Errors();
}

TEST_F(ServerOverTls, TheUsersOwnCertificateOrAReasonAtStart) {
  // A pair made by openssl itself, for this address.
  const std::string cert = Config + "/own.crt";
  const std::string key = Config + "/own.key";
  Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=own -addext "
        "subjectAltName=IP:" + Address + " -keyout " + key + " -out " + cert);
  auto own = std::make_unique<TServerProgram>(
      std::vector<std::string>{"--listen", Address, "--tls-cert", cert, "--tls-key", key},
      std::vector<std::string>{"TARVOFX_LISTEN_AS_LAN=1", "TARVOFX_WEB_PASSWORD=pw"}, Config);
  ASSERT_TRUE(own->Ready()) << own->Output();
  EXPECT_EQ("sha256 Fingerprint=" + own->Fingerprint + "\n",
            Shell("openssl x509 -noout -fingerprint -sha256 -in " + cert));
  EXPECT_EQ(own->Stop(), 0);

  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* reason;
  };
  const Row rows[] = {
      {"a key file that is missing", {"--tls-cert", cert, "--tls-key", Config + "/none.key"},
       {"TARVOFX_WEB_PASSWORD=pw"}, "Could not read the key"},
      {"a password hash that is broken", {}, {}, "WebPasswordHash"},
  };
  std::ofstream(Config + "/broken.xml") << "<?xml version=\"1.0\" encoding=\"windows-1250\"?>"
                                           "<Root WebUser=\"admin\" WebPasswordHash=\"$y$j9T$broken\"/>";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> args = {"--listen", Address};
    args.insert(args.end(), r.args.begin(), r.args.end());
    if (r.env.empty()) args.insert(args.end(), {"--config", Config + "/broken.xml"});
    std::vector<std::string> env = r.env;
    env.push_back("TARVOFX_LISTEN_AS_LAN=1");
    TServerProgram refused(args, env, Config);
    EXPECT_FALSE(refused.Ready());
    EXPECT_NE(refused.Stop(), 0);
    EXPECT_NE(refused.Errors().find(r.reason), std::string::npos) << refused.Errors();
  }
}

}  // namespace
