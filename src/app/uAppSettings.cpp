// config.xml: location, tolerant reading and atomic writing.
#include "app/uAppSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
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

// Finds, reads and writes config.xml. At start LocateSettingsFile picks the paths and
// StartSettings clears leftovers, then has ReadSettingsFile pass the file's bytes to
// ReadSettingsText, which converts them to UTF-8 and fills the settings. A save goes the other
// way: SettingsFileText builds the XML in UTF-8, converts it to windows-1250 and
// WriteFileAtomically puts it in place. The write functions do not look at SaveAllowed, so the
// caller has to test it before saving.
constexpr const char* Declaration = "<?xml version=\"1.0\" encoding=\"windows-1250\"?>";

// Follows symbolic links, so a link to a regular file counts, while a folder or a dangling link
// does not. PathExists answers differently on purpose-built cases such as these.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ConfigFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask; without a usable HOME the folder
  // ends up below the working directory.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/tarvofx";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr && home[0] != '\0' ? home : ".") + "/.config/tarvofx";
}

// The encoding named in the declaration, lower-cased; empty without one.
std::string DeclaredEncoding(const std::string& bytes) {
  // The declaration has to be the very first bytes; anything before it gives an empty name.
  if (bytes.rfind("<?xml", 0) != 0) return {};
  const std::size_t end = bytes.find("?>");
  const std::string decl = bytes.substr(0, end);
  std::size_t at = decl.find("encoding");
  if (at == std::string::npos) return {};
  at = decl.find_first_of("\"'", at);
  if (at == std::string::npos) return {};
  // The closing quote must be the same character as the opening one, so encoding='UTF-8' and
  // encoding="UTF-8" both give "utf-8".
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
  // Empty pieces are dropped but blanks are kept: "a;;b;" gives "a" and "b".
  while (std::getline(in, piece, ';'))
    if (!piece.empty()) names.push_back(piece);
  return names;
}

std::string JoinHostNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ";") + n;
  return text;
}

// A number out of range keeps the default: a typo must not switch retention off.
int ReadBounded(const pugi::xml_node& root, const char* name, int fallback, int low, int high) {
  const int value = ReadAttrInteger(root, name, fallback);
  // Both bounds are allowed values. A number outside them is replaced by the fallback, not moved
  // to the nearest bound: HistoryDays="0" gives DefaultKeepDays, not 1.
  return value >= low && value <= high ? value : fallback;
}

void ReadHistorySettings(const pugi::xml_node& root, tarvo::history::THistorySettings& history) {
  using namespace tarvo::history;
  history.File = VariantToString(ReadAttrVariant(root, "HistoryFile", std::string()));
  history.KeepDays = ReadBounded(root, "HistoryDays", DefaultKeepDays, 1, MaxKeepDays);
  history.MaxSizeMB = ReadBounded(root, "HistoryMaxMB", DefaultMaxSizeMB, 1, MaxSizeMBLimit);
}

