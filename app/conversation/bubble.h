#pragma once
// One message of the open chat: its bubble, with what the message list hands it.

#include <QPoint>
#include <QWidget>

#include <functional>

#include "core/models.h"

namespace lk {

class AppState;
class VirtualList;

struct BubbleArgs {
  Chat chat;
  Message message;
  // The widest the bubble may be; the list passes 560.
  double maxWidth = 560;
  // The message opens / closes a run of one sender's consecutive messages.
  bool groupStart = true;
  bool groupEnd = true;
  // Bound by the list: the message menu at a global position, retry, another chat, the picture, a jump.
  std::function<void(QPoint)> onMenu;
  std::function<void()> onRetry;
  // Drives only the repainting of the screen-wide gradient.
  VirtualList* scroll = nullptr;
  std::function<void(const Chat&)> onOpenChat;
  std::function<void()> onPhoto;  // empty: the picture has no tap action
  std::function<void(qint64)> onGoTo;
};

class Bubble : public QWidget {
  Q_OBJECT
 public:
  Bubble(AppState& app, BubbleArgs args, QWidget* parent = nullptr);
  // The list hands a changed message or flags to the bubble it keeps.
  void setArgs(BubbleArgs args);
  const BubbleArgs& args() const { return _args; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  AppState& _app;
  BubbleArgs _args;
};

}  // namespace lk
