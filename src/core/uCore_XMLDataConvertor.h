#pragma once
// The three XML documents the web UI fetches, built from the data manager only:
// the heartbeat (/is.xml, /iss.xml), the status (/fresh.xml) and the settings
// (/settings.xml). Web pages parse them, so their exact shape is part of the contract.
//
// The documents are rendered from a picture of the module (uCore_ModulePicture.h): the
// poll thread renders them once per new picture (uCore_XMLDocuments.h), and the
// convertor's operations render a picture taken of the data manager there and then.
//
// Thread rules: any number of threads at once; the renderers touch nothing shared, the
// convertor takes only read locks (the data manager's, then the fresh data's).

#include <string>

namespace pugi {
class xml_node;
}
#include "core/uCore_ModulePicture.h"

namespace tarvo::core {

class TDataManager;
struct DM_TInfoData;
struct DM_TConfigurationData;

inline constexpr const char* XmlDeclaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

// Text for an attribute value: the five XML characters escaped, characters XML
// cannot carry (controls other than tab, CR, LF) dropped.
std::string XmlEscape(const std::string& text);
// "C", "F" or "K" for 0, 1, 2; "C" for anything else.
char TemperatureUnitLetter(int units);
// One decimal place, "." as the separator.
std::string FormatTemperature(double value);
// The shortest text that reads back as the same double ("-55.3", "125").
std::string ShortestDouble(double value);

// The <set> elements of the settings document appended to root, from the given records
// (the data manager's under its read lock, or a picture's); false when a required part
// is missing, the elements made so far staying.
bool AppendSettingsSets(pugi::xml_node root, const DM_TInfoData& info, const DM_TConfigurationData& configuration,
                        char language);
// An XML text as the communication log shows it: a line break after every ">".
std::string XmlLogText(const std::string& xml);

// The heartbeat of a valid picture in `language`; `extra` (attributes, each with its
// leading space) goes after the last one. Empty for a picture that is not valid.
std::string RenderHeartbeat(const TModulePicture& picture, char language, const std::string& extra = {});
// The status: for a picture that is not valid, the declaration and an empty root.
std::string RenderStatus(const TModulePicture& picture);
// The settings in `language`; false when a required part is missing (the partial
// document is still given).
bool RenderSettings(const TModulePicture& picture, char language, std::string& text);

class TXMLDataConvertor {
 public:
  // Throws std::invalid_argument("TXMLDataConvertor.Create") for a null manager.
  explicit TXMLDataConvertor(TDataManager* dataManager);

  // False (and an empty text) unless identification and configuration are valid.
  bool GetHeartbeat(std::string& text) const;
  // False unless both are valid; the text is then the declaration and an empty root.
  bool GetStatus(std::string& text) const;
  // False when a required part is missing; the partial document is still given.
  bool GetSettings(std::string& text) const;

 private:
  TDataManager* FDataManager;
};

}  // namespace tarvo::core
