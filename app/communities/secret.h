#pragma once
// Secret chats: keys agreed between two devices alone. AppState makes one on
// first use; the sealing work fills it in.

#include <QList>
#include <QObject>

#include <qcoro/qcorotask.h>

#include "core/models.h"

namespace lk {

class AppState;

class SecretChats : public QObject {
  Q_OBJECT
 public:
  explicit SecretChats(AppState& app, QObject* parent = nullptr) : QObject(parent), _app(app) {}

  // Reads this device's secret-chat keys of the current account, unless they are read.
  QCoro::Task<> load() { co_return; }
  // One agreement pass over the secret chats of the list; true when a chat got its key.
  QCoro::Task<bool> sync(QList<Chat> chats) {
    Q_UNUSED(chats);
    co_return false;
  }

  // This device holds the key of that secret chat.
  bool has(qint64 chatId) const {
    Q_UNUSED(chatId);
    return false;
  }

 private:
  [[maybe_unused]] AppState& _app;
};

}  // namespace lk
