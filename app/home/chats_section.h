#pragma once
// The chats tab of the sidebar: its header, the search field, the folder tabs
// and the chat list. It reads everything from AppState and owns only view state.

#include <QWidget>

#include <functional>

#include "core/models.h"

class QLineEdit;
class QVBoxLayout;

namespace lk {

class AppState;

class ChatsSection : public QWidget {
  Q_OBJECT
 public:
  // The home screen's open-chat step.
  using OpenChat = std::function<void(const Chat&)>;

  ChatsSection(AppState& app, bool wide, OpenChat onOpen, QWidget* parent = nullptr);

  // The home screen's layout flag changed.
  void setWide(bool wide);
  bool wide() const { return _wide; }
  // Puts the cursor into the search field.
  void focusSearch();
  QLineEdit* searchField() const { return _search; }

 private:
  void _rebuild();

  AppState& _app;
  bool _wide;
  OpenChat _onOpen;
  QLineEdit* _search;
  QVBoxLayout* _rows;
};

}  // namespace lk
