// Language files over real windows: export and import, debug modes, list lines, the
// shipped Czech and English files.
#include "ui/uLanguage.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <map>

#include <pugixml.hpp>

#include "ui/uComboBoxKorvelAddress.h"
#include "ui/uLanguageProperties.h"
#include "ui/ufCILog.h"
#include "ui/ufConnectionDialog.h"
#include "ui/ufLog.h"
#include "ui/ufSNDialog.h"

namespace {

// A window with one of each kind of thing a language file reaches.
class TSampleForm : public QDialog {
 public:
  // The object names set here are the element names the test files use, and the Czech texts are
  // the ones in place before a language is loaded.
  TSampleForm() {
    setObjectName(QStringLiteral("fSample"));
    setWindowTitle(QStringLiteral("Ukázka"));
    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("pnlTop"));
    label = new QLabel(QStringLiteral("Příliš žluťoučký kůň"), panel);
    label->setObjectName(QStringLiteral("lTitle"));
    button = new QPushButton(QStringLiteral("Uložit"), panel);
    button->setObjectName(QStringLiteral("bSave"));
    button->setToolTip(QStringLiteral("Uloží nastavení"));
    auto* unnamed = new QWidget(this);  // looked through
    inner = new QCheckBox(QStringLiteral("Zapnuto"), unnamed);
    inner->setObjectName(QStringLiteral("chbOn"));
    group = new QGroupBox(QStringLiteral("Skupina"), this);
    group->setObjectName(QStringLiteral("gbMain"));
    radio = new QRadioButton(QStringLiteral("Volba"), group);
    radio->setObjectName(QStringLiteral("rbChoice"));
    combo = new QComboBox(this);
    combo->setObjectName(QStringLiteral("cbMode"));
    combo->addItems({QStringLiteral("jedna"), QStringLiteral("dvě"), QStringLiteral("tři")});
    // Neither this selection nor the list's row 1 below is the first line, so a selection lost and
    // reset to 0 would be noticed.
    combo->setCurrentIndex(2);
    list = new QListWidget(this);
    list->setObjectName(QStringLiteral("lbNames"));
    list->addItems({QStringLiteral("a"), QStringLiteral("b")});
    list->setCurrentRow(1);
    memo = new QPlainTextEdit(QStringLiteral("řádek 1\nřádek 2"), this);
    memo->setObjectName(QStringLiteral("mNotes"));
    tree = new QTreeWidget(this);
    tree->setObjectName(QStringLiteral("lvLog"));
    tree->setHeaderLabels({QStringLiteral("Čas"), QStringLiteral("Zpráva")});
    // The menu is a child of the window but is not put in the layout. Its action is a child of the
    // menu, yet the export writes both directly below the window.
    menu = new QMenu(QStringLiteral("Nabídka"), this);
    menu->setObjectName(QStringLiteral("pmMain"));
    action = menu->addAction(QStringLiteral("Připojit"));
    action->setObjectName(QStringLiteral("mniConnect"));
    auto* layout = new QVBoxLayout(this);
    // The casts give the braced list one element type, which the loop needs: panel and unnamed are
    // already plain QWidget pointers.
    for (QWidget* w : {panel, unnamed, static_cast<QWidget*>(group), static_cast<QWidget*>(combo),
                       static_cast<QWidget*>(list), static_cast<QWidget*>(memo), static_cast<QWidget*>(tree)})
      layout->addWidget(w);
    // Comes last, when the children exist and have their names. From here on the tests reach this
    // window through TLanguage.
    TLanguage::Instance().RegisterForm(this);
  }
  // The widgets belong to their Qt parents and go with the window. These pointers are only for the
  // tests to look through.
  QLabel* label;
  QPushButton* button;
  QCheckBox* inner;
  QGroupBox* group;
  QRadioButton* radio;
  QComboBox* combo;
  QListWidget* list;
  QPlainTextEdit* memo;
  QTreeWidget* tree;
  QMenu* menu;
  QAction* action;
};

