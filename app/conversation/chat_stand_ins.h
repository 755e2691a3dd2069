#pragma once
// Stand-ins for the views of other subsystems that the conversation screen
// opens: the chat's profile page and the group-call start sheet.

#include <QWidget>

#include <qcoro/qcorotask.h>

namespace lk {

class AppState;

// The chat's profile page, pushed as a page; it closes with "search" when
// its search action is used, else with nothing.
class ChatInfoScreen : public QWidget {
  Q_OBJECT
 public:
  ChatInfoScreen(AppState& app, qint64 chatId, QWidget* parent = nullptr);
  qint64 chatId() const { return _chatId; }
  // Closes the page with "search".
  void search();

 private:
  qint64 _chatId;
};

namespace group_call_page {

// Joins the chat's call or offers to start one; completes at once until the
// group-call screens come.
QCoro::Task<> startGroupCallSheet(QWidget* context, AppState& app, qint64 chatId);

}  // namespace group_call_page

}  // namespace lk
