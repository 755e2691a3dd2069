#pragma once
// The mark of a chat with a running group call.

#include <QWidget>

#include <functional>

namespace lk {

class AppState;

// A green 22-point badge with a sound wave while the group-call controller
// holds a call for the chat; otherwise nothing, taking no room.
class CallMark : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSize = 22;
  static constexpr QRgb kGreen = 0xFF34C759;

  CallMark(AppState& app, qint64 chatId, QWidget* parent = nullptr);
  qint64 chatId() const { return _chatId; }
  bool showing() const { return _showing; }
  // Keeps the mark at the lower right of the parent's rectangle that anchor
  // answers, out by `out` points, whenever the parent lays out.
  void follow(std::function<QRect()> anchor, int out);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void _follow();
  void _place();
  AppState& _app;
  qint64 _chatId;
  bool _showing = false;
  std::function<QRect()> _anchor;
  int _out = 0;
};

}  // namespace lk
