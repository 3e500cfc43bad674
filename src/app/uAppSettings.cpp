// config.xml: location, tolerant reading and atomic writing.
#include "app/uAppSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <pugixml.hpp>

#include "foundation/uCodePage.h"
#include "foundation/uXmlUtils.h"

namespace tarvo::app {

namespace {

constexpr const char* Declaration = "<?xml version=\"1.0\" encoding=\"windows-1250\"?>";

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ConfigFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/tarvofx";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr && home[0] != '\0' ? home : ".") + "/.config/tarvofx";
}

// The encoding named in the declaration, lower-cased; empty without one.
std::string DeclaredEncoding(const std::string& bytes) {
  if (bytes.rfind("<?xml", 0) != 0) return {};
  const std::size_t end = bytes.find("?>");
  const std::string decl = bytes.substr(0, end);
  std::size_t at = decl.find("encoding");
  if (at == std::string::npos) return {};
  at = decl.find_first_of("\"'", at);
  if (at == std::string::npos) return {};
  const std::size_t close = decl.find(decl[at], at + 1);
  if (close == std::string::npos) return {};
  std::string name = decl.substr(at + 1, close - at - 1);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

std::vector<std::string> SplitHostNames(const std::string& text) {
  std::vector<std::string> names;
  std::stringstream in(text);
  std::string piece;
  while (std::getline(in, piece, ';'))
    if (!piece.empty()) names.push_back(piece);
  return names;
}

std::string JoinHostNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ";") + n;
  return text;
}

}  // namespace

TSettingsLocation LocateSettingsFile(const std::optional<std::string>& commandLinePath) {
  if (commandLinePath) return {*commandLinePath, *commandLinePath};
  const std::string inFolder = ConfigFolder() + "/config.xml";
  if (!FileExists(inFolder) && FileExists("config.xml")) return {"config.xml", inFolder};
  return {inFolder, inFolder};
}

std::vector<int> ParseComPorts(const std::string& text) {
  std::vector<int> ports;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::int32_t n = 0;
    const std::string piece = text.substr(start, end - start);
    // Whole decimal integers only (the attribute helper also takes $hex, which a
    // port list never holds).
    if (!piece.empty() && piece.find_first_not_of("+-0123456789") == std::string::npos && TryParseInt32(piece, n))
      ports.push_back(n);
    start = end + 1;
  }
  return ports;
}

std::string FormatComPorts(const std::vector<int>& portsRead, const TComPortScan& scan) {
  const std::set<int> read(portsRead.begin(), portsRead.end());
  std::string text;
  for (int port = 1; port <= 255; ++port) {
    const TComPortPresence presence = scan ? scan(port) : TComPortPresence::Unknown;
    const bool present = presence == TComPortPresence::Present ||
                         (presence == TComPortPresence::Unknown && read.count(port) != 0);
    if (present) text += std::to_string(port) + ";";
  }
  return text;
}

bool ReadSettingsText(const std::string& bytes, TAppSettings& settings) {
  // pugixml reads no windows-1250: turn the text into UTF-8 first, unless the file
  // says it is UTF-8 already.
  const std::string encoding = DeclaredEncoding(bytes);
  const bool utf8 = encoding == "utf-8" || encoding == "utf8";
  const std::string text = utf8 ? bytes : Cp1250ToUtf8(bytes);
  pugi::xml_document doc;
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_declaration, pugi::encoding_utf8))
    return false;
  const pugi::xml_node root = doc.child("Root");
  if (!root) return false;

  // A failing step ends the reading; what was read before it stays.
  try {
    settings.ConnectionString = VariantToString(ReadAttrVariant(root, "ConnectionString", std::string()));
    settings.Adr = ReadAttrInteger(root, "Adr", DefaultSettingsAddress);
    settings.WebPort = ReadAttrInteger(root, "WebPort", DefaultWebPort);
    settings.ComPorts = ParseComPorts(VariantToString(ReadAttrVariant(root, "ComPorts", std::string("1"))));
    const char lang = ReadAttrChar(root, "Language", 'c');
    settings.Language = lang == 'e' ? 'e' : 'c';
    settings.AutoConnect = ReadAttrBool(root, "AutoConnect", false);
    settings.ListenAddress = VariantToString(ReadAttrVariant(root, "ListenAddress", std::string(DefaultListenAddress)));
    settings.WebUser = VariantToString(ReadAttrVariant(root, "WebUser", std::string()));
    settings.WebPasswordHash = VariantToString(ReadAttrVariant(root, "WebPasswordHash", std::string()));
    settings.HostNames = SplitHostNames(VariantToString(ReadAttrVariant(root, "HostNames", std::string())));
    settings.ModuleWebUser = VariantToString(ReadAttrVariant(root, "ModuleWebUser", std::string()));
    settings.ModuleWebPasswordFile = VariantToString(ReadAttrVariant(root, "ModuleWebPasswordFile", std::string()));
  } catch (const std::exception&) {
  }
  return true;
}

bool ReadSettingsFile(const std::string& path, TAppSettings& settings) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return ReadSettingsText(bytes.str(), settings);
}

std::string SettingsFileText(const TAppSettings& settings, const TComPortScan& scan) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("Root");
  root.append_attribute("ConnectionString") = settings.ConnectionString.c_str();
  root.append_attribute("Adr") = settings.Adr;
  root.append_attribute("WebPort") = settings.WebPort;
  root.append_attribute("ComPorts") = FormatComPorts(settings.ComPorts, scan).c_str();
  root.append_attribute("Language") = std::string(1, settings.Language).c_str();
  root.append_attribute("AutoConnect") = settings.AutoConnect ? "True" : "False";
  root.append_attribute("ListenAddress") = settings.ListenAddress.c_str();
  root.append_attribute("WebUser") = settings.WebUser.c_str();
  root.append_attribute("WebPasswordHash") = settings.WebPasswordHash.c_str();
  root.append_attribute("HostNames") = JoinHostNames(settings.HostNames).c_str();
  if (!settings.ModuleWebUser.empty()) root.append_attribute("ModuleWebUser") = settings.ModuleWebUser.c_str();
  if (!settings.ModuleWebPasswordFile.empty())
    root.append_attribute("ModuleWebPasswordFile") = settings.ModuleWebPasswordFile.c_str();
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::string(Declaration) + "\n" + Utf8ToCp1250(out.str()) + "\n";
}

bool WriteSettingsFile(const std::string& path, const TAppSettings& settings, std::string& error,
                       const TComPortScan& scan, const TBeforeReplace& beforeReplace) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    error = "cannot create the settings folder " + folder.string() + ": " + ec.message();
    return false;
  }
  std::string tempName = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tempName.data());
  if (fd < 0) {
    error = "cannot write the settings in " + folder.string() + ": " + std::strerror(errno);
    return false;
  }
  const std::string bytes = SettingsFileText(settings, scan);
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  const int savedErrno = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tempName.c_str());
    error = "cannot write the settings file " + path + ": " + std::strerror(savedErrno) + " (the old file is kept)";
    return false;
  }
  // Keep the old file's permissions when there is one (mkstemp makes 0600).
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) ::chmod(tempName.c_str(), st.st_mode & 07777);
  else ::chmod(tempName.c_str(), 0600);
  if (beforeReplace && !beforeReplace(tempName)) {
    error = "the settings save was stopped before replacing " + path;
    return false;
  }
  if (::rename(tempName.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tempName.c_str());
    error = "cannot replace the settings file " + path + ": " + std::strerror(e) + " (the old file is kept)";
    return false;
  }
  // The rename itself must reach the disk too.
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

}  // namespace tarvo::app
