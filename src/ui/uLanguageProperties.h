#pragma once
// How language files see Qt's objects: which objects are controls and which hold
// other controls, the names of the published properties (caption, hint, ShowHint,
// ItemIndex, text) and their setters, and the lines of list-like widgets.
// Thread rules: the GUI thread only.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarvo::ui::lng {

// A widget that is not a window of its own (popup menus are components, not controls).
bool IsControl(const QObject* o);
// A control that holds other controls (panels, group boxes, windows); composite
// widgets such as combo boxes or number edits are leaves.
bool IsContainer(const QObject* o);
// Direct child controls with a name, looking through unnamed containers, in order.
QList<QObject*> ChildControls(QObject* container);
QObject* FindChildControl(QObject* container, const QString& name);
// The named objects of a window that are no controls (actions, menus, timers).
QList<QObject*> OwnedComponents(QObject* form);
QObject* FindOwnedComponent(QObject* form, const QString& name);

// Properties by published name (compared without regard to case).
bool HasProperty(const QObject* o, const QString& name);
// The text of a property; nothing when the object has no such property.
std::optional<QString> GetProperty(const QObject* o, const QString& name);
// Sets it; false when the object has no such property or the value does not fit.
bool SetProperty(QObject* o, const QString& name, const QString& value);
// Properties whose values are texts (debug modes decorate only those).
bool IsTextProperty(const QString& name);

// Lines of a combo box, list box or memo; column captions of a list view.
bool HasItems(const QObject* o);
QStringList GetItems(const QObject* o);
// Replaces the lines and keeps the selection index (existing rows keep their data).
void SetItems(QObject* o, const QStringList& lines);
bool IsListView(const QObject* o);

}  // namespace tarvo::ui::lng
