// The bridge's settings: the broker URL, the checks, the password.
#include "mqtt/uMqttSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mosquitto.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "foundation/uSecretFile.h"
#include "mqtt/uMqttMessages.h"

namespace tarvo::mqtt {

namespace {

// Counted in bytes, not characters. The limits 1024 and 256 are also written out in the error
// texts below, so change both together.
constexpr std::size_t MaxTopicPrefix = 1024;
constexpr std::size_t MaxClientId = 256;

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 127 are where char is signed.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool HostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// Returns false so that the parser can set the error and leave in one statement.
bool Fail(TMqttText& error, const std::string& url, TMqttText why) {
  error = MsgBadUrl(url, why);
  return false;
}

// Whether the file opens for reading; the reason when not.
bool Readable(const std::string& path, std::string& why) {
  // Opening the file tests the rights this process really has, which the mode bits alone would not
  // show.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  // A directory can be opened for reading too, so the type is checked on the open descriptor.
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) why = "not a regular file";
  return regular;
}

// The size is cast to int, so callers check the length first.
bool ValidUtf8(const std::string& s) {
  return mosquitto_validate_utf8(s.data(), static_cast<int>(s.size())) == MOSQ_ERR_SUCCESS;
}

}  // namespace

std::string TBrokerUrl::Text() const {
  const bool v6 = Host.find(':') != std::string::npos;
  return std::string(Tls ? "mqtts://" : "mqtt://") + (v6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

bool ParseBrokerUrl(const std::string& url, TBrokerUrl& out, TMqttText& error) {
  const std::size_t sep = url.find("://");
  if (sep == std::string::npos)
    return Fail(error, url, {"chybí mqtt:// nebo mqtts://", "mqtt:// or mqtts:// is missing"});
  const std::string scheme = Lower(url.substr(0, sep));
  if (scheme != "mqtt" && scheme != "mqtts")
    return Fail(error, url, {"schéma " + scheme + " neznám", "the scheme " + scheme + " is not known"});
  std::string rest = url.substr(sep + 3);
  const std::size_t end = rest.find_first_of("/?#");
  if (end != std::string::npos) {
    if (rest.substr(end) != "/")
      return Fail(error, url, {"cesta ani dotaz za adresou nejsou dovoleny", "a path or query after the address is not allowed"});
    rest.erase(end);
  }
  // Checked before the host and port, whose errors quote the whole address.
  if (rest.find('@') != std::string::npos) {
    error = MsgUrlWithCredentials();
    return false;
  }
  TBrokerUrl u;
  u.Tls = scheme == "mqtts";
  // The standard MQTT ports, with and without TLS; a port in the address replaces them.
  u.Port = u.Tls ? 8883 : 1883;
  std::string portText;
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos)
      return Fail(error, url, {"chybí ] za adresou IPv6", "the ] after the IPv6 address is missing"});
    u.Host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty() && after[0] != ':')
      return Fail(error, url, {"za ] smí být jen :port", "only :port may follow the ]"});
    if (!after.empty()) portText = after.substr(1);
    // Checks the characters only, not the form of the address. The dot allows an embedded IPv4
    // part; a zone such as %eth0 is refused.
    if (u.Host.empty() || u.Host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
      return Fail(error, url, {"adresa IPv6 není platná", "the IPv6 address is not valid"});
    // Without this "[::1]:" would pass as an address with no port and silently get the default.
    if (after == ":") return Fail(error, url, {"port chybí", "the port is missing"});
  } else {
    const std::size_t colon = rest.find(':');
    // With two colons and no brackets it is unclear where the address ends and the port begins, as
    // in "fe80::1:1883".
    if (colon != std::string::npos && rest.find(':', colon + 1) != std::string::npos)
      return Fail(error, url, {"adresu IPv6 uzavřete do [ ]", "write an IPv6 address in [ ]"});
    u.Host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      portText = rest.substr(colon + 1);
      if (portText.empty()) return Fail(error, url, {"port chybí", "the port is missing"});
    }
    if (u.Host.empty()) return Fail(error, url, {"chybí počítač", "the host is missing"});
    for (char c : u.Host)
      if (!HostChar(c))
        return Fail(error, url, {"počítač obsahuje nedovolený znak", "the host holds a character not allowed there"});
  }
  if (!portText.empty()) {
    // The order matters: at most five digits are certain before stoi runs, so it can neither throw
    // nor overflow. "99999" reaches the range check and is refused there.
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(portText) < 1 || std::stoi(portText) > 65535)
      return Fail(error, url, {"port musí být číslo od 1 do 65535", "the port must be a number from 1 to 65535"});
    u.Port = std::stoi(portText);
  }
  out = u;
  return true;
}

std::string UrlWithoutCredentials(const std::string& url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string::npos) return url;
  const std::size_t from = sep + 3;
  const std::size_t end = url.find_first_of("/?#", from);
  const std::size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < from) return url;
  return url.substr(0, from) + url.substr(at + 1);
}

// Checks the base topic and the discovery prefix alike and reports the first problem as a fragment
// for MsgBadTopic. The length comes before the UTF-8 check, which casts the size to int.
bool CheckTopicPrefix(const std::string& topic, TMqttText& why) {
  if (topic.empty()) {
    why = {"je prázdné", "it is empty"};
    return false;
  }
  if (topic.size() > MaxTopicPrefix) {
    why = {"je delší než 1024 bajtů", "it is longer than 1024 bytes"};
    return false;
  }
  if (!ValidUtf8(topic)) {
    why = {"není platný text UTF-8", "it is not valid UTF-8"};
    return false;
  }
  // In MQTT wildcards are for subscriptions only; a topic to publish on must not contain them.
  if (topic.find_first_of("+#") != std::string::npos) {
    why = {"zástupné znaky + a # do něj nepatří", "the wildcards + and # do not belong in it"};
    return false;
  }
  if (topic.front() == '/' || topic.back() == '/' || topic.find("//") != std::string::npos) {
    why = {"nesmí začínat ani končit znakem / a nesmí mít prázdnou úroveň",
           "it must not start or end with / nor hold an empty level"};
    return false;
  }
  if (topic[0] == '$') {
    why = {"témata začínající $ patří brokeru", "topics that start with $ belong to the broker"};
    return false;
  }
  return true;
}

