/*
 * Builds the chat's profile page, a title over Search and Back buttons, and closes it by popping
 * it off the enclosing Navigator: the search action pops with the result "search", Back pops with
 * none.
 */
#include "conversation/chat_stand_ins.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/i18n.h"
#include "core/state.h"
#include "kit/navigator.h"

namespace lk {

ChatInfoScreen::ChatInfoScreen(AppState& app, qint64 chatId, QWidget* parent)
    : QWidget(parent), _chatId(chatId) {
  setObjectName(QStringLiteral("chatInfoScreen"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  // An unknown chat id gives a null chat, and the title is then left blank.
  const Chat* chat = app.chatById(chatId);
  auto* title = new QLabel(chat ? chat->title : QString(), this);
  title->setObjectName(QStringLiteral("infoTitle"));
  // Plain text keeps markup in a chat's title from being rendered as rich text.
  title->setTextFormat(Qt::PlainText);
  column->addWidget(title);
  auto* search = new QPushButton(i18n::tr(QStringLiteral("Search")), this);
  search->setObjectName(QStringLiteral("infoSearch"));
  connect(search, &QPushButton::clicked, this, &ChatInfoScreen::search);
  column->addWidget(search);
  auto* back = new QPushButton(i18n::tr(QStringLiteral("Back")), this);
  back->setObjectName(QStringLiteral("infoBack"));
  connect(back, &QPushButton::clicked, this, [this] {
    if (Navigator* nav = Navigator::of(this)) nav->pop();
  });
  column->addWidget(back);
  column->addStretch(1);
}

void ChatInfoScreen::search() {
  if (Navigator* nav = Navigator::of(this)) nav->pop(QStringLiteral("search"));
}

}  // namespace lk
