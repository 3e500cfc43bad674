// The safety checks of the local web server, as tables of what a request carries.
#include "web/uWebSecurity.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "uWebTestFolder.h"

using namespace tarvo::web;

namespace {

// CheckRequestPath percent-decodes the raw path and hands back the decoded form, leaving the rest
// as it came: a lone "." segment is not folded away, and dots inside a name such as a..b are
// ordinary characters. What gets a path refused is a whole segment equal to "..".
TEST(WebSecurity, RequestPathTable) {
  const std::pair<const char*, const char*> allowed[] = {
      {"/", "/"},
      {"/index.html", "/index.html"},
      {"/img/a%20b.png", "/img/a b.png"},
      {"/./x.txt", "/./x.txt"},
      {"/a..b/c...", "/a..b/c..."},
      {"/%C3%A9.html", "/\xC3\xA9.html"},
  };
  for (const auto& [raw, document] : allowed) {
    SCOPED_TRACE(raw);
    std::string d;
    EXPECT_TRUE(CheckRequestPath(raw, d));
    EXPECT_EQ(d, document);
  }
  // The ".." test has to see the decoded text, or /%2e%2e/x would slip past it. An encoded slash
  // or backslash is refused even without dots, and so is /a/.., which would not leave the root.
  // Half an escape (/a%4) is an error, not literal text. The array holds std::string because the
  // entry with a NUL needs its explicit length of 4; as a plain C string it would end after /a.
  const std::string refused[] = {
      "",           "index.html",   "/../x.txt",    "/a/../../x",  "/..",        "/a/..",
      "/%2e%2e/x",  "/%2E%2E/x",    "/.%2e/x",      "/a%2fb",      "/a%2F..",    "/a%5cb",
      "/a\\b",      "/a%00b",       std::string("/a\0b", 4),       "/a%0d%0aX",  "/a%",
      "/a%4",       "/a%zz",        "/a\x7f",
  };
  for (const std::string& raw : refused) {
    SCOPED_TRACE(raw);
    // Starts non-empty so that a refusal which merely left the output alone would fail: a refused
    // path must clear it.
    std::string d = "x";
    EXPECT_FALSE(CheckRequestPath(raw, d));
    EXPECT_EQ(d, "");
  }
}

// Links are judged by where they lead, not by where they lie. in.html points back under Root and
// is Found; out.txt points at a file beside Root and is Outside; outdir is a link in the middle of
// the path, so checking the last component alone would miss it. /sub exists but is a folder
// holding just page.html, and counts as Missing.
TEST(WebSecurity, FilesResolveInsideTheFolderOnly) {
  TTempWebFolder web;
  web.Write("index.html", "i");
  web.Write("sub/page.html", "p");
  web.Write("secret.txt", "s", /*outside=*/true);
  web.Link("out.txt", web.Path + "/secret.txt");
  web.Link("in.html", web.Root + "/sub/page.html");
  web.Link("outdir", web.Path);
  struct Row {
    const char* document;
    TFileLookup result;
  };
  const Row rows[] = {
      {"/", TFileLookup::Found},          {"/index.html", TFileLookup::Found}, {"/sub/page.html", TFileLookup::Found},
      {"/in.html", TFileLookup::Found},   {"/out.txt", TFileLookup::Outside},  {"/outdir/secret.txt", TFileLookup::Outside},
      {"/missing", TFileLookup::Missing}, {"/sub", TFileLookup::Missing},      {"/sub/", TFileLookup::Missing},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.document);
    std::string path;
    EXPECT_EQ(ResolveWebFile(web.Root, r.document, path), r.result);
    // The path is filled in for Found alone, so a caller cannot open a file whose lookup ended as
    // Outside or Missing.
    EXPECT_EQ(path.empty(), r.result != TFileLookup::Found);
  }
}

