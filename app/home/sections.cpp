#include "home/sections.h"

#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "base/i18n.h"
#include "base/platform.h"
#include "core/state.h"
#include "home/header.h"

namespace lk {

namespace {

QCoro::Task<> openPrivate(QPointer<QWidget> view, AppState& app, qint64 userId,
                          std::function<void(const Chat&)> onOpen) {
  const Chat chat = co_await app.openPrivate(userId);
  if (!view || !onOpen) co_return;
  onOpen(chat);
}

QScrollArea* plainScroll(QWidget* body, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setStyleSheet(QStringLiteral(
      "QScrollArea, QScrollArea > QWidget, QScrollArea > QWidget > QWidget { background: transparent; }"));
  body->setAutoFillBackground(false);
  scroll->setWidget(body);
  return scroll;
}

}  // namespace

ContactsSection::ContactsSection(AppState& app, OpenChat onOpen, QWidget* parent)
    : QWidget(parent), _app(app), _onOpen(std::move(onOpen)) {
  setObjectName(QStringLiteral("contactsSection"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(new SideHeader(_app, i18n::tr(QStringLiteral("Contacts")), nullptr, nullptr, this));
  _search = new SearchField(
      i18n::tr(QStringLiteral("Search")),
      [this](const QString& text) {
        _query = text.trimmed();
        _rebuild();
      },
      this);
  layout->addWidget(_search);
  auto* body = new QWidget;
  _rows = new QVBoxLayout(body);
  _rows->setContentsMargins(0, 0, 0, 0);
  _rows->setSpacing(0);
  layout->addWidget(plainScroll(body, this), 1);
  connect(&_app, &AppState::updated, this, [this](Changes what) {
    if (what & Change::Directory) _rebuild();
  });
  _rebuild();
}

void ContactsSection::_rebuild() {
  while (QLayoutItem* item = _rows->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const auto me = _app.me();
  for (const User& user : std::as_const(_app.directory)) {
    if (me && user.id == me->id) continue;
    const QString name = user.displayName.isEmpty() ? user.login : user.displayName;
    if (!_query.isEmpty() && !name.contains(_query, Qt::CaseInsensitive)) continue;
    const qint64 id = user.id;
    _rows->addWidget(
        new PersonTile(_app, user, [this, id] { detached(openPrivate(this, _app, id, _onOpen)); }));
  }
  _rows->addStretch(1);
}

CallsSection::CallsSection(AppState& app, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("callsSection"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new SideHeader(app, i18n::tr(QStringLiteral("Calls")), nullptr, nullptr, this));
  auto* empty = new QLabel(i18n::tr(QStringLiteral("No calls yet")), this);
  empty->setAlignment(Qt::AlignCenter);
  empty->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(empty, 1);
}

}  // namespace lk
