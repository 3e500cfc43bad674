/*
 * Carries texts between XML language files and the live object trees of the windows. LoadFromFile
 * parses a file into a document that stays in memory, and ApplyNode then walks elements and
 * objects down together, matching them by object name. ApplyToForm takes a window made later
 * through the same walk, using the kept document, and does nothing before a file has been loaded.
 * ExportLanguage goes the other way: ExportComponent builds elements from the objects and SaveXml
 * writes them. Both directions take their windows from Forms, and attributes that could not be
 * applied collect in FProblems until TakeProblems empties it.
 */
#include "ui/uLanguage.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <sstream>

#include "foundation/uCodePage.h"
#include "foundation/uXmlUtils.h"
#include "ui/uLanguageProperties.h"

#ifndef TARVO_SOURCE_DIR
#define TARVO_SOURCE_DIR ""
#endif

using namespace tarvo::ui::lng;

namespace {

// The root element matters here: ExportLanguage hangs its forms element under it when there is no
// usable file to extend.
const char* const DefaultDocument = "<?xml version=\"1.0\" encoding=\"windows-1250\" ?><language name=\"language\"/>";
const char* const ErrorInFile = "<Error In Lng File>";

QString Utf8(const char* text) { return QString::fromUtf8(text); }

// The encoding named by the XML declaration, lower case; empty when none is named.
std::string DeclaredEncoding(const std::string& bytes) {
  // The declaration has to start at byte 0, so LoadXml strips a byte order mark before asking.
  if (bytes.rfind("<?xml", 0) != 0) return {};
  const std::size_t end = bytes.find("?>");
  // The search runs over the whole text, so a hit behind the closing "?>" belongs to the content
  // and is refused on the next line.
  const std::size_t at = bytes.find("encoding", 0);
  if (end == std::string::npos || at == std::string::npos || at > end) return {};
  const std::size_t quote = bytes.find_first_of("\"'", at);
  if (quote == std::string::npos || quote > end) return {};
  // The value ends at the same kind of quote that opened it: encoding='Windows-1250' gives
  // windows-1250 after lowering.
  const std::size_t close = bytes.find(bytes[quote], quote + 1);
  if (close == std::string::npos || close > end) return {};
  std::string name = bytes.substr(quote + 1, close - quote - 1);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

// Language files are windows-1250; UTF-8 and ISO-8859-2 files are read as well.
bool LoadXml(const QString& path, pugi::xml_document& doc) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  std::string bytes = file.readAll().toStdString();
  // A UTF-8 byte order mark would hide the declaration from DeclaredEncoding, which looks for it
  // at the very start.
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
  const std::string encoding = DeclaredEncoding(bytes);
  std::string text;
  // The bytes become UTF-8 before parsing. A file that names no encoding, or one not listed here,
  // is taken as UTF-8 already.
  if (encoding == "windows-1250" || encoding == "cp1250") text = Cp1250ToUtf8(bytes);
  else if (encoding == "iso-8859-2") text = Iso88592ToUtf8(bytes);
  else text = std::move(bytes);
  // The parser is told UTF-8 outright, because the declaration may still name the encoding the
  // bytes had on disk. parse_declaration keeps the declaration as a node, which SaveXml looks for,
  // and a text without a root element counts as a failure.
  return doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_declaration, pugi::encoding_utf8) &&
         doc.document_element();
}

void SaveXml(pugi::xml_document& doc, const QString& path) {
  pugi::xml_node decl = doc.first_child();
  if (decl.type() != pugi::node_declaration) {
    decl = doc.prepend_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
  }
  // The declaration is made to agree with the bytes written below, whatever encoding a loaded file
  // had named.
  if (!decl.attribute("encoding")) decl.append_attribute("encoding");
  decl.attribute("encoding") = "windows-1250";
  std::ostringstream out;
  // pugixml writes UTF-8 into memory first, and the whole text is then converted in one go. A
  // short write counts as an error just like a failed open.
  doc.save(out, "\t", pugi::format_default, pugi::encoding_utf8);
  const std::string bytes = Utf8ToCp1250(out.str());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()))
    throw ELanguageError("Cannot write the language file " + path.toStdString() + ": " + file.errorString().toStdString());
}

