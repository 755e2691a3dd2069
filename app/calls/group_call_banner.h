#pragma once
// The banner under an open group chat's header while a call runs there, and
// the sheet that starts or joins the chat's call.

#include <QWidget>

#include <qcoro/qcorotask.h>

class QLabel;
class QPushButton;

namespace lk {

class AppState;
struct GroupCallInfo;

class GroupCallBanner : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 52;
  static constexpr QRgb kGreen = 0xFF34C759;

  GroupCallBanner(AppState& app, qint64 chatId, QWidget* parent = nullptr);
  // Whether a group call is known for the chat.
  static bool shows(AppState& app, qint64 chatId);
  // "3 participants · Ann, Bob, "
  static QString peopleLine(const GroupCallInfo& call);

  QString firstLine() const;
  QString secondLine() const { return _second; }
  QPushButton* button() const { return _button; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _refresh();
  void _colour();
  AppState& _app;
  qint64 _chatId;
  QLabel* _title;
  QLabel* _people;
  QPushButton* _button;
  QString _second;
};

namespace group_call_page {

// Joins the chat's known call at once with its video flag, or asks in a
// sheet for a voice or video call; a dismissed sheet starts nothing.
QCoro::Task<> startGroupCallSheet(QWidget* context, AppState& app, qint64 chatId);

}  // namespace group_call_page

}  // namespace lk