// Turns each problem of the file into its message; the password is written only on success.
bool ReadPasswordFile(const std::string& path, std::string& password, TMqttText& error) {
  std::string text, detail;
  switch (ReadSecretFile(path, text, detail)) {
    case TSecretFileProblem::None: break;
    case TSecretFileProblem::Missing:
    case TSecretFileProblem::Unreadable: error = MsgFileUnreadable("password", path, detail); return false;
    case TSecretFileProblem::NotAFile: error = MsgFileUnreadable("password", path, "not a regular file"); return false;
    case TSecretFileProblem::NotOwner: error = MsgPasswordFileOwner(path); return false;
    case TSecretFileProblem::OpenToOthers: error = MsgPasswordFileOpen(path, detail); return false;
  }
  if (text.empty()) {
    error = MsgPasswordFileEmpty(path);
    return false;
  }
  password = text;
  return true;
}

// Checks the settings in order and stops at the first problem. Everything is collected in a local
// config and copied out at the end, so a failure leaves the caller's config unchanged. Notes are
// for what does not stop the bridge.
bool PrepareMqttConfig(const TMqttSettings& s, const char* environmentPassword, TMqttConfig& out, TMqttText& error,
                       std::vector<TMqttText>& notes) {
  TMqttConfig c;
  if (!ParseBrokerUrl(s.Url, c.Broker, error)) return false;
  TMqttText why;
  // An empty base topic is allowed: BaseTopicFor makes one once the module's id is known.
  if (!s.BaseTopic.empty() && !CheckTopicPrefix(s.BaseTopic, why)) {
    error = MsgBadTopic("base", s.BaseTopic, why);
    return false;
  }
  c.BaseTopic = s.BaseTopic;
  // "off" in any case skips the prefix, while an empty setting means the default prefix, not off.
  if (Lower(s.Discovery) != "off") {
    c.DiscoveryPrefix = s.Discovery.empty() ? DefaultDiscoveryPrefix : s.Discovery;
    if (!CheckTopicPrefix(c.DiscoveryPrefix, why)) {
      error = MsgBadTopic("discovery", c.DiscoveryPrefix, why);
      return false;
    }
  }
  if (!s.ClientId.empty()) {
    if (s.ClientId.size() > MaxClientId || !ValidUtf8(s.ClientId)) {
      error = MsgBadClientId({"smí mít nejvýš 256 bajtů platného textu UTF-8", "it may have at most 256 bytes of valid UTF-8"});
      return false;
    }
    c.ClientId = s.ClientId;
  }
  c.Commands = s.Commands;
  c.User = s.User;
  // The environment wins over the file, which is then not read at all, so its problems are not
  // reported. An empty variable counts as not set.
  if (environmentPassword != nullptr && environmentPassword[0] != '\0') {
    c.Password = std::string(environmentPassword);
  } else if (!s.PasswordFile.empty()) {
    std::string password;
    if (!ReadPasswordFile(s.PasswordFile, password, error)) return false;
    c.Password = password;
  }
  // MQTT 3.1.1 does not allow a password without a user name.
  if (c.Password && c.User.empty()) {
    error = MsgPasswordWithoutUser();
    return false;
  }
  if (c.Broker.Tls) {
    std::string reason;
    if (!s.CaFile.empty() && !Readable(s.CaFile, reason)) {
      error = MsgFileUnreadable("ca", s.CaFile, reason);
      return false;
    }
    // The two differ only when exactly one of the files is given; past this point there are both
    // or neither.
    if (s.CertFile.empty() != s.KeyFile.empty()) {
      error = MsgCertWithoutKey();
      return false;
    }
    if (!s.CertFile.empty() && !Readable(s.CertFile, reason)) {
      error = MsgFileUnreadable("cert", s.CertFile, reason);
      return false;
    }
    if (!s.KeyFile.empty() && !Readable(s.KeyFile, reason)) {
      error = MsgFileUnreadable("key", s.KeyFile, reason);
      return false;
    }
    c.CaFile = s.CaFile;
    // With no CA file the broker's certificate is checked against the system's authorities.
    if (c.CaFile.empty()) c.CaPath = "/etc/ssl/certs";
    c.CertFile = s.CertFile;
    c.KeyFile = s.KeyFile;
  } else if (!s.CaFile.empty() || !s.CertFile.empty() || !s.KeyFile.empty()) {
    notes.push_back(MsgTlsFilesIgnored());
  }
  out = c;
  return true;
}

// A configured topic is used as it stands, without the module's id, so two modules given the same
// one would publish over each other.
std::string BaseTopicFor(const TMqttConfig& config, const std::string& moduleId) {
  return config.BaseTopic.empty() ? "tarvofx/" + moduleId : config.BaseTopic;
}

// Brokers close an older connection when a second client arrives with the same id, so clients of
// one broker need different ids; the default takes the module's.
std::string ClientIdFor(const TMqttConfig& config, const std::string& moduleId) {
  return config.ClientId.empty() ? "tarvofx-" + moduleId : config.ClientId;
}

}  // namespace tarvo::mqtt