// Every text, hint, list line and selection of a window and what it holds.
std::map<QString, QString> Snapshot(QWidget* form) {
  using namespace tarvo::ui::lng;
  std::map<QString, QString> out;
  QList<QObject*> all = form->findChildren<QObject*>();
  all.prepend(form);
  for (QObject* o : all) {
    // Unnamed objects cannot be told apart, and names starting with "qt_" are Qt's own inner
    // parts, such as the viewport of a scroll area.
    if (o->objectName().isEmpty() || o->objectName().startsWith("qt_")) continue;
    QString s;
    // A property the object does not have adds nothing, so the save button gives a text like
    // "caption=Uložit|hint=Uloží nastavení|".
    for (const char* p : {"caption", "hint", "ItemIndex", "text"})
      if (auto v = GetProperty(o, QString::fromLatin1(p))) s += QStringLiteral("%1=%2|").arg(QLatin1String(p), *v);
    if (HasItems(o) || IsListView(o)) s += GetItems(o).join(QStringLiteral(";"));
    // The key is name and class, for example "bSave@QPushButton". TSampleForm has no Q_OBJECT, so
    // its own key reads "fSample@QDialog". Of two objects with the same name and class the later
    // one wins.
    out[o->objectName() + QLatin1Char('@') + QString::fromLatin1(o->metaObject()->className())] = s;
  }
  return out;
}

// Bytes go out as given, without conversion. A file that cannot be opened fails the test, but
// QVERIFY returns only from here and the caller goes on.
void Write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// Builds a small language file. The caller passes the whole opening tag, so it can add a debug
// attribute; the closing tag is added here. The header says windows-1250, so anything beyond ASCII
// in forms has to be given in that encoding.
QByteArray File(const char* root, const char* forms) {
  return QByteArray("<?xml version=\"1.0\" encoding=\"windows-1250\"?>") + root + "<forms>" + forms + "</forms></language>";
}

}  // namespace

// TLanguage is one object for the whole program, so what one test loads is still loaded when the
// next begins. That is why each test makes its own windows and loads its own file before checking
// texts.
class TLanguageTest : public QObject {
  Q_OBJECT
 private slots:
  // A round trip: remember the texts, export them, spoil them, import the file and compare. The
  // serial number dialog is not spoiled; it must come through the import unchanged.
  void ExportThenImportKeepsEveryTextAndSelection() {
    TSampleForm form;
    TfSerialNumberDialog sn;
    TfConnectionDialog dialog(nullptr, &sn);
    // Gives the port list a line, so the round trip covers it too.
    dialog.AddComPort(4, true);
    const auto before = Snapshot(&form), beforeDialog = Snapshot(&dialog), beforeSn = Snapshot(&sn);
    const QString file = FDir.filePath(QStringLiteral("export.xml"));
    TLanguage::Instance().ExportLanguage(file);
    // Spoil every caption, so the import has something to restore.
    QList<QObject*> everything = form.findChildren<QObject*>() + dialog.findChildren<QObject*>();
    everything << &form << &dialog;
    // Only named objects are spoiled: an unnamed one has no element in the file, so the import
    // could not restore it.
    for (QObject* o : everything)
      if (tarvo::ui::lng::HasProperty(o, "caption") && !o->objectName().isEmpty())
        tarvo::ui::lng::SetProperty(o, "caption", QStringLiteral("x"));
    form.combo->setItemText(0, QStringLiteral("x"));
    // Makes sure the spoiling worked; otherwise the comparisons below would pass even if the
    // import did nothing.
    QVERIFY(Snapshot(&form) != before);
    TLanguage::Instance().LoadFromFile(file);
    QCOMPARE(Snapshot(&form), before);
    QCOMPARE(Snapshot(&dialog), beforeDialog);
    QCOMPARE(Snapshot(&sn), beforeSn);
    QCOMPARE(form.combo->currentIndex(), 2);
    QCOMPARE(form.list->currentRow(), 1);
    // Nothing in this test chooses an address, so 49 is the dialog's own starting line, which the
    // import must keep.
    QCOMPARE(dialog.cbDevID->currentIndex(), 49);
  }