// The file's modification time as YYYYMMDD-HHMMSS (local time).
std::string FileTimeStamp(const std::string& path) {
  struct stat st {};
  // When the file cannot be examined the current time stands in, so the caller still gets a usable
  // name.
  std::time_t t = ::stat(path.c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr);
  std::tm local {};
  ::localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// Uses lstat, so a dangling link also counts as existing. StartSettings relies on this to avoid
// taking such a name as free.
bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The temporary name of a save: "." + the file's name + "." + six letters or digits.
bool IsSaveLeftover(const std::string& entry, const std::string& fileName) {
  const std::string head = "." + fileName + ".";
  // The length is checked too, so longer names with the same start are left alone. For config.xml
  // the head has 12 characters and a match has 18, as in ".config.xml.a1B2c3".
  if (entry.size() != head.size() + 6 || entry.compare(0, head.size(), head) != 0) return false;
  return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(head.size()), entry.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

std::string Text(const pugi::xml_node& root, const char* name, const std::string& def) {
  return VariantToString(ReadAttrVariant(root, name, def));
}

void ReadMqttSettings(const pugi::xml_node& root, tarvo::mqtt::TMqttSettings& m) {
  // A default-constructed object supplies the fallbacks, so a file without these attributes reads
  // back equal to what WriteMqttSettings leaves out.
  const tarvo::mqtt::TMqttSettings d;
  m.Url = Text(root, "MqttUrl", d.Url);
  m.User = Text(root, "MqttUser", d.User);
  m.PasswordFile = Text(root, "MqttPasswordFile", d.PasswordFile);
  m.ClientId = Text(root, "MqttClientId", d.ClientId);
  m.BaseTopic = Text(root, "MqttBase", d.BaseTopic);
  m.Discovery = Text(root, "MqttDiscovery", d.Discovery);
  m.Commands = ReadAttrBool(root, "MqttCommands", d.Commands);
  m.CaFile = Text(root, "MqttCa", d.CaFile);
  m.CertFile = Text(root, "MqttCert", d.CertFile);
  m.KeyFile = Text(root, "MqttKey", d.KeyFile);
}

// Only a file that uses the bridge carries its attributes.
void WriteMqttSettings(pugi::xml_node& root, const tarvo::mqtt::TMqttSettings& m) {
  // Leaving the block out loses nothing, since ReadMqttSettings fills in the same defaults. Once
  // one field differs, the whole block is written.
  if (m == tarvo::mqtt::TMqttSettings()) return;
  // A password typed into the URL stays out of the file.
  root.append_attribute("MqttUrl") = tarvo::mqtt::UrlWithoutCredentials(m.Url).c_str();
  root.append_attribute("MqttUser") = m.User.c_str();
  root.append_attribute("MqttPasswordFile") = m.PasswordFile.c_str();
  root.append_attribute("MqttClientId") = m.ClientId.c_str();
  root.append_attribute("MqttBase") = m.BaseTopic.c_str();
  root.append_attribute("MqttDiscovery") = m.Discovery.c_str();
  root.append_attribute("MqttCommands") = m.Commands ? "True" : "False";
  root.append_attribute("MqttCa") = m.CaFile.c_str();
  root.append_attribute("MqttCert") = m.CertFile.c_str();
  root.append_attribute("MqttKey") = m.KeyFile.c_str();
}

}  // namespace

// Any language other than 'e' gives Czech. Of the two texts, the one naming the new place is
// chosen by SetAsidePath, so StartSettings fills that in only after the move succeeded.
std::string TSettingsStart::Message(char language) const {
  if (State != Unreadable) return {};
  const bool cz = language != 'e';
  if (!SetAsidePath.empty())
    return cz ? "Soubor s nastavením " + Path + " nelze přečíst; byl uschován jako " + SetAsidePath +
                    " a program začíná s výchozím nastavením."
              : "The settings file " + Path + " could not be read; it has been kept as " + SetAsidePath +
                    " and the program starts with the default settings.";
  return cz ? "Soubor s nastavením " + Path + " nelze přečíst ani uschovat (" + FileErrorReason(SetAsideErrno, language) +
                  "); program začíná s výchozím nastavením a při ukončení je přes soubor neuloží."
            : "The settings file " + Path + " could not be read nor set aside (" + FileErrorReason(SetAsideErrno, language) +
                  "); the program starts with the default settings and will not save them over it.";
}

// Step selects the sentence and Errno the reason inside it; Stopped has no reason to give, as no
// system call needs to have failed. Any language other than 'e' gives Czech.
std::string TSettingsSaveError::Text(char language) const {
  const bool cz = language != 'e';
  const std::string why = FileErrorReason(Errno, language);
  switch (Step) {
    case None: return {};
    case Folder:
      return cz ? "Nastavení nelze uložit: složku " + Path + " nelze vytvořit (" + why + ")."
                : "The settings could not be saved: the folder " + Path + " cannot be created (" + why + ").";
    case Write:
      return cz ? "Nastavení nelze uložit do " + Path + " (" + why + "); předchozí soubor zůstává."
                : "The settings could not be saved to " + Path + " (" + why + "); the previous file is kept.";
    case Replace:
      return cz ? "Nastavením nelze nahradit " + Path + " (" + why + "); předchozí soubor zůstává."
                : "The settings could not replace " + Path + " (" + why + "); the previous file is kept.";
    case Stopped:
      return cz ? "Ukládání nastavení skončilo před nahrazením " + Path + "; předchozí soubor zůstává."
                : "The settings save stopped before replacing " + Path + "; the previous file is kept.";
  }
  // Reached only if Step holds a value outside the listed cases.
  return {};
}

int RemoveSaveLeftovers(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  // A bare file name has no parent path, so the working directory is searched.
  const std::string folder = target.parent_path().empty() ? "." : target.parent_path().string();
  const std::string name = target.filename().string();
  DIR* dir = ::opendir(folder.c_str());
  // A folder that cannot be opened, for instance one not created yet, counts as nothing removed.
  if (dir == nullptr) return 0;
  int removed = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string entry = e->d_name;
    if (!IsSaveLeftover(entry, name)) continue;
    const std::string full = folder + "/" + entry;
    struct stat st {};
    // lstat looks at the entry itself, so a link or folder with a matching name stays. Only files
    // really deleted are counted.
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(full.c_str()) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

TSettingsStart StartSettings(const TSettingsLocation& where, TAppSettings& settings) {
  TSettingsStart start;
  start.Path = where.ReadPath;
  // Cleans beside WritePath, where saves make their temporary files; it can be another folder than
  // the one read from. This happens even when there is no file to read.
  RemoveSaveLeftovers(where.WritePath);
  // Only a name that does not exist at all is Missing. A file without read permission, or a
  // dangling link, goes on and ends as Unreadable.
  if (!PathExists(where.ReadPath)) return start;
  if (ReadSettingsFile(where.ReadPath, settings)) {
    start.State = TSettingsStart::Read;
    return start;
  }
  start.State = TSettingsStart::Unreadable;
  const std::string base = where.ReadPath + ".unreadable-" + FileTimeStamp(where.ReadPath);
  std::string aside = base;
  // The stamp has a resolution of one second, so a name already taken gets "-1", then "-2" and so
  // on.
  for (int n = 1; PathExists(aside) && n < 100; ++n) aside = base + "-" + std::to_string(n);
  // The new name is in the same folder, so the rename stays on one file system and moves the file
  // without copying it.
  if (::rename(where.ReadPath.c_str(), aside.c_str()) == 0) {
    start.SetAsidePath = aside;
  } else {
    // Taken straight after the failed rename, before another call can change errno.
    start.SetAsideErrno = errno;
    // What cannot be moved is not replaced either, unless the save goes elsewhere.
    start.SaveAllowed = where.WritePath != where.ReadPath;
  }
  return start;
}

TSettingsLocation LocateSettingsFile(const std::optional<std::string>& commandLinePath) {
  // A given path is used as it is, without checking that it exists; a missing file then shows up
  // in StartSettings.
  if (commandLinePath) return {*commandLinePath, *commandLinePath};
  const std::string inFolder = ConfigFolder() + "/config.xml";
  // The working directory's file is read but saved into the folder. After the first save the
  // folder has its own file, and that one is read from then on.
  if (!FileExists(inFolder) && FileExists("config.xml")) return {"config.xml", inFolder};
  return {inFolder, inFolder};
}

// Keeps the order and any duplicates, and does not check the range: "3;x;;300;3" gives 3, 300, 3.
// FormatComPorts sorts and limits them when writing.
std::vector<int> ParseComPorts(const std::string& text) {
  std::vector<int> ports;
  std::size_t start = 0;
  // With start equal to the size the last piece is empty and skipped; then start passes the size
  // and the loop ends, also for empty text.
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::int32_t n = 0;
    const std::string piece = text.substr(start, end - start);
    // Whole decimal integers only (the attribute helper also takes $hex, which a
    // port list never holds).
    if (!piece.empty() && piece.find_first_not_of("+-0123456789") == std::string::npos && TryParseInt32(piece, n))
      ports.push_back(n);
    // Steps over the separator; at the end of the text this goes one past the size, which stops
    // the loop.
    start = end + 1;
  }
  return ports;
}

std::string FormatComPorts(const std::vector<int>& portsRead, const TComPortScan& scan) {
  // A set gives quick lookups and removes duplicates. Walking 1 to 255 does the sorting and drops
  // other numbers: 7, 3, 300, 3 without a scanner becomes "3;7;".
  const std::set<int> read(portsRead.begin(), portsRead.end());
  std::string text;
  for (int port = 1; port <= 255; ++port) {
    const TComPortPresence presence = scan ? scan(port) : TComPortPresence::Unknown;
    // The scanner's word wins where it has one: Absent removes a port even if the file listed it,
    // and only Unknown falls back to the file.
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
  // Any other declared encoding, or none, is treated as windows-1250.
  const bool utf8 = encoding == "utf-8" || encoding == "utf8";
  const std::string text = utf8 ? bytes : Cp1250ToUtf8(bytes);
  pugi::xml_document doc;
  // The text is UTF-8 by now whatever its declaration says, so the encoding is given explicitly
  // and not left to detection.
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_declaration, pugi::encoding_utf8))
    return false;
  const pugi::xml_node root = doc.child("Root");
  // Both failing returns come before the first assignment, which is what keeps the settings
  // unchanged when the result is false.
  if (!root) return false;

  // A failing step ends the reading; what was read before it stays.
  try {
    settings.ConnectionString = VariantToString(ReadAttrVariant(root, "ConnectionString", std::string()));
    settings.Adr = ReadAttrInteger(root, "Adr", DefaultSettingsAddress);
    settings.WebPort = ReadAttrInteger(root, "WebPort", DefaultWebPort);
    settings.ComPorts = ParseComPorts(VariantToString(ReadAttrVariant(root, "ComPorts", std::string("1"))));
    const char lang = ReadAttrChar(root, "Language", 'c');
    // Anything but 'e' becomes 'c', so the rest of the program meets only these two values.
    settings.Language = lang == 'e' ? 'e' : 'c';
    settings.AutoConnect = ReadAttrBool(root, "AutoConnect", false);
    settings.ListenAddress = VariantToString(ReadAttrVariant(root, "ListenAddress", std::string(DefaultListenAddress)));
    settings.WebUser = VariantToString(ReadAttrVariant(root, "WebUser", std::string()));
    settings.WebPasswordHash = VariantToString(ReadAttrVariant(root, "WebPasswordHash", std::string()));
    settings.HostNames = SplitHostNames(VariantToString(ReadAttrVariant(root, "HostNames", std::string())));
    settings.ModuleWebUser = VariantToString(ReadAttrVariant(root, "ModuleWebUser", std::string()));
    settings.ModuleWebPasswordFile = VariantToString(ReadAttrVariant(root, "ModuleWebPasswordFile", std::string()));
    settings.Modbus.Listen = VariantToString(ReadAttrVariant(root, "Modbus", std::string()));
    settings.Modbus.ReadOnly = ReadAttrBool(root, "ModbusReadOnly", false);
    // Only the exact word "module" turns this on; other text acts like "any".
    settings.Modbus.UnitIsModuleAddress =
        VariantToString(ReadAttrVariant(root, "ModbusUnitId", std::string("any"))) == "module";
    ReadMqttSettings(root, settings.Mqtt);
    ReadHistorySettings(root, settings.History);
    settings.TlsCertificate = VariantToString(ReadAttrVariant(root, "TlsCertificate", std::string()));
    settings.TlsKey = VariantToString(ReadAttrVariant(root, "TlsKey", std::string()));
  } catch (const std::exception&) {
  }
  return true;
}

