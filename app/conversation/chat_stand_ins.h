#pragma once
// A stand-in for the view of another subsystem that the conversation screen
// opens: the chat's profile page.

#include <QWidget>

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

}  // namespace lk
