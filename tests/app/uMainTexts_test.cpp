// The program's messages, each whole in one language: the built-in texts worded as
// the shipped language files word the window's labels, and every sentence the
// program composes from parts (causes, reasons, file names) in Czech or in English
// throughout, never a Czech head with an English reason.
#include "app/uMainTexts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <pugixml.hpp>

#include "app/uAppSettings.h"
#include "foundation/uCodePage.h"
#include "web/uWebServerTexts.h"

using namespace tarvo::app;

namespace {

// A sentence looks Czech when it has Czech letters and none of the English words that
// every English text here has one of; English the other way round.
bool HasCzechLetters(const std::string& text) {
  for (const char* letter : {"á", "č", "ď", "é", "ě", "í", "ň", "ó", "ř", "š", "ť", "ú", "ů", "ý", "ž"})
    if (text.find(letter) != std::string::npos) return true;
  return false;
}
bool HasEnglishWords(const std::string& text) {
  for (const char* word : {"the ", "The ", "could", "Could", " not ", " is ", " on ", " and ", " of "})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

// The caption of an element below fMain or fConnectionDialog in a shipped language file.
std::string Caption(char language, const char* path) {
  pugi::xml_document doc;
  const std::string file = std::string(TARVO_SOURCE_DIR) + "/Languages/Language_" + language + ".xml";
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string text = Cp1250ToUtf8(bytes);
  EXPECT_TRUE(doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8)) << file;
  return doc.first_element_by_path(path).attribute("caption").value();
}

TEST(MainTextsTest, BuiltInTextsAreTheLanguageFilesWords) {
  for (char language : {'c', 'e'}) {
    SCOPED_TRACE(language);
    const TMainTexts texts = BuiltInMainTexts(language);
    EXPECT_EQ(texts.lMsgConnectionError, Caption(language, "/language/forms/fMain/pMessages/lMsgConnectionError"));
    EXPECT_EQ(texts.lMsgTarvoError, Caption(language, "/language/forms/fMain/pMessages/lMsgTarvoError"));
    EXPECT_EQ(texts.lMsgWebPortError, Caption(language, "/language/forms/fMain/pMessages/lMsgWebPortError"));
    std::string reconnection = Caption(language, "/language/forms/fMain/pnlReconnection/lblReconnection");
    reconnection.replace(reconnection.find('\n'), 1, " ");
    EXPECT_EQ(ReconnectionNotice(language), reconnection);
  }
}

TEST(MainTextsTest, EveryComposedMessageIsWholeInItsLanguage) {
  struct TRow {
    const char* Name;
    std::string (*Make)(char language);
  };
  const TRow rows[] = {
      {"setup port silent", [](char l) { return SetupPortSilentText("192.168.1.50", false, l); }},
      {"refused, setup port silent", [](char l) { return SetupPortSilentText("192.168.1.50", true, l); }},
      {"web port error: in use",
       [](char l) {
         return FormatWebPortError(BuiltInMainTexts(l).lMsgWebPortError, 8080) + "\n" +
                tarvo::web::BindErrorText("127.0.0.1", 8080, EADDRINUSE, l);
       }},
      {"web port error: privileges", [](char l) { return tarvo::web::BindErrorText("127.0.0.1", 80, EACCES, l); }},
      {"web port error: other", [](char l) { return tarvo::web::BindErrorText("127.0.0.1", 80, EMFILE, l); }},
      {"listen address refused", [](char l) { return tarvo::web::ListenRefusedText("0.0.0.0", l); }},
      {"settings: full disk",
       [](char l) { return TSettingsSaveError{TSettingsSaveError::Write, "/x/config.xml", ENOSPC}.Text(l); }},
      {"settings: file-size limit",
       [](char l) { return TSettingsSaveError{TSettingsSaveError::Write, "/x/config.xml", EFBIG}.Text(l); }},
      {"settings: folder",
       [](char l) { return TSettingsSaveError{TSettingsSaveError::Folder, "/x", EACCES}.Text(l); }},
      {"settings: an error without a Czech name",
       [](char l) { return TSettingsSaveError{TSettingsSaveError::Replace, "/x/config.xml", EXDEV}.Text(l); }},
      {"settings set aside",
       [](char l) {
         TSettingsStart s;
         s.State = TSettingsStart::Unreadable;
         s.Path = "/x/config.xml";
         s.SetAsidePath = "/x/config.xml.unreadable-20240501-134510";
         return s.Message(l);
       }},
      {"settings not set aside",
       [](char l) {
         TSettingsStart s;
         s.State = TSettingsStart::Unreadable;
         s.Path = "/x/config.xml";
         s.SetAsideErrno = EROFS;
         return s.Message(l);
       }},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string czech = row.Make('c'), english = row.Make('e');
    EXPECT_TRUE(HasCzechLetters(czech)) << czech;
    EXPECT_FALSE(HasEnglishWords(czech)) << czech;
    EXPECT_TRUE(HasEnglishWords(english)) << english;
    EXPECT_FALSE(HasCzechLetters(english)) << english;
  }
}

}  // namespace