// An attribute by name, compared without regard to case.
pugi::xml_attribute AttributeNoCase(const pugi::xml_node& element, const QString& name) {
  // The first match wins. Without one the result is an empty attribute whose value() is "", so
  // ApplyNode can read it without a test.
  for (pugi::xml_attribute a : element.attributes())
    if (Utf8(a.name()).compare(name, Qt::CaseInsensitive) == 0) return a;
  return {};
}

void ApplyItems(QObject* component, const pugi::xml_node& element) {
  // No items element leaves the list alone, while an empty one clears a combo or list box. List
  // views do not pass HasItems; ApplyNode sets their captions itself.
  const pugi::xml_node items = element.child("items");
  if (!items || !HasItems(component)) return;
  try {
    // An item without a value attribute still takes a line, so the items after it keep their
    // positions.
    QStringList lines;
    for (pugi::xml_node item : items.children("item"))
      lines << (item.attribute("value") ? Utf8(item.attribute("value").value()) : Utf8(ErrorInFile));
    SetItems(component, lines);
  } catch (...) {
    // A list that refuses its lines keeps the old ones.
  }
}

void ExportItems(QObject* component, pugi::xml_node element) {
  if (!HasItems(component) && !IsListView(component)) return;
  const QStringList lines = GetItems(component);
  // A list view without columns gets no items element, whereas an empty combo box gets an empty
  // one.
  if (IsListView(component) && lines.isEmpty()) return;
  pugi::xml_node items = element.append_child("items");
  for (const QString& line : lines) items.append_child("item").append_attribute("value") = line.toUtf8().constData();
}

}  // namespace

QString FormatMessage(const QString& pattern, const QStringList& args) {
  QString out;
  // Counts placeholders rather than arguments used: placeholders beyond the list become empty text
  // and surplus arguments are ignored. "%d%% of %s" with "5" and "x" gives "5% of x".
  int next = 0;
  for (int i = 0; i < pattern.size(); ++i) {
    const QChar c = pattern.at(i);
    if (c == QLatin1Char('%') && i + 1 < pattern.size()) {
      const QChar k = pattern.at(i + 1);
      if (k == QLatin1Char('d') || k == QLatin1Char('s')) {
        // The argument goes straight to the output and is not scanned again, so a "%s" inside it
        // stays as it is.
        out += next < args.size() ? args.at(next) : QString();
        ++next;
        ++i;
        continue;
      }
      if (k == QLatin1Char('%')) {
        out += c;
        ++i;
        continue;
      }
    }
    // Ordinary characters end up here, and so does a "%" that is last or stands before some other
    // letter.
    out += c;
  }
  return out;
}

QString LanguageFileMissingText(const QString& name) {
  return QStringLiteral("Soubor s překladem:\"%1\" nenalezen!").arg(name);
}

QString FindLanguageFile(QChar letter) {
  const QString name = QStringLiteral("Language_%1.xml").arg(letter);
  const QString exe = QCoreApplication::applicationDirPath();
  // The order is the precedence: the first existing file wins, and each folder is tried directly
  // before its Languages subfolder.
  QStringList dirs = {QDir::currentPath(), exe, exe + QStringLiteral("/../share/tarvofx")};
  // An empty path is left out, as it would turn the candidates into files at the root of the file
  // system.
  if (*TARVO_SOURCE_DIR) dirs << QString::fromUtf8(TARVO_SOURCE_DIR);
  for (const QString& dir : dirs)
    for (const QString& candidate : {dir + QLatin1Char('/') + name, dir + QStringLiteral("/Languages/") + name})
      if (QFileInfo(candidate).isFile()) return QFileInfo(candidate).absoluteFilePath();
  return {};
}

TLanguage& TLanguage::Instance() {
  // Created on the first call and shared by all callers until the program ends.
  static TLanguage language;
  return language;
}

