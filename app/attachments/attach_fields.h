#pragma once
// The text rows of the Poll and Checklist tabs: a list of one-line fields
// with hints by position, remove buttons and an add row.

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

namespace lk::attach_fields {

struct FieldList {
  QStringList* values;
  QString hint;  // "Answer" or "Task", followed by the position
  int maxLength = 100;
  int min = 1;
  int max = 10;
  QString addText;
  std::function<void()> changed;   // a text changed
  std::function<void()> reshaped;  // a field came or went
};

// A line field with a hint and a length limit, written back through onText.
QWidget* lineField(const QString& hint, const QString& text, int maxLength,
                   std::function<void(QString)> onText, QWidget* parent);
// The question field: 1 to 3 lines.
QWidget* growField(const QString& hint, const QString& text, int maxLength,
                   std::function<void(QString)> onText, QWidget* parent);
// The rows of a field list, the add row last while there is room.
QList<QWidget*> rows(const FieldList& list, QWidget* parent);

}  // namespace lk::attach_fields
