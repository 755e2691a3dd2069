#pragma once
// A "contact" message in its bubble: the person's picture, name and address,
// and "Message", which opens a private chat with them. Also the people the
// Contact tab offers for a query.

#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/models.h"

class QPushButton;

namespace lk {

class AppState;

namespace contact_card {

struct Shared {
  QString address;
  QString name;
};

// Address before the first "|"; the name is the rest unless it is blank, then the address.
Shared parse(const QString& meta);
// Directory users whose lower-cased name or login holds the lower-cased query (all for an empty one),
// sorted by lower-cased display name.
QList<User> offered(const QList<User>& directory, const QString& query);

}  // namespace contact_card

class ContactCard : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kAvatar = 44;
  static constexpr int kWidth = 240;

  using OnOpenChat = std::function<void(const Chat&)>;
  ContactCard(AppState& app, Message message, QColor ink, QColor metaInk, bool mine, OnOpenChat onOpenChat,
              QWidget* timeRow, QWidget* parent = nullptr);

  const contact_card::Shared& shared() const { return _shared; }
  // "Message", or null on a card of the signed-in user.
  QPushButton* messageButton() const { return _message; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QCoro::Task<> _open();
  void _styleMessage();

  AppState& _app;
  contact_card::Shared _shared;
  bool _mine = false;
  std::optional<User> _found;
  OnOpenChat _onOpenChat;
  QPushButton* _message = nullptr;
};

}  // namespace lk
