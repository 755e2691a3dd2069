/*
 * Makes text fields that report each change to the caller, and the list of rows built from them.
 * rows() works directly on the caller's QStringList: typing replaces an entry in place, while
 * adding or removing one changes the list and then asks through reshaped for new rows. Each row
 * carries a fixed index, so a set of rows fits the list only until its length changes.
 */
#include "attachments/attach_fields.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTimer>

#include "attachments/attach_ui.h"
#include "base/i18n.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk::attach_fields {

namespace {

constexpr int kFieldHeight = 48;
constexpr int kLine = 22;
constexpr int kMaxLines = 3;

// The transparent Base lets the background behind the field show through its text area.
void styleField(QWidget* field) {
  const QColor ink = QColor::fromRgba(ChatTheme::of(field).scheme.onSurface);
  QColor hint = ChatTheme::chat(field).subtle;
  QPalette pal = field->palette();
  pal.setColor(QPalette::Text, ink);
  pal.setColor(QPalette::PlaceholderText, hint);
  pal.setColor(QPalette::Base, Qt::transparent);
  field->setPalette(pal);
  QFont f = field->font();
  f.setPixelSize(16);
  field->setFont(f);
}

class RemoveButton : public QPushButton {
 public:
  explicit RemoveButton(QWidget* parent) : QPushButton(parent) {
    setFixedSize(32, 32);
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setObjectName(QStringLiteral("removeField"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    attach_ui::glyph(p, QRectF(rect()), QStringLiteral("minus"), 20, widgets::dangerColor(this));
  }
};

}  // namespace

// onText must be callable, as it is invoked without a check. The starting text is set before the
// connection and so is not reported; afterwards changes made by code are reported as well as typed
// ones.
QWidget* lineField(const QString& hint, const QString& text, int maxLength,
                   std::function<void(QString)> onText, QWidget* parent) {
  auto* field = new QLineEdit(text, parent);
  field->setPlaceholderText(hint);
  field->setMaxLength(maxLength);
  field->setFrame(false);
  field->setFixedHeight(kFieldHeight);
  field->setTextMargins(12, 0, 8, 0);
  field->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
  styleField(field);
  QObject::connect(field, &QLineEdit::textChanged, field,
                   [fn = std::move(onText)](const QString& t) { fn(t); });
  return field;
}

QWidget* growField(const QString& hint, const QString& text, int maxLength,
                   std::function<void(QString)> onText, QWidget* parent) {
  auto* field = new QPlainTextEdit(text, parent);
  field->setObjectName(QStringLiteral("questionField"));
  field->setPlaceholderText(hint);
  field->setFrameShape(QFrame::NoFrame);
  field->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  field->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  field->setStyleSheet(
      QStringLiteral("QPlainTextEdit { background: transparent; border: none; padding: 6px 8px; }"));
  styleField(field);
  // The document of a QPlainTextEdit gives its height in lines, not pixels. One line makes the
  // field 48 high, two 70 and three 92; further lines scroll inside it.
  auto fit = [field] {
    const int lines = std::clamp(int(field->document()->size().height()), 1, kMaxLines);
    field->setFixedHeight(lines * kLine + 26);
  };
  fit();
  QObject::connect(field, &QPlainTextEdit::textChanged, field,
                   [field, maxLength, fn = std::move(onText), fit] {
                     QString t = field->toPlainText();
                     // Text past the limit is cut with signals blocked, or setPlainText() would
                     // run this handler inside itself. The callback and the height fit then run
                     // once, with the cut text.
                     if (t.size() > maxLength) {
                       t.truncate(maxLength);
                       const QSignalBlocker block(field);
                       field->setPlainText(t);
                       field->moveCursor(QTextCursor::End);
                     }
                     fn(t);
                     fit();
                   });
  return field;
}

// The string list must outlive the rows, whose handlers write through the pointer. Pointer and
// callbacks are copied out of list, which may be gone by the time a handler runs.
QList<QWidget*> rows(const FieldList& list, QWidget* parent) {
  QList<QWidget*> out;
  QList<QLineEdit*> fields;
  for (int i = 0; i < list.values->size(); ++i) {
    auto* row = new QWidget(parent);
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(4, 0, 8, 0);
    QStringList* values = list.values;
    auto changed = list.changed;
    auto* field = static_cast<QLineEdit*>(lineField(
        list.hint + QLatin1Char(' ') + QString::number(i + 1), values->at(i), list.maxLength,
        [values, i, changed](QString t) {
          // Old rows live on until the rebuild. When one of three values has been removed, the row
          // with index 2 has no entry left to write to.
          if (i < values->size()) (*values)[i] = t;
          if (changed) changed();
        },
        row));
    field->setObjectName(QStringLiteral("field%1").arg(i));
    fields << field;
    l->addWidget(field, 1);
    // At the minimum no row can be removed: with min 1, a single value gets no button.
    if (values->size() > list.min) {
      auto* remove = new RemoveButton(row);
      auto reshaped = list.reshaped;
      QObject::connect(remove, &QPushButton::clicked, remove, [values, i, reshaped, parent] {
        if (i < values->size()) values->removeAt(i);
        // The row goes away with the rebuild: leave its own handler first.
        QTimer::singleShot(0, parent, [reshaped] {
          if (reshaped) reshaped();
        });
      });
      l->addWidget(remove);
    }
    out << row;
  }
  // Return moves to the next field, and the last field has none to go to. With next as the
  // receiver, the connection ends when either field goes.
  for (int i = 0; i + 1 < fields.size(); ++i) {
    QLineEdit* next = fields[i + 1];
    QObject::connect(fields[i], &QLineEdit::returnPressed, next, [next] { next->setFocus(); });
  }
  // With max 10, nine values still get the add row and ten do not. It puts off reshaped as the
  // remove button does, since the rebuild may delete the very row that was tapped.
  if (list.values->size() < list.max) {
    QStringList* values = list.values;
    auto reshaped = list.reshaped;
    auto* add = attach_ui::actionRow(
        QStringLiteral("plus"), list.addText,
        [values, reshaped, parent] {
          values->append(QString());
          QTimer::singleShot(0, parent, [reshaped] {
            if (reshaped) reshaped();
          });
        },
        parent);
    add->setObjectName(QStringLiteral("addField"));
    out << add;
  }
  return out;
}

}  // namespace lk::attach_fields
