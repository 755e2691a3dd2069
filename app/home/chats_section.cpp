#include "home/chats_section.h"

#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/i18n.h"
#include "core/state.h"

namespace lk {

ChatsSection::ChatsSection(AppState& app, bool wide, OpenChat onOpen, QWidget* parent)
    : QWidget(parent), _app(app), _wide(wide), _onOpen(std::move(onOpen)) {
  setObjectName(QStringLiteral("chatsSection"));
  auto* layout = new QVBoxLayout(this);
  _search = new QLineEdit(this);
  _search->setObjectName(QStringLiteral("chatSearch"));
  _search->setPlaceholderText(i18n::tr(QStringLiteral("Search")) + QStringLiteral(" (Ctrl+K)"));
  layout->addWidget(_search);
  _rows = new QVBoxLayout;
  layout->addLayout(_rows);
  layout->addStretch(1);
  connect(&_app, &AppState::updated, this, [this](Changes what) {
    if (what & (Change::Chats | Change::ChatRow)) _rebuild();
  });
  _rebuild();
}

void ChatsSection::setWide(bool wide) {
  _wide = wide;
}

void ChatsSection::focusSearch() {
  _search->setFocus(Qt::ShortcutFocusReason);
}

void ChatsSection::_rebuild() {
  while (QLayoutItem* item = _rows->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const Chat& chat : std::as_const(_app.chats)) {
    auto* row = new QPushButton(chat.title, this);
    row->setFlat(true);
    const qint64 id = chat.id;
    connect(row, &QPushButton::clicked, this, [this, id] {
      if (const Chat* c = _app.chatById(id); c && _onOpen) _onOpen(*c);
    });
    _rows->addWidget(row);
  }
}

}  // namespace lk