void TLanguage::RegisterForm(QWidget* form) {
  if (!form) return;
  // A second registration of the same window changes nothing. Entries of destroyed windows stay in
  // the list as null pointers, which Forms passes over.
  for (const auto& f : FForms)
    if (f == form) return;
  FForms.push_back(form);
}

QList<QWidget*> TLanguage::Forms() const {
  QList<QWidget*> out;
  for (const auto& f : FForms)
    if (f) out.push_back(f);
  // Windows nobody registered, in a stable order.
  QList<QWidget*> others;
  // Windows without an object name are left out because elements find their window by that name.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (!w->objectName().isEmpty() && !out.contains(w) && (w->inherits("QDialog") || w->inherits("QMainWindow")))
      others.push_back(w);
  std::sort(others.begin(), others.end(), [](QWidget* a, QWidget* b) { return a->objectName() < b->objectName(); });
  return out + others;
}

void TLanguage::LoadFromFile(const QString& fileName) {
  QString path = fileName;
  // A single leading backslash means the program's folder: with the program in /opt/app, "\a.xml"
  // becomes /opt/app/a.xml. Two backslashes start a network path and are left alone.
  if (path.startsWith(QLatin1Char('\\')) && !path.startsWith(QStringLiteral("\\\\")))
    path = QCoreApplication::applicationDirPath() + QLatin1Char('/') + path.mid(1);
  if (!QFileInfo(path).isFile()) throw ELanguageError(LanguageFileMissingText(fileName).toStdString());
  // Parsing goes into a fresh document, so a file that does not parse leaves the earlier document,
  // the debug mode and the windows as they were.
  auto doc = std::make_unique<pugi::xml_document>();
  if (!LoadXml(path, *doc)) return;
  FDocument = std::move(doc);
  const pugi::xml_node root = FDocument->document_element();
  // Has to be set before the loop, since ApplyNode consults it for each element.
  FDebugMode = ReadAttrInteger(root, "debug", 0);
  const QList<QWidget*> forms = Forms();
  for (pugi::xml_node formsNode : root.children("forms"))
    for (pugi::xml_node element : formsNode.children()) {
      if (element.type() != pugi::node_element) continue;
      const QString name = Utf8(element.name());
      // The comparison is exact, including case. An element whose window does not exist yet is
      // passed over here and can be applied later by ApplyToForm.
      auto form = std::find_if(forms.begin(), forms.end(), [&](QWidget* w) { return w->objectName() == name; });
      if (form != forms.end()) ApplyNode(*form, element);
    }
}

QStringList TLanguage::TakeProblems() {
  QStringList problems;
  problems.swap(FProblems);
  return problems;
}

void TLanguage::ApplyToForm(QWidget* form) noexcept {
  try {
    if (!form || !FDocument) return;
    const pugi::xml_node element =
        FDocument->document_element().child("forms").child(form->objectName().toUtf8().constData());
    if (element) ApplyNode(form, element);
  } catch (...) {
    // A language file never stops a window from opening.
  }
}

