#pragma once
// Translation of the windows from XML language files (windows-1250) that mirror the
// object trees of the windows: elements are named after objects (objectName), their
// attributes set published properties (caption, hint, ShowHint, ItemIndex, text;
// names compared without regard to case) and an <items> child replaces the lines of
// a list (combo box, list box, memo) or the column captions of a list view.
// Controls nest as on screen; objects that are no controls (actions, popup menus,
// timers) are children of the window's element. Unnamed containers are looked through.
//
// Usage:
//   TLanguage::Instance().RegisterForm(this);                 // in each window's constructor
//   TLanguage::Instance().LoadFromFile(FindLanguageFile('e')); // applies to every window named
//   TLanguage::Instance().ApplyToForm(dialog);                 // never throws
//   TLanguage::Instance().ExportLanguage("Language_Export.xml");
//
// Debug modes (root attribute debug): 1 "*" before each text, 2 and 3 "{...}" around
// it, and the element's name as hint; 4 "<name>" as caption and the caption as hint.
//
// Thread rules: the GUI thread only.

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <pugixml.hpp>

#include <memory>
#include <stdexcept>
#include <string>

class ELanguageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fills the "%d" and "%s" of a message text, in order, with Args.
QString FormatMessage(const QString& pattern, const QStringList& args);

// The error of a missing file ("Soubor s překladem:"%s" nenalezen!").
QString LanguageFileMissingText(const QString& name);

// Where "Language_" + Letter + ".xml" is: the working directory, beside the
// executable, the installed data folder (share/tarvofx), the source tree; each also
// in a Languages/ subfolder. Empty when none has it.
QString FindLanguageFile(QChar letter);

class TLanguage {
 public:
  static TLanguage& Instance();

  // Windows in the order they were made; export writes them in this order.
  void RegisterForm(QWidget* form);
  QList<QWidget*> Forms() const;

  // Loads the file and applies it to every window it names. A name starting with a
  // single "\" is taken relative to the executable's folder. Throws ELanguageError for
  // a missing file. An attribute naming a property its object does not have is
  // skipped and noted in Problems; the rest of the file still applies.
  void LoadFromFile(const QString& fileName);
  // Applies the loaded file's element for Form, if any; problems are noted as above.
  void ApplyToForm(QWidget* form) noexcept;
  // What LoadFromFile and ApplyToForm could not apply since the last call, one
  // sentence each (Czech, as the other texts of this unit).
  QStringList TakeProblems();
  // Writes the texts of all windows into the file ("default.lng.xml" when empty),
  // after the windows already in it.
  void ExportLanguage(const QString& fileName);

  int DebugMode() const { return FDebugMode; }
  bool Loaded() const { return FDocument != nullptr; }

  // Helpers, public for tests.
  void ApplyNode(QObject* component, const pugi::xml_node& element);
  void ExportComponent(QObject* component, pugi::xml_node parent);

 private:
  std::unique_ptr<pugi::xml_document> FDocument;
  int FDebugMode = 0;
  QStringList FProblems;
  QList<QPointer<QWidget>> FForms;
};
