#pragma once
// What a tab of the attachment panel is given, and the Location and Contact
// tabs, which the panel shows through these two makers.

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace lk {

class AppState;
struct LocationTabState;

struct AttachPanelContext {
  AppState& app;
  qint64 chatId = 0;
  bool viaRadio = false;
  // Hands out the reply once; later calls answer nothing.
  std::function<std::optional<qint64>()> takeReply;
  // Sends a special message through the panel's send step, which closes the
  // panel on success and shows the error otherwise; true when it went.
  std::function<QCoro::Task<bool>(QString kind, QString text, QString meta)> send;
  std::function<void()> close;
  // The Location tab's state, kept while the panel is open (made by the tab).
  std::shared_ptr<LocationTabState> location;
};

namespace attach_tabs {

QWidget* locationTab(AttachPanelContext& context, QWidget* parent);
QWidget* contactTab(AttachPanelContext& context, QWidget* parent);

}  // namespace attach_tabs

}  // namespace lk