  void ExportWritesWindows1250AndTheTree() {
    TSampleForm form;
    const QString file = FDir.filePath(QStringLiteral("tree.xml"));
    TLanguage::Instance().ExportLanguage(file);
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    QVERIFY(bytes.startsWith("<?xml version=\"1.0\" encoding=\"windows-1250\"?>"));
    // In windows-1250 an accented letter is one byte, here F8 for ř and ED for í. In UTF-8 each
    // would take two and this search would fail.
    QVERIFY(bytes.contains("P\xF8\xEDli\x9A \x9Elu\x9Do\x75\xE8k\xFD"));  // "Příliš žluťoučký" in windows-1250
    pugi::xml_document doc;
    // Read as UTF-8 on purpose, so that pugixml converts nothing and the values keep their
    // windows-1250 bytes. The comparison with "t\xF8i" below relies on this.
    QVERIFY(doc.load_buffer(bytes.constData(), std::size_t(bytes.size()), pugi::parse_default, pugi::encoding_utf8));
    const pugi::xml_node sample = doc.child("language").child("forms").child("fSample");
    QVERIFY(sample);
    // A missing child gives an empty node, and asking that for a child or attribute gives another
    // empty one, so a broken chain simply fails the check.
    QVERIFY(sample.child("pnlTop").child("bSave").attribute("hint"));  // nested as on screen
    QVERIFY(sample.child("chbOn"));                                   // through the unnamed panel
    QVERIFY(sample.child("gbMain").child("rbChoice"));
    QVERIFY(sample.child("mniConnect") && sample.child("pmMain"));    // components: below the window
    // The last line of the combo box, "tři", in its windows-1250 bytes.
    QCOMPARE(std::string(sample.child("cbMode").child("items").last_child().attribute("value").value()), std::string("t\xF8i"));
    // A tree's items are its column headings, and the sample has two. The L keeps both sides of
    // QCOMPARE the same type where distances are long.
    QCOMPARE(std::distance(sample.child("lvLog").child("items").children().begin(),
                           sample.child("lvLog").child("items").children().end()),
             2L);
    // A second export adds every window once more, after the first.
    TLanguage::Instance().ExportLanguage(file);
    pugi::xml_document twice;
    QVERIFY(twice.load_file(file.toLocal8Bit().constData(), pugi::parse_default, pugi::encoding_utf8));
    int samples = 0;
    // Counts the elements of the sample window: one from each of the two exports.
    for (pugi::xml_node n : twice.child("language").child("forms").children("fSample")) samples += n ? 1 : 0;
    QCOMPARE(samples, 2);
  }

  void ItemsKeepTheSelectedIndexAndNameMissingValues() {
    TSampleForm form;
    const QString file = FDir.filePath(QStringLiteral("items.xml"));
    // Four items for a combo box that has three lines, the last without a value, and one heading
    // for a tree with two columns.
    Write(file, File("<language>", "<fSample><cbMode><items><item value=\"one\"/><item value=\"two\"/><item value=\"three\"/>"
                                   "<item/></items></cbMode><lvLog><items><item value=\"Time\"/></items></lvLog></fSample>"));
    TLanguage::Instance().LoadFromFile(file);
    // The lines are replaced as a whole, so the count follows the file and grows from 3 to 4.
    QCOMPARE(form.combo->count(), 4);
    QCOMPARE(form.combo->itemText(0), QStringLiteral("one"));
    QCOMPARE(form.combo->itemText(3), QStringLiteral("<Error In Lng File>"));
    QCOMPARE(form.combo->currentIndex(), 2);
    QCOMPARE(form.combo->currentText(), QStringLiteral("three"));
    QCOMPARE(form.tree->headerItem()->text(0), QStringLiteral("Time"));
    QCOMPARE(form.tree->headerItem()->text(1), QStringLiteral("Zpráva"));  // only the columns named
  }