void TLanguage::ApplyNode(QObject* component, const pugi::xml_node& element) {
  // Accepting null lets the recursion below pass on the result of a lookup without checking it.
  if (!component || !element) return;
  // Lines go in before attributes, so that an ItemIndex attribute selects among the new lines and
  // not the old ones.
  ApplyItems(component, element);
  if (IsListView(component) && element.child("items")) {
    QStringList captions;
    for (pugi::xml_node item : element.child("items").children("item"))
      captions << (item.attribute("value") ? Utf8(item.attribute("value").value()) : Utf8(ErrorInFile));
    SetItems(component, captions);
  }
  const QString elementName = Utf8(element.name());
  for (pugi::xml_attribute attribute : element.attributes()) {
    // Mode 4 applies none of the file's attributes; the block after the loop sets caption and hint
    // instead.
    if (FDebugMode == 4) break;
    const QString name = Utf8(attribute.name());
    QString value = Utf8(attribute.value());
    // Marks go on texts alone: an ItemIndex of 2 turned into "*2" would no longer read as a
    // number.
    if (IsTextProperty(name)) {
      if (FDebugMode == 1) value = QLatin1Char('*') + value;
      else if (FDebugMode == 2 || FDebugMode == 3) value = QLatin1Char('{') + value + QLatin1Char('}');
    }
    // One wrong attribute (a caption given to a panel) must not cost the rest of the window.
    if (!SetProperty(component, name, value))
      FProblems << QStringLiteral("Prvek \"%1\" nemá vlastnost \"%2\" (nebo jí nelze dát hodnotu \"%3\").")
                       .arg(elementName, name, value);
  }
  // An element without attributes just groups its children and gets no debug marks.
  if (element.first_attribute()) {
    if (FDebugMode == 4 && HasProperty(component, QStringLiteral("caption")))
      SetProperty(component, QStringLiteral("caption"), QLatin1Char('<') + elementName + QLatin1Char('>'));
    if (FDebugMode >= 1 && FDebugMode <= 4 && HasProperty(component, QStringLiteral("ShowHint"))) {
      const QString hint =
          FDebugMode == 4 ? Utf8(AttributeNoCase(element, QStringLiteral("caption")).value()) : elementName;
      if (!hint.isEmpty()) {
        // The hint is stored first. If hints are off for this widget it is kept aside, and
        // switching ShowHint on then brings it out as the tool tip.
        SetProperty(component, QStringLiteral("hint"), hint);
        SetProperty(component, QStringLiteral("ShowHint"), QStringLiteral("True"));
      }
    }
  }
  for (pugi::xml_node child : element.children()) {
    if (child.type() != pugi::node_element || std::string_view(child.name()) == "items") continue;
    const QString name = Utf8(child.name());
    // Both lookups run for each child, since its name may belong to a control or to an action,
    // menu or timer. A lookup that finds nothing gives null, which ApplyNode ignores.
    if (IsContainer(component)) ApplyNode(FindChildControl(component, name), child);
    ApplyNode(FindOwnedComponent(component, name), child);
  }
}

void TLanguage::ExportLanguage(const QString& fileName) {
  const QString path = fileName.isEmpty() ? QStringLiteral("default.lng.xml") : fileName;
  pugi::xml_document doc;
  if (!QFileInfo(path).isFile() || !LoadXml(path, doc)) {
    // Drops whatever a failed parse left behind before starting from the default document.
    doc.reset();
    doc.load_string(DefaultDocument, pugi::parse_default | pugi::parse_declaration);
  }
  pugi::xml_node root = doc.document_element();
  pugi::xml_node forms = root.child("forms");
  if (!forms) forms = root.append_child("forms");
  for (QWidget* form : Forms()) ExportComponent(form, forms);
  SaveXml(doc, path);
}

void TLanguage::ExportComponent(QObject* component, pugi::xml_node parent) {
  // Unnamed objects cannot be elements. The named controls inside an unnamed container are still
  // written, because ChildControls lists them for the parent.
  if (!component || component->objectName().isEmpty()) return;
  try {
    pugi::xml_node element = parent.append_child(component->objectName().toUtf8().constData());
    ExportItems(component, element);
    const auto caption = GetProperty(component, QStringLiteral("caption"));
    // An empty caption is left out, so loading the file later does not blank a text.
    if (caption && !caption->isEmpty()) element.append_attribute("caption") = caption->toUtf8().constData();
    // Actions have hints too, but just widgets get theirs written.
    if (component->isWidgetType()) {
      const auto hint = GetProperty(component, QStringLiteral("hint"));
      if (hint && !hint->isEmpty()) element.append_attribute("hint") = hint->toUtf8().constData();
    }
    // OwnedComponents gives nothing for an object that is not a window, so actions, menus and
    // timers land directly under the window's element while controls nest.
    for (QObject* owned : OwnedComponents(component)) ExportComponent(owned, element);
    for (QObject* child : ChildControls(component)) ExportComponent(child, element);
  } catch (...) {
    // One component that cannot be read leaves its element as far as it got.
  }
}
