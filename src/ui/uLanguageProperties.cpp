/*
 * Gives the language code a uniform view of Qt objects, as a tree of named controls with a few
 * named properties and lists of lines. The tree functions decide what counts as a child:
 * ChildControls goes down container by container, while OwnedComponents collects a window's
 * actions, menus and timers from any depth. GetProperty and SetProperty turn a property name into
 * a TProp and then pick the Qt call by the object's class, and GetItems and SetItems do the same
 * for lines. State is kept on the widgets themselves, as two dynamic properties that hold a hint
 * while it is switched off.
 */
#include "ui/uLanguageProperties.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QTabBar>
#include <QTableWidget>
#include <QTextEdit>
#include <QTreeWidget>
#include <QWidget>

namespace tarvo::ui::lng {

namespace {

// Qt gives its own helper widgets names beginning with "qt_", such as the viewport of a scroll
// area; they are not part of a window's named tree.
bool Internal(const QObject* o) { return o->objectName().startsWith(QLatin1String("qt_")); }

bool IsForm(const QObject* o) {
  auto* w = qobject_cast<const QWidget*>(o);
  // A popup menu is a window to Qt as well, but here it counts as a component owned by the window
  // it belongs to.
  return w && w->isWindow() && !qobject_cast<const QMenu*>(o);
}

// Hints are kept aside while ShowHint is off, so Qt shows no tool tip.
const char* const HintKept = "tarvoHint";
// A widget without this property reads as false, so hints count as shown until SetProperty
// switches them off.
const char* const ShowHintOff = "tarvoShowHintOff";

void CollectControls(QObject* container, QList<QObject*>& out) {
  for (QObject* child : container->children()) {
    if (!IsControl(child) || Internal(child)) continue;
    // An unnamed container is replaced by its contents at the same place, and an unnamed leaf is
    // dropped. A window with an unnamed panel holding btnA, followed by a box named grp, gives
    // btnA and grp; what lies inside grp is listed when grp itself is asked.
    if (child->objectName().isEmpty()) {
      if (IsContainer(child)) CollectControls(child, out);
      continue;
    }
    out.push_back(child);
  }
}

}  // namespace

bool IsControl(const QObject* o) {
  auto* w = qobject_cast<const QWidget*>(o);
  return w && !w->isWindow();
}

bool IsContainer(const QObject* o) {
  // Windows are tested first, because IsControl is false for them.
  if (IsForm(o)) return true;
  if (!IsControl(o)) return false;
  if (qobject_cast<const QScrollArea*>(o)) return false;
  // These widgets may have inner children, such as the line edit of an editable combo box, that
  // must not appear as controls of their own. The web view is recognised by its class name, which
  // needs no web engine header.
  return !(qobject_cast<const QAbstractButton*>(o) || qobject_cast<const QComboBox*>(o) ||
           qobject_cast<const QAbstractSpinBox*>(o) || qobject_cast<const QLineEdit*>(o) ||
           qobject_cast<const QLabel*>(o) || qobject_cast<const QAbstractScrollArea*>(o) ||
           qobject_cast<const QAbstractSlider*>(o) || qobject_cast<const QProgressBar*>(o) ||
           qobject_cast<const QTabBar*>(o) || o->inherits("QWebEngineView"));
}

QList<QObject*> ChildControls(QObject* container) {
  QList<QObject*> out;
  if (IsContainer(container)) CollectControls(container, out);
  return out;
}

QObject* FindChildControl(QObject* container, const QString& name) {
  // The first match in ChildControls order wins; a null or non-container object yields null.
  for (QObject* c : ChildControls(container))
    if (c->objectName() == name) return c;
  return nullptr;
}

QList<QObject*> OwnedComponents(QObject* form) {
  QList<QObject*> out;
  if (!IsForm(form)) return out;
  // findChildren searches all levels, so an action created under a panel is still found as a
  // component of the window.
  for (QObject* o : form->findChildren<QObject*>()) {
    if (IsControl(o) || o->objectName().isEmpty() || Internal(o)) continue;
    if (o->isWidgetType() && !qobject_cast<QMenu*>(o)) continue;  // another window
    // Not inside another window of its own (a dialog owned by this one).
    bool foreign = false;
    // Walks up from the object to the form. An action of a dialog that belongs to the main window
    // meets the dialog on the way and is left to that dialog.
    for (QObject* p = o->parent(); p && p != form; p = p->parent())
      if (IsForm(p)) foreign = true;
    if (!foreign) out.push_back(o);
  }
  return out;
}

QObject* FindOwnedComponent(QObject* form, const QString& name) {
  for (QObject* c : OwnedComponents(form))
    if (c->objectName() == name) return c;
  return nullptr;
}

bool IsTextProperty(const QString& name) {
  const QString n = name.toLower();
  return n == QLatin1String("caption") || n == QLatin1String("hint") || n == QLatin1String("text");
}

// ---- the property table ------------------------------------------------------------

namespace {

// None stands for a name not in the table; GetProperty then returns nothing and SetProperty false.
enum class TProp { None, Caption, Hint, ShowHint, ItemIndex, Text };

TProp PropOf(const QString& name) {
  const QString n = name.toLower();
  if (n == QLatin1String("caption")) return TProp::Caption;
  if (n == QLatin1String("hint")) return TProp::Hint;
  if (n == QLatin1String("showhint")) return TProp::ShowHint;
  if (n == QLatin1String("itemindex")) return TProp::ItemIndex;
  if (n == QLatin1String("text")) return TProp::Text;
  return TProp::None;
}

// Must name the same classes as the caption branches of GetProperty and SetProperty, because the
// text property falls back to the caption for the objects accepted here.
bool HasCaption(const QObject* o) {
  return qobject_cast<const QMenu*>(o) || IsForm(o) || qobject_cast<const QLabel*>(o) ||
         qobject_cast<const QAbstractButton*>(o) || qobject_cast<const QGroupBox*>(o) || qobject_cast<const QAction*>(o);
}

QString HintOf(const QObject* o) {
  // QAction offers its text as the tool tip when none was set, so a tool tip equal to the text
  // counts as no hint.
  if (auto* a = qobject_cast<const QAction*>(o)) return a->toolTip() == a->text() ? QString() : a->toolTip();
  auto* w = qobject_cast<const QWidget*>(o);
  if (!w) return {};
  // While hints are off the widget's real tool tip is empty, and the text has to come from the
  // kept copy.
  return w->property(ShowHintOff).toBool() ? w->property(HintKept).toString() : w->toolTip();
}

}  // namespace

// An empty text still counts as having the property; only a missing value means the object lacks
// it.
bool HasProperty(const QObject* o, const QString& name) { return GetProperty(o, name).has_value(); }

std::optional<QString> GetProperty(const QObject* o, const QString& name) {
  switch (PropOf(name)) {
    case TProp::Caption:
      if (auto* m = qobject_cast<const QMenu*>(o)) return m->title();
      if (IsForm(o)) return static_cast<const QWidget*>(o)->windowTitle();
      if (auto* l = qobject_cast<const QLabel*>(o)) return l->text();
      if (auto* b = qobject_cast<const QAbstractButton*>(o)) return b->text();
      if (auto* g = qobject_cast<const QGroupBox*>(o)) return g->title();
      if (auto* a = qobject_cast<const QAction*>(o)) return a->text();
      return std::nullopt;
    case TProp::Hint:
      // Actions and widgets have a hint even when it is empty.
      if (qobject_cast<const QAction*>(o) || o->isWidgetType()) return HintOf(o);
      return std::nullopt;
    case TProp::ShowHint:
      if (!o->isWidgetType()) return std::nullopt;
      return o->property(ShowHintOff).toBool() ? QStringLiteral("False") : QStringLiteral("True");
    case TProp::ItemIndex:
      if (auto* c = qobject_cast<const QComboBox*>(o)) return QString::number(c->currentIndex());
      if (auto* l = qobject_cast<const QListWidget*>(o)) return QString::number(l->currentRow());
      return std::nullopt;
    case TProp::Text:
      if (auto* e = qobject_cast<const QLineEdit*>(o)) return e->text();
      if (auto* p = qobject_cast<const QPlainTextEdit*>(o)) return p->toPlainText();
      // Labels, buttons and other captioned objects answer to text with their caption; edits are
      // handled before that with their content.
      if (HasCaption(o)) return GetProperty(o, QStringLiteral("caption"));
      return std::nullopt;
    case TProp::None: return std::nullopt;
  }
  return std::nullopt;
}

bool SetProperty(QObject* o, const QString& name, const QString& value) {
  switch (PropOf(name)) {
    case TProp::Caption:
      if (auto* m = qobject_cast<QMenu*>(o)) m->setTitle(value);
      else if (IsForm(o)) static_cast<QWidget*>(o)->setWindowTitle(value);
      else if (auto* l = qobject_cast<QLabel*>(o)) l->setText(value);
      else if (auto* b = qobject_cast<QAbstractButton*>(o)) b->setText(value);
      else if (auto* g = qobject_cast<QGroupBox*>(o)) g->setTitle(value);
      else if (auto* a = qobject_cast<QAction*>(o)) a->setText(value);
      else return false;
      return true;
    case TProp::Hint:
      if (auto* a = qobject_cast<QAction*>(o)) {
        a->setToolTip(value);
        return true;
      }
      if (auto* w = qobject_cast<QWidget*>(o)) {
        // Setting the tool tip now would make Qt show it although hints are off, so the text waits
        // until ShowHint is turned on.
        if (w->property(ShowHintOff).toBool()) w->setProperty(HintKept, value);
        else w->setToolTip(value);
        return true;
      }
      return false;
    case TProp::ShowHint: {
      auto* w = qobject_cast<QWidget*>(o);
      const QString v = value.trimmed().toLower();
      // True and any non-zero number switch on, false and 0 switch off, and other words are
      // refused: "-1" is on, while "yes" reads as 0, is not "false" or "0", and returns false.
      const bool on = v == QLatin1String("true") || (v.toInt() != 0);
      if (!w || (!on && v != QLatin1String("false") && v != QLatin1String("0"))) return false;
      // Has to be read before the flag changes, because HintOf chooses its source by that flag.
      // With the tip "Save", False stores "Save" aside and empties the tool tip; a later True
      // reads it back from there. A repeated False keeps the stored text.
      const QString hint = HintOf(w);
      w->setProperty(ShowHintOff, !on);
      // An invalid QVariant removes the dynamic property, so no stale copy stays behind once hints
      // are on.
      w->setProperty(HintKept, on ? QVariant() : QVariant(hint));
      w->setToolTip(on ? hint : QString());
      return true;
    }
    case TProp::ItemIndex: {
      bool ok = false;
      // Text that is not a whole number is refused. The range is left to the widget, and its
      // signals are not blocked here, so connected slots may run.
      const int i = value.trimmed().toInt(&ok);
      if (!ok) return false;
      if (auto* c = qobject_cast<QComboBox*>(o)) c->setCurrentIndex(i);
      else if (auto* l = qobject_cast<QListWidget*>(o)) l->setCurrentRow(i);
      else return false;
      return true;
    }
    case TProp::Text:
      if (auto* e = qobject_cast<QLineEdit*>(o)) e->setText(value);
      else if (auto* p = qobject_cast<QPlainTextEdit*>(o)) p->setPlainText(value);
      else if (HasCaption(o)) return SetProperty(o, QStringLiteral("caption"), value);
      else return false;
      return true;
    case TProp::None: return false;
  }
  return false;
}

// ---- lines ---------------------------------------------------------------------------

bool IsListView(const QObject* o) { return qobject_cast<const QTreeWidget*>(o) || qobject_cast<const QTableWidget*>(o); }

// List views are missing here on purpose of the callers' split: ApplyNode and ExportItems ask
// IsListView for them, while GetItems and SetItems serve both kinds.
bool HasItems(const QObject* o) {
  return qobject_cast<const QComboBox*>(o) || qobject_cast<const QListWidget*>(o) ||
         qobject_cast<const QPlainTextEdit*>(o) || qobject_cast<const QTextEdit*>(o);
}

QStringList GetItems(const QObject* o) {
  // Objects of other classes give an empty list. A memo without text gives one empty line, because
  // splitting an empty string yields one part.
  QStringList out;
  if (auto* c = qobject_cast<const QComboBox*>(o))
    for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
  else if (auto* l = qobject_cast<const QListWidget*>(o))
    for (int i = 0; i < l->count(); ++i) out << l->item(i)->text();
  else if (auto* p = qobject_cast<const QPlainTextEdit*>(o))
    out = p->toPlainText().split(QLatin1Char('\n'));
  else if (auto* t = qobject_cast<const QTextEdit*>(o))
    out = t->toPlainText().split(QLatin1Char('\n'));
  else if (auto* tw = qobject_cast<const QTreeWidget*>(o)) {
    for (int i = 0; i < tw->columnCount(); ++i) out << tw->headerItem()->text(i);
  } else if (auto* tb = qobject_cast<const QTableWidget*>(o)) {
    // A column without a header item gives an empty caption, which keeps the later captions at
    // their column numbers.
    for (int i = 0; i < tb->columnCount(); ++i) out << (tb->horizontalHeaderItem(i) ? tb->horizontalHeaderItem(i)->text() : QString());
  }
  return out;
}

void SetItems(QObject* o, const QStringList& lines) {
  if (auto* c = qobject_cast<QComboBox*>(o)) {
    // Rewriting rows and moving the index would otherwise tell connected slots that the user had
    // chosen something.
    const QSignalBlocker block(c);
    const int index = c->currentIndex();
    // Existing rows get a new text in place, which keeps their user data; missing rows are added
    // and surplus ones removed from the end.
    for (int i = 0; i < lines.size(); ++i)
      if (i < c->count()) c->setItemText(i, lines[i]);
      else c->addItem(lines[i]);
    while (c->count() > lines.size()) c->removeItem(c->count() - 1);
    // Adding to an empty box can select its first row, so the old index is put back even if it was
    // -1. With index 2 and two new lines, nothing stays selected.
    c->setCurrentIndex(index < c->count() ? index : -1);
  } else if (auto* l = qobject_cast<QListWidget*>(o)) {
    const int row = l->currentRow();
    // Works as for the combo box. takeItem hands the removed item over to the caller, hence the
    // delete.
    for (int i = 0; i < lines.size(); ++i)
      if (i < l->count()) l->item(i)->setText(lines[i]);
      else l->addItem(lines[i]);
    while (l->count() > lines.size()) delete l->takeItem(l->count() - 1);
    l->setCurrentRow(row < l->count() ? row : -1);
  } else if (auto* p = qobject_cast<QPlainTextEdit*>(o)) {
    p->setPlainText(lines.join(QLatin1Char('\n')));
  } else if (auto* t = qobject_cast<QTextEdit*>(o)) {
    t->setPlainText(lines.join(QLatin1Char('\n')));
  } else if (auto* tw = qobject_cast<QTreeWidget*>(o)) {
    // Column counts are not changed: surplus captions are ignored, and columns without a new
    // caption keep the old one.
    for (int i = 0; i < tw->columnCount() && i < lines.size(); ++i) tw->headerItem()->setText(i, lines[i]);
  } else if (auto* tb = qobject_cast<QTableWidget*>(o)) {
    // The table takes ownership of each new header item and deletes the one it replaces.
    for (int i = 0; i < tb->columnCount() && i < lines.size(); ++i)
      tb->setHorizontalHeaderItem(i, new QTableWidgetItem(lines[i]));
  }
}

}  // namespace tarvo::ui::lng
