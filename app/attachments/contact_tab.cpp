/*
 * Builds a searchable list of people and sends the tapped one as a contact message. A change of
 * the search text or of the theme's darkness throws the whole list away and builds it again from
 * the directory. A tap runs a coroutine that holds a busy flag during the send, so a second tap
 * meanwhile does nothing.
 */
#include "attachments/contact_tab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <functional>

#include "attachments/attach_tabs.h"
#include "attachments/contact_card.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "core/app_media.h"
#include "core/special.h"
#include "core/state.h"
#include "kit/avatar.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "shared/header.h"

namespace lk {

namespace {

// Takes a callback rather than declaring a signal, so it needs no Q_OBJECT. A release outside the
// row's rectangle is ignored, which lets the user cancel by dragging off.
class PersonRow : public QWidget {
 public:
  PersonRow(std::function<void()> onTap, QWidget* parent) : QWidget(parent), _onTap(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(ContactTab::kRow);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }

 private:
  std::function<void()> _onTap;
};

QLabel* label(const QString& text, QColor colour, int px, bool bold, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  QFont font = l->font();
  font.setPixelSize(px);
  font.setBold(bold);
  l->setFont(font);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, colour);
  l->setPalette(pal);
  return l;
}

}  // namespace

ContactTab::ContactTab(AttachPanelContext& ctx, QWidget* parent) : QWidget(parent), _ctx(ctx) {
  auto* column = new QVBoxLayout(this);
  // The search field keeps its own side margins; the list takes the same.
  column->setContentsMargins(0, 12, 0, 0);
  // The search field already brings `kSearchBelow` of space under its box, so only the remainder
  // of the 10 pixels is added here.
  column->setSpacing(kFieldBelow - header::kSearchBelow);
  _search = new SearchField(i18n::tr(QStringLiteral("Search")), {}, this);
  _field = _search->edit();
  _field->setObjectName(QStringLiteral("contactSearch"));
  // Text set from code (and the clear button) rebuilds too.
  connect(_field, &QLineEdit::textChanged, this, [this](const QString& text) {
    _query = text.trimmed();
    _rebuild();
  });
  column->addWidget(_search);
  _scroll = new QScrollArea(this);
  _scroll->setWidgetResizable(true);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
  widgets::barsFollowTheme(_scroll);
  column->addWidget(_scroll, 1);
  _rebuild();
}

void ContactTab::showEvent(QShowEvent* event) {
  // Built before it reached the themed window: build again in its colours.
  if (_builtDark != ChatTheme::of(this).dark()) _rebuild();
  QWidget::showEvent(event);
}

// The row and note pointers refer to children of the old content, so they are reset before the new
// one is filled. The content is built without a parent and handed over at the end.
void ContactTab::_rebuild() {
  _builtDark = ChatTheme::of(this).dark();
  _offered = contact_card::offered(_ctx.app.directory, _query);
  _rows.clear();
  _note = nullptr;
  const ChatColors& colours = ChatTheme::chat(this);
  auto* content = new QWidget;
  content->setAutoFillBackground(false);
  auto* list = new QVBoxLayout(content);
  list->setContentsMargins(header::kSide, 0, header::kSide, kStripSpace);
  list->setSpacing(0);
  if (_offered.isEmpty()) {
    _note = label(i18n::tr(QStringLiteral("Nobody found")), colours.subtle, 14, false, content);
    _note->setAlignment(Qt::AlignCenter);
    list->addWidget(_note);
  } else {
    auto* card = new QFrame(content);
    card->setObjectName(QStringLiteral("card"));
    // The id selector limits the fill and rounding to the card itself; QLabel is a QFrame too, so
    // a plain QFrame rule would also reach the labels inside.
    card->setStyleSheet(QStringLiteral("QFrame#card{background:%1;border-radius:14px;}")
                            .arg(colours.surface.name(QColor::HexArgb)));
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(0, 4, 0, 4);
    rows->setSpacing(0);
    for (const User& u : _offered) {
      // The user is captured by value, so a tap does not depend on `_offered`, which the next
      // rebuild replaces.
      auto* row = new PersonRow([this, u] { detached(_share(u)); }, card);
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(12, 0, 12, 0);
      line->setSpacing(12);
      auto* avatar =
          new Avatar(app_media::of(_ctx.app), u.displayName, u.id, u.avatarFile, kAvatar, false, false, row);
      avatar->setFixedSize(kAvatar, kAvatar);
      line->addWidget(avatar);
      auto* texts = new QVBoxLayout;
      texts->setSpacing(1);
      texts->addStretch();
      auto* name = label(u.displayName, colours.onTheirs, 15, true, row);
      name->setObjectName(QStringLiteral("name"));
      texts->addWidget(name);
      auto* seen = label(u.online ? i18n::tr(QStringLiteral("online")) : i18n::lastSeen(u.lastSeen),
                         u.online ? colours.accent : colours.subtle, 13, false, row);
      seen->setObjectName(QStringLiteral("seen"));
      texts->addWidget(seen);
      texts->addStretch();
      line->addLayout(texts, 1);
      rows->addWidget(row);
      // Rows are appended in the order of `_offered`, so the same index in both lists means the
      // same person.
      _rows.append(row);
    }
    list->addWidget(card);
  }
  // Takes up the spare height, so a short list stays at the top.
  list->addStretch();
  content->setStyleSheet(QStringLiteral("background:transparent;"));
  // The scroll area takes ownership of the new content and deletes the previous one, along with
  // its rows.
  _scroll->setWidget(content);
}

// The user is taken by value so that the coroutine has its own copy across the wait.
QCoro::Task<> ContactTab::_share(User user) {
  if (_busy || !_ctx.send) co_return;
  QPointer<ContactTab> self(this);
  // Set before the wait, so a quick second tap returns at the check above.
  _busy = true;
  bool ok = false;
  try {
    ok = co_await _ctx.send(QStringLiteral("contact"), QString(),
                            special::contactMeta(user.address, user.displayName));
  } catch (const std::exception& e) {
    if (self) widgets::toast(this, QString::fromUtf8(e.what()));
  }
  // A send that returns false or throws leaves `ok` false and allows another try. After a success
  // the flag stays set, so this tab shares no second contact. The guarded pointer is null if the
  // tab was destroyed during the wait.
  if (self && !ok) _busy = false;
}

}  // namespace lk
