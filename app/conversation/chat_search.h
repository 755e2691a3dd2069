#pragma once
// The in-chat search: a sheet over the conversation screen that finds the
// chat's messages by a word through the server's search call.

#include <QLineEdit>
#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/models.h"

namespace lk {

class AppState;

// The sheets' one-line search field: a magnifier in front, a filled box.
class SheetSearchField : public QLineEdit {
  Q_OBJECT
 public:
  static constexpr int kIcon = 20;
  SheetSearchField(const QString& hint, QColor fill, bool dense, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor _fill;
  bool _dense;
};

// The sheet's content.
class ChatSearch : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kHeightShare = 0.72;

  ChatSearch(AppState& app, Chat chat, QWidget* parent = nullptr);

  // Runs one search; the field's submit calls it.
  QCoro::Task<> run(QString query);

  const std::optional<QList<Message>>& results() const { return _results; }
  bool busy() const { return _busy; }
  SheetSearchField* field() const { return _field; }
  // What the body shows: "busy", "hint", "list" or "empty".
  QString showing() const { return _showing; }
  QSize sizeHint() const override;
  // As tall as the window: the sheet keeps it to its share.
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int) const override { return sizeHint().height(); }

 private:
  void _sync();

  AppState& _app;
  Chat _chat;
  std::optional<QList<Message>> _results;
  bool _busy = false;
  SheetSearchField* _field = nullptr;
  QWidget* _body = nullptr;
  QString _showing;
};

namespace chat_search {

// Opens the sheet over the screen; completes when it closes.
QCoro::Task<> searchInChat(QWidget* context, AppState& app, Chat chat);

}  // namespace chat_search

}  // namespace lk
