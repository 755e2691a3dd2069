#pragma once
// Secret chats: keys agreed between two devices alone. AppState makes one on
// first use; the sealing work fills it in.

#include <QObject>

namespace lk {

class AppState;

class SecretChats : public QObject {
  Q_OBJECT
 public:
  explicit SecretChats(AppState& app, QObject* parent = nullptr) : QObject(parent), _app(app) {}

  // This device holds the key of that secret chat.
  bool has(qint64 chatId) const {
    Q_UNUSED(chatId);
    return false;
  }

 private:
  [[maybe_unused]] AppState& _app;
};

}  // namespace lk