TEST(WebSecurity, HostTable) {
  TWebSecurityPolicy policy;
  policy.ListenAddress = "192.168.7.2";
  policy.Port = 8080;
  policy.HostNames = {"tarvo.lan"};
  const std::pair<const char*, bool> rows[] = {
      {"127.0.0.1:8080", true},  {"localhost:8080", true},  {"LOCALHOST", true},      {"localhost.:8080", true},
      {"127.3.4.5", true},       {"[::1]:8080", true},      {"192.168.7.2:8080", true}, {"Tarvo.LAN:8080", true},
      {"evil.example:8080", false}, {"127.0.0.1.evil.example", false}, {"", false},   {"[::1", false},
      {"a b", false},            {"localhost:80:80", false}, {"192.168.7.3", false},
  };
  for (const auto& [host, ok] : rows) {
    SCOPED_TRACE(host);
    EXPECT_EQ(HostAllowed(host, policy), ok);
  }
}

// A command needs at least one sign that it comes from our pages: Sec-Fetch-Site same-origin, a
// matching Origin, or our own header. A contrary sign refuses it whatever else is present, so
// Origin "null" fails even with the header. An Origin matches by scheme, host and port together.
TEST(WebSecurity, CommandSignalTable) {
  TWebSecurityPolicy plain;
  plain.Port = 8080;
  TWebSecurityPolicy tls = plain;
  tls.Tls = true;
  struct Row {
    const char* site;
    const char* origin;
    const char* own;  // the X-Tarvo-Request value
    bool tls;
    bool allowed;
  };
  const Row rows[] = {
      {"", "", "", false, false},                         // a top-level navigation over plain HTTP
      {"", "", "1", false, true},                         // our pages' fetches, curl with the header
      {"same-origin", "", "", false, true},
      {"none", "", "", false, false},                     // typed into the address bar: no sign of our page
      {"same-origin", "http://localhost:8080", "", false, true},
      {"", "http://127.0.0.1:8080", "", false, true},     // a POST of ours without Sec-Fetch-Site
      {"cross-site", "", "1", false, false},              // a sign against outweighs the header
      {"same-site", "", "", false, false},                // another port on localhost
      {"", "http://localhost:3000", "1", false, false},
      {"", "http://evil.example:8080", "", false, false},
      {"", "null", "1", false, false},
      {"", "http://localhost", "", false, false},         // port 80 is not ours
      {"", "https://localhost:8080", "", false, false},   // not our scheme
      {"", "https://localhost:8080", "", true, true},
      {"", "http://localhost:8080", "", true, false},
      {"SAME-ORIGIN", "", "", true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.site) + " | " + r.origin + " | " + r.own + (r.tls ? " | tls" : ""));
    EXPECT_EQ(CommandAllowed(r.site, r.origin, r.own, r.tls ? tls : plain), r.allowed);
  }
}

TEST(WebSecurity, UnusablePasswordHashesAreNamed) {
  std::string reason;
  EXPECT_TRUE(PasswordHashUsable(HashPassword("pw"), reason)) << reason;
  const std::string good = HashPassword("pw");
  // The values cover different ways to be unusable: plain text, a bare prefix, a real hash cut
  // short by five characters, an unknown method, a stray leading character, and a method and salt
  // with no hash after them.
  for (const std::string& bad : {std::string("secret"), std::string("$y$"), good.substr(0, good.size() - 5),
                                 std::string("$9$abc$def"), "x" + good, std::string("$6$salt$")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PasswordHashUsable(bad, reason));
    EXPECT_NE(reason.find("WebPasswordHash"), std::string::npos);
    // Values of up to 8 characters, such as $y$, are left out, since so short a text could occur
    // in the message for other reasons.
    if (bad.size() > 8) {
      EXPECT_EQ(reason.find(bad), std::string::npos) << "the hash itself is not repeated";
    }
  }
  // The server refuses to start with one, whatever the address.
  EXPECT_FALSE(ListenAllowed("127.0.0.1", {"admin", "$y$broken", ""}, reason));
  EXPECT_TRUE(ListenAllowed("127.0.0.1", {}, reason));
  // asLan applies the network's rules to a loopback address: with no credentials it is now
  // refused, though the line above allowed it.
  EXPECT_FALSE(ListenAllowed("127.0.0.1", {}, reason, /*asLan=*/true));
  EXPECT_TRUE(ListenAllowed("127.0.0.1", {"admin", good, ""}, reason, /*asLan=*/true));
}

