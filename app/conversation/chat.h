#pragma once
// The conversation view of one chat.

#include <QWidget>

namespace lk {

class AppState;
class ChatWallpaper;

// One chat: embedded in the home screen's right pane, or the body of a pushed page.
class ChatView : public QWidget {
  Q_OBJECT
 public:
  ChatView(AppState& app, qint64 chatId, bool embedded, QWidget* parent = nullptr);
  qint64 chatId() const { return _chatId; }
  bool embedded() const { return _embedded; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _refresh();
  AppState& _app;
  qint64 _chatId;
  bool _embedded;
  ChatWallpaper* _wall;
  QWidget* _bar;
};

}  // namespace lk