// The bytes are read unconverted, because ReadSettingsText works out the encoding itself. An empty
// file opens well but has no Root, so it gives false and StartSettings sets it aside.
bool ReadSettingsFile(const std::string& path, TAppSettings& settings) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return ReadSettingsText(bytes.str(), settings);
}

// The order of the append calls is the order of attributes in the file. Booleans are written as
// "True" and "False", and each name has to match the one ReadSettingsText looks up.
std::string SettingsFileText(const TAppSettings& settings, const TComPortScan& scan) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("Root");
  root.append_attribute("ConnectionString") = settings.ConnectionString.c_str();
  root.append_attribute("Adr") = settings.Adr;
  root.append_attribute("WebPort") = settings.WebPort;
  // The ports are filtered through the scanner here, so the file may list others than
  // settings.ComPorts holds.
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
  // The gateway's block only once it is set up, so files of those without it stay as they were.
  if (settings.Modbus != TModbusSettings()) {
    root.append_attribute("Modbus") = settings.Modbus.Listen.c_str();
    root.append_attribute("ModbusReadOnly") = settings.Modbus.ReadOnly ? "True" : "False";
    root.append_attribute("ModbusUnitId") = settings.Modbus.UnitIsModuleAddress ? "module" : "any";
  }
  WriteMqttSettings(root, settings.Mqtt);
  // Unlike the optional blocks, the history attributes are written even at their defaults.
  root.append_attribute("HistoryFile") = settings.History.File.c_str();
  root.append_attribute("HistoryDays") = settings.History.KeepDays;
  root.append_attribute("HistoryMaxMB") = settings.History.MaxSizeMB;
  if (!settings.TlsCertificate.empty()) root.append_attribute("TlsCertificate") = settings.TlsCertificate.c_str();
  if (!settings.TlsKey.empty()) root.append_attribute("TlsKey") = settings.TlsKey.c_str();
  std::ostringstream out;
  // pugixml's own declaration is switched off, because Declaration is put in front and names the
  // encoding the text gets in the next step.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  // Declaration and conversion belong together: the next read takes the encoding from the former
  // to undo the latter. Changing only one would garble accented letters.
  return std::string(Declaration) + "\n" + Utf8ToCp1250(out.str()) + "\n";
}

bool WriteSettingsFile(const std::string& path, const TAppSettings& settings, TSettingsSaveError& error,
                       const TComPortScan& scan, const TBeforeReplace& beforeReplace) {
  // Clears the outcome of an earlier save, so a reused object does not carry an old reason.
  error = {};
  // A password hash is for the owner's eyes only, whatever the old file allowed.
  return WriteFileAtomically(path, SettingsFileText(settings, scan), error, beforeReplace,
                             !settings.WebPasswordHash.empty());
}

// Wraps the overload above and turns its reason into English whatever settings.Language says. On
// success error keeps its former text, so callers go by the return value.
bool WriteSettingsFile(const std::string& path, const TAppSettings& settings, std::string& error,
                       const TComPortScan& scan, const TBeforeReplace& beforeReplace) {
  TSettingsSaveError why;
  if (WriteSettingsFile(path, settings, why, scan, beforeReplace)) return true;
  error = why.Text('e');
  return false;
}

}  // namespace tarvo::app
