#pragma once
// The contacts and calls tabs of the sidebar.

#include <QWidget>

#include <functional>

#include "core/models.h"

class QVBoxLayout;

namespace lk {

class AppState;
class SearchField;

// The people of the directory; a tap opens a private chat through onOpen.
class ContactsSection : public QWidget {
  Q_OBJECT
 public:
  using OpenChat = std::function<void(const Chat&)>;
  ContactsSection(AppState& app, OpenChat onOpen, QWidget* parent = nullptr);
  SearchField* search() const { return _search; }

 private:
  void _rebuild();
  AppState& _app;
  OpenChat _onOpen;
  SearchField* _search;
  QVBoxLayout* _rows;
  QString _query;
};

// The call history.
class CallsSection : public QWidget {
  Q_OBJECT
 public:
  explicit CallsSection(AppState& app, QWidget* parent = nullptr);
};

}  // namespace lk
