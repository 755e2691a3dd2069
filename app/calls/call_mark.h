#pragma once
// The mark of a chat with a running group call.

#include <QWidget>

namespace lk {

class AppState;

// A green 22-point badge while the group-call controller holds a running
// call for the chat; otherwise nothing, taking no room.
class CallMark : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSize = 22;
  static constexpr QRgb kGreen = 0xFF34C759;

  CallMark(AppState& app, qint64 chatId, QWidget* parent = nullptr);
  qint64 chatId() const { return _chatId; }
  bool showing() const { return _showing; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void _follow();
  AppState& _app;
  qint64 _chatId;
  bool _showing = false;
};

}  // namespace lk