  void PropertyNamesInAnyCaseApply() {
    TSampleForm form;
    const QString file = FDir.filePath(QStringLiteral("case.xml"));
    // Attribute names come in mixed case while element names are spelled exactly as the object
    // names.
    Write(file, File("<language>", "<fSample CAPTION=\"Sample\"><pnlTop><lTitle Caption=\"Title\"/>"
                                   "<bSave caption=\"Save\" HINT=\"Saves\" showhint=\"False\"/></pnlTop>"
                                   "<cbMode itemindex=\"0\"/></fSample>"));
    TLanguage::Instance().LoadFromFile(file);
    QCOMPARE(form.windowTitle(), QStringLiteral("Sample"));
    QCOMPARE(form.label->text(), QStringLiteral("Title"));
    QCOMPARE(form.button->text(), QStringLiteral("Save"));
    QCOMPARE(form.button->toolTip(), QString());  // ShowHint off: kept, not shown
    // With showhint False the tooltip is empty, but the property still gives the hint from the
    // file. Code that needs the hint has to read the property and not the tooltip.
    QCOMPARE(*tarvo::ui::lng::GetProperty(form.button, "hint"), QStringLiteral("Saves"));
    QCOMPARE(form.combo->currentIndex(), 0);
    // A file without a debug attribute means mode 0.
    QCOMPARE(TLanguage::Instance().DebugMode(), 0);
  }

  // Mode 1 puts "*" before a translated caption and shows the element name as the hint, so a
  // person can see what the file reached and what it is called there.
  void DebugModeOneMarksTextsAndNamesTheElements() {
    TSampleForm form;
    const QString file = FDir.filePath(QStringLiteral("debug1.xml"));
    Write(file, File("<language debug=\"1\">", "<fSample caption=\"Sample\"><pnlTop><lTitle caption=\"Title\"/>"
                                                "<bSave caption=\"Save\" hint=\"Saves\"/></pnlTop><mniConnect caption=\"Connect\"/>"
                                                "</fSample>"));
    TLanguage::Instance().LoadFromFile(file);
    QCOMPARE(TLanguage::Instance().DebugMode(), 1);
    QCOMPARE(form.label->text(), QStringLiteral("*Title"));
    QCOMPARE(form.label->toolTip(), QStringLiteral("lTitle"));
    QCOMPARE(form.button->text(), QStringLiteral("*Save"));
    // The name wins over the hint in the file: "Saves" is not shown.
    QCOMPARE(form.button->toolTip(), QStringLiteral("bSave"));
    QCOMPARE(form.windowTitle(), QStringLiteral("*Sample"));
    QCOMPARE(form.action->text(), QStringLiteral("*Connect"));
    QCOMPARE(form.inner->toolTip(), QString());  // not translated: untouched
  }

  // Mode 4 turns it round: the caption becomes the element name in angle brackets, and the caption
  // from the file moves to the hint.
  void DebugModeFourShowsElementNames() {
    TSampleForm form;
    const QString file = FDir.filePath(QStringLiteral("debug4.xml"));
    // Three different elements: with a caption, with only a hint, and the window itself with no
    // attributes at all. The last must keep its title.
    Write(file, File("<language debug=\"4\">", "<fSample><pnlTop><lTitle caption=\"Title\"/><bSave hint=\"Saves\"/></pnlTop>"
                                                "<gbMain caption=\"Group\"/></fSample>"));
    TLanguage::Instance().LoadFromFile(file);
    QCOMPARE(form.label->text(), QStringLiteral("<lTitle>"));
    QCOMPARE(form.label->toolTip(), QStringLiteral("Title"));
    // One attribute is enough for the name to be shown, even if it is not a caption.
    QCOMPARE(form.button->text(), QStringLiteral("<bSave>"));
    QCOMPARE(form.button->toolTip(), QStringLiteral("Uloží nastavení"));  // no caption attribute: hint kept
    QCOMPARE(form.group->title(), QStringLiteral("<gbMain>"));
    QCOMPARE(form.windowTitle(), QStringLiteral("Ukázka"));  // element without attributes
  }