TEST(WebSecurity, PasswordHashesAreSaltedAndVerify) {
  std::string a = HashPassword("s3cret");
  std::string b = HashPassword("s3cret");
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a[0], '$');
  EXPECT_NE(a, b);  // salted
  EXPECT_EQ(a.find("s3cret"), std::string::npos);
  EXPECT_TRUE(VerifyPassword("s3cret", a));
  EXPECT_TRUE(VerifyPassword("s3cret", b));
  EXPECT_FALSE(VerifyPassword("s3cret ", a));
  EXPECT_FALSE(VerifyPassword("", a));
  // A stored value that is empty or not an accepted hash verifies as false.
  EXPECT_FALSE(VerifyPassword("s3cret", ""));
  EXPECT_FALSE(VerifyPassword("s3cret", "*"));
  EXPECT_FALSE(VerifyPassword("s3cret", "abJnggxhB/yWI"));  // old DES form
}

// The scheme name is matched without case and spaces around the value are tolerated. The decoded
// text is split at its first colon, so a password may contain colons itself: the second row gives
// user u and password p:q. An empty password is valid, a missing colon is not.
TEST(WebSecurity, BasicAuthorizationTable) {
  struct Row {
    const char* header;
    bool ok;
    const char* user;
    const char* password;
  };
  const Row rows[] = {
      {"Basic YWRtaW46", true, "admin", ""},
      {"basic  dTpwOnE= ", true, "u", "p:q"},
      {"Basic dTpw", true, "u", "p"},
      {"Basic YWRtaW4=", false, "", ""},  // no colon
      {"Basic !!!!", false, "", ""},
      {"Basic YWRt=W46", false, "", ""},
      {"Bearer abc", false, "", ""},
      {"", false, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.header);
    // Preset so that the failing rows prove both outputs are cleared, not just left untouched.
    std::string user = "x", password = "y";
    EXPECT_EQ(ParseBasicAuthorization(r.header, user, password), r.ok);
    EXPECT_EQ(user, r.user);
    EXPECT_EQ(password, r.password);
  }
}

TEST(WebSecurity, CredentialsAndListenAddress) {
  TWebCredentials none;
  TWebCredentials hashed{"admin", HashPassword("pw"), ""};
  TWebCredentials plain{"admin", "", "pw"};
  EXPECT_TRUE(CredentialsMatch(hashed, "admin", "pw"));
  EXPECT_FALSE(CredentialsMatch(hashed, "admin", "pw2"));
  EXPECT_FALSE(CredentialsMatch(hashed, "Admin", "pw"));
  EXPECT_TRUE(CredentialsMatch(plain, "admin", "pw"));
  EXPECT_FALSE(CredentialsMatch(plain, "admin", ""));
  // Unset credentials match nothing, not even an empty user with an empty password; otherwise a
  // blank login would count as a valid one.
  EXPECT_FALSE(CredentialsMatch(none, "", ""));

  std::string reason;
  for (const char* loopback : {"127.0.0.1", "127.0.0.9", "localhost", "::1"}) {
    EXPECT_TRUE(ListenAllowed(loopback, none, reason)) << loopback;
    EXPECT_EQ(reason, "");
  }
  // The empty address and :: count as open to the network, just like 0.0.0.0. The refusal must
  // name the environment variable, so the user learns how to set a password.
  for (const char* open : {"0.0.0.0", "192.168.1.5", "", "::"}) {
    EXPECT_FALSE(ListenAllowed(open, none, reason)) << open;
    EXPECT_NE(reason.find(WebPasswordVariable), std::string::npos);
    EXPECT_TRUE(ListenAllowed(open, hashed, reason));
  }
}

