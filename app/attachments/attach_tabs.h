#pragma once
// What the attachment panel hands to the contents of its tabs, and the tab
// contents built outside the panel.

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace lk {

class AppState;

struct AttachPanelContext {
  AppState& app;
  qint64 chatId;
  std::optional<qint64> replyTo;
  bool viaRadio;
  // Sends a special message through the panel's send step; true on success (the panel then closes).
  std::function<QCoro::Task<bool>(QString kind, QString text, QString meta)> send;
  std::function<void()> close;
};

namespace attach_tabs {

QWidget* locationTab(AttachPanelContext& ctx, QWidget* parent);
QWidget* contactTab(AttachPanelContext& ctx, QWidget* parent);

}  // namespace attach_tabs

}  // namespace lk
