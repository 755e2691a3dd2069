#pragma once
// Small modal dialogs: a card in the middle of the window with a title, a
// text and a row of actions.

#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "kit/overlay.h"

class QPushButton;

namespace lk {

struct DialogAction {
  QString label;
  bool danger = false;
  // Drawn as a filled button: white on the danger colour, else on the primary colour.
  bool filled = false;
};

struct DialogOptions {
  // A tap outside or Escape closes the dialog without an answer.
  bool dismissible = true;
  // An action closes the dialog with its index; otherwise it only emits action().
  bool actionsClose = true;
  // Shown under the text; the dialog takes it.
  QWidget* content = nullptr;
};

class Dialog : public ModalLayer {
  Q_OBJECT
 public:
  static constexpr int kMinWidth = 280;
  static constexpr int kMaxWidth = 400;
  static constexpr int kInset = 40;
  static constexpr int kPad = 24;

  // Answers the index of the chosen action.
  Dialog(QWidget* context, QString title, QString text, QList<DialogAction> actions,
         DialogOptions options = {});
  const QList<QPushButton*>& buttons() const { return _buttons; }
  // Places the card again for its content's new size.
  void relayout() { place(); }

 Q_SIGNALS:
  void action(int index);

 protected:
  void place() override;

 private:
  QList<QPushButton*> _buttons;
};

namespace dialogs {

// The index of the chosen action, or nothing when dismissed.
QCoro::Task<std::optional<int>> show(QWidget* context, QString title, QString text,
                                     QList<DialogAction> actions, DialogOptions options = {});
// True only when the user chose the action; a dismissal or "Cancel" is false.
QCoro::Task<bool> confirm(QWidget* context, QString title, QString text, QString action, bool danger = false);
// A notice with one "OK".
QCoro::Task<> alert(QWidget* context, QString title, QString text);

// The width that content under a dialog's text gets in context's window.
int contentWidth(const QWidget* context);

struct TextFieldOptions {
  QString label;        // shown above the field
  QString initial;      // the field's text at the start
  QString hint;         // shown in the empty field
  int maxLength = 0;    // in characters; 0: no limit
  bool hidden = false;  // drawn as "•" (passcodes)
  QString action;       // the confirming button; "Save" when empty
};
// A dialog with one text field, focused: Enter or the action answer its text,
// "Cancel" or a dismissal nothing.
QCoro::Task<std::optional<QString>> askText(QWidget* context, QString title, TextFieldOptions options = {});

}  // namespace dialogs

}  // namespace lk