  void FailuresAndTheExecutableFolderRule() {
    TSampleForm form;
    // A missing file is an exception and not an entry in the problem list. QFAIL is reached only
    // if nothing was thrown.
    try {
      TLanguage::Instance().LoadFromFile(QStringLiteral("Language_x.xml"));
      QFAIL("no error for a missing file");
    } catch (const ELanguageError& e) {
      QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Soubor s překladem:\"Language_x.xml\" nenalezen!"));
    }
    // A property no object has (a caption given to a panel) is reported, and the rest
    // of the window is translated all the same, by the load and by ApplyToForm.
    const QString bad = FDir.filePath(QStringLiteral("bad.xml"));
    Write(bad, File("<language>", "<fSample><pnlTop caption=\"Panel\"><lTitle caption=\"Title\" colour=\"red\"/>"
                                  "</pnlTop><gbMain caption=\"Later\"/></fSample>"));
    // Throws away what earlier loads may have reported, so the list compared below holds the
    // problems of this file alone.
    TLanguage::Instance().TakeProblems();
    TLanguage::Instance().LoadFromFile(bad);
    QCOMPARE(form.label->text(), QStringLiteral("Title"));
    QCOMPARE(form.group->title(), QStringLiteral("Later"));
    // The problems come in the order of the file: the panel first, then the label inside it.
    QCOMPARE(TLanguage::Instance().TakeProblems(),
             QStringList({QStringLiteral("Prvek \"pnlTop\" nemá vlastnost \"caption\" (nebo jí nelze dát hodnotu \"Panel\")."),
                          QStringLiteral("Prvek \"lTitle\" nemá vlastnost \"colour\" (nebo jí nelze dát hodnotu \"red\").")}));
    // Spoils two texts, so ApplyToForm has something to put back. It takes no path: it uses the
    // file loaded last.
    form.label->setText(QStringLiteral("again"));
    form.group->setTitle(QStringLiteral("again"));
    TLanguage::Instance().ApplyToForm(&form);
    QCOMPARE(form.label->text(), QStringLiteral("Title"));
    QCOMPARE(form.group->title(), QStringLiteral("Later"));
    // Two and not four: taking the problems empties the list, so only those of ApplyToForm are
    // left.
    QCOMPARE(TLanguage::Instance().TakeProblems().size(), 2);
    // "\name" is taken from the executable's folder.
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/tarvo-lng-test.xml");
    Write(beside, File("<language>", "<fSample caption=\"Beside\"/>"));
    // In the source the backslash is doubled; the name passed on starts with a single one.
    TLanguage::Instance().LoadFromFile(QStringLiteral("\\tarvo-lng-test.xml"));
    // Removed before the check, so a failed check leaves no file beside the executable.
    QFile::remove(beside);
    QCOMPARE(form.windowTitle(), QStringLiteral("Beside"));
  }

  // Takes the texts built into the windows as the measure: the English file has to change them,
  // and the Czech file has to bring them back exactly.
  void ShippedFilesTranslateTheDialogsCompletely() {
    const QString english = FindLanguageFile(QLatin1Char('e'));
    const QString czech = FindLanguageFile(QLatin1Char('c'));
    QVERIFY(!english.isEmpty() && !czech.isEmpty());
    TfSerialNumberDialog sn;
    TfConnectionDialog dialog(nullptr, &sn);
    TfCiLog ciLog(nullptr, std::make_unique<tarvo::app::TCiLogModel>(false));
    // Declared before the window that is built on it, so the model is destroyed after the window.
    tarvo::app::TComLogModel webLogModel;
    TfComLog webLog(webLogModel);
    QCOMPARE(ciLog.windowTitle(), QStringLiteral("Komunikační log"));
    QCOMPARE(webLog.windowTitle(), QStringLiteral("Webový log"));
    // The notes in the address list are not captions of a widget, so Snapshot does not cover them
    // and they are checked by themselves, before and after the load.
    QCOMPARE(dialog.cbDevID->AddressDelegate()->NoteFor(254), QStringLiteral("(univerzální adresa Korvel)"));
    // Taken before a shipped file is loaded, because these texts are compared with both languages
    // below.
    const auto builtIn = Snapshot(&dialog), builtInSn = Snapshot(&sn);
    TLanguage::Instance().LoadFromFile(english);
    QVERIFY2(TLanguage::Instance().TakeProblems().isEmpty(), "the shipped file names only real properties");
    QCOMPARE(ciLog.windowTitle(), QStringLiteral("Communication Log"));
    QCOMPARE(webLog.windowTitle(), QStringLiteral("Web Log"));
    QCOMPARE(dialog.cbDevID->AddressDelegate()->NoteFor(254), QStringLiteral("(universal Korvel address)"));
    QCOMPARE(dialog.cbDevID->AddressDelegate()->NoteFor(255), QStringLiteral("(special Korvel address)"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Connection settings"));
    // The placeholders have to survive translation, since numbers are put in their place later.
    QCOMPARE(dialog.lMsgTarvoSetAddressError->text(), QStringLiteral("Device %d/%d could not be found!"));
    QCOMPARE(sn.bCancel->text(), QStringLiteral("Cancel"));
    // Every caption and hint of the Czech windows has its English text, except the few
    // that read the same in both languages.
    const QStringList same = {"rbUSB", "rbTCP", "lSlash", "bOK"};
    const auto translated = Snapshot(&dialog), translatedSn = Snapshot(&sn);
    // Goes through the two windows in turn; comparing the pointer tells which translated snapshot
    // belongs to the built-in one.
    for (const auto* pair : {&builtIn, &builtInSn}) {
      const auto& now = pair == &builtIn ? translated : translatedSn;
      for (const auto& [name, texts] : *pair) {
        // The key is cut at "@", so "bOK@QPushButton" is looked up as "bOK". Entries without a
        // caption are passed over.
        if (!texts.contains(QStringLiteral("caption=")) || same.contains(name.section('@', 0, 0))) continue;
        if (texts.contains(QStringLiteral("caption=|hint=|"))) continue;  // no text at all
        // The same windows are still open, so the key from the first snapshot is in the second one
        // too; at() would throw if it were not.
        QVERIFY2(now.at(name) != texts, qPrintable(name + QStringLiteral(" is not translated: ") + texts));
      }
    }
    // The Czech file brings back the built-in texts.
    TLanguage::Instance().LoadFromFile(czech);
    QCOMPARE(ciLog.windowTitle(), QStringLiteral("Komunikační log"));
    QCOMPARE(webLog.windowTitle(), QStringLiteral("Webový log"));
    // An exact comparison, so a text changed in a dialog's code has to be changed in the Czech
    // file as well.
    QCOMPARE(Snapshot(&dialog), builtIn);
    QCOMPARE(Snapshot(&sn), builtInSn);
  }

  // The values are texts and are used up from left to right, whether the placeholder is %d or %s,
  // so a translation has to keep their order. "%%" gives one percent sign and uses no value.
  void FormatFillsTheMessagePlaceholders() {
    QCOMPARE(FormatMessage(QStringLiteral("Zařízení %d/%d byla nastavena adresa %s (HEX)."), {"12", "345", "31"}),
             QStringLiteral("Zařízení 12/345 byla nastavena adresa 31 (HEX)."));
    QCOMPARE(FormatMessage(QStringLiteral("100%% on port %d"), {"80"}), QStringLiteral("100% on port 80"));
    // A placeholder with no value left becomes empty: "%d and %d" with only "1" gives "1 and ".
    QCOMPARE(FormatMessage(QStringLiteral("%d and %d"), {"1"}), QStringLiteral("1 and "));
  }

 private:
  // One folder for all the tests, deleted with this object. The tests use different file names, so
  // they do not overwrite each other's files.
  QTemporaryDir FDir;
};

QTEST_MAIN(TLanguageTest)
#include "uLanguage_test.moc"