TEST(WebSecurity, EnvironmentPasswordWithDefaultUser) {
  ::setenv(WebPasswordVariable, "from-env", 1);
  TWebCredentials c = WithEnvironmentPassword({});
  ::unsetenv(WebPasswordVariable);
  EXPECT_EQ(c.User, DefaultWebUser);
  EXPECT_TRUE(c.IsSet());
  EXPECT_TRUE(CredentialsMatch(c, DefaultWebUser, "from-env"));
  // The variable is gone by now, so this also shows that it is read on each call and not
  // remembered from the first.
  EXPECT_FALSE(WithEnvironmentPassword({}).IsSet());
}

// Status 0 means the request may go on. Host is judged before credentials, so a foreign host gets
// 421 and no login prompt. The cross-site check covers commands such as /set.xml and /save.xml; a
// page like /index.html may be opened from another site's link.
TEST(WebSecurity, CheckRequestOrderTable) {
  TWebSecurityPolicy policy;
  policy.Port = 8080;
  TWebCredentials creds{"admin", "", "pw"};
  struct Row {
    const char* name;
    TRequestFacts facts;
    bool withCredentials;
    int status;
  };
  // Fields not set here keep their defaults, which stand for headers the request did not carry.
  auto facts = [](const char* host, const char* path) {
    TRequestFacts f;
    f.Host = host;
    f.RawPath = path;
    return f;
  };
  TRequestFacts cross = facts("localhost:8080", "/set.xml");
  cross.SecFetchSite = "cross-site";
  TRequestFacts crossPage = facts("localhost:8080", "/index.html");
  crossPage.SecFetchSite = "cross-site";
  TRequestFacts origin = facts("localhost:8080", "/save.xml");
  origin.Origin = "http://evil.example";
  TRequestFacts ownCommand = facts("localhost:8080", "/set.xml");
  ownCommand.OwnHeader = "1";
  TRequestFacts bareCommand = facts("localhost:8080", "/set.xml");
  TRequestFacts authorised = facts("localhost:8080", "/fresh.xml");
  authorised.Authorization = "Basic YWRtaW46cHc=";
  TRequestFacts wrong = authorised;
  wrong.Authorization = "Basic YWRtaW46cHd4";
  // In the last two rows AuthorizationMatched overrides the header: a wrong one passes when it is
  // true, and a right one gets 401 when it is false. Left unset, the header itself is checked.
  const Row rows[] = {
      {"plain page", facts("localhost:8080", "/"), false, 0},
      {"no host", facts("", "/"), false, 400},
      {"foreign host", facts("evil.example:8080", "/"), false, 421},
      {"path", facts("localhost:8080", "/%2e%2e/x"), false, 400},
      {"cross-site command", cross, false, 403},
      {"cross-site page is fine", crossPage, false, 0},
      {"foreign origin command", origin, false, 403},
      {"command of our page", ownCommand, false, 0},
      {"command without a sign of our page", bareCommand, false, 403},
      {"credentials missing", facts("localhost:8080", "/"), true, 401},
      {"credentials right", authorised, true, 0},
      {"credentials wrong", wrong, true, 401},
      {"host before credentials", facts("evil.example", "/"), true, 421},
      {"checked by the caller: matched", [&] { TRequestFacts f = wrong; f.AuthorizationMatched = true; return f; }(),
       true, 0},
      {"checked by the caller: not matched",
       [&] { TRequestFacts f = authorised; f.AuthorizationMatched = false; return f; }(), true, 401},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Empty credentials switch the login check off, which is why rows without them can end in 0
    // with no Authorization.
    TSecurityVerdict v = CheckRequest(r.facts, policy, r.withCredentials ? creds : TWebCredentials{});
    EXPECT_EQ(v.Status, r.status) << v.Reason;
    EXPECT_EQ(v.AskCredentials, r.status == 401);
    // The reason must not give away the password. As that is just "pw" here, any wording
    // containing those two letters together would fail too.
    EXPECT_EQ(v.Reason.find("pw"), std::string::npos);
  }
}

}  // namespace
