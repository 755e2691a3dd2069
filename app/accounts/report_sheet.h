#pragma once
// The sheet of a report about a user to the server administrator: a reason,
// optional details and whether to block the user in the same step. Shown
// by join::reportUser.

#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/models.h"

class QLabel;
class QPlainTextEdit;
class QScrollArea;

namespace lk {

class AppState;

namespace report_sheet {

inline constexpr int kTitleSize = 18;
inline constexpr int kNoteSize = 13;
inline constexpr int kIconSize = 21;
inline constexpr int kLabelSize = 16;
inline constexpr int kDetailsMax = 500;
inline constexpr int kDetailsLines = 3;
inline constexpr double kDetailsFill = 0.06;
inline constexpr int kButtonHeight = 50;
inline constexpr int kButtonTextSize = 16;
inline constexpr int kPad = 20;

struct Reason {
  const char* wire;
  const char* label;
  const char* icon;
};
inline constexpr Reason kReasons[] = {
    {"spam", "Spam or advertising", "megaphone"},
    {"abuse", "Insults or threats", "face_sad"},
    {"fake", "Pretends to be somebody else", "masks"},
    {"illegal", "Illegal content", "gavel"},
    {"other", "Something else", "dots"},
};

// The text cut to at most max user-perceived characters, never inside one.
QString cutToGraphemes(const QString& text, int max);

}  // namespace report_sheet

class ReportSheet : public QWidget {
  Q_OBJECT
 public:
  ReportSheet(AppState& app, User user, QWidget* parent = nullptr);

  const std::optional<QString>& reason() const { return _reason; }
  bool alsoBlock() const { return _alsoBlock; }
  bool busy() const { return _busy; }
  QPlainTextEdit* details() const { return _details; }
  QWidget* sendButton() const { return _sendButton; }
  QWidget* blockSwitch() const { return _switch; }
  QWidget* reasonRow(int index) const { return _rows.value(index); }
  QLabel* titleLabel() const { return _title; }

  void _choose(const QString& wire);
  void _setAlsoBlock(bool on);
  // Sends the report (and the block) and closes the sheet with true.
  QCoro::Task<> _send();

  QSize sizeHint() const override;

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void sync();
  void restyle();

  AppState& _app;
  User _user;
  // State, in the order the sheet declares it.
  QPlainTextEdit* _details = nullptr;
  std::optional<QString> _reason;
  bool _alsoBlock = true;
  bool _busy = false;
  // The report went through on an earlier try: sending again sends only the block.
  bool _reported = false;

  QLabel* _title = nullptr;
  QLabel* _note = nullptr;
  QScrollArea* _scroll = nullptr;
  QWidget* _body = nullptr;
  QList<QWidget*> _rows;
  QWidget* _switch = nullptr;
  QWidget* _sendButton = nullptr;
};

}  // namespace lk
