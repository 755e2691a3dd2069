#include "conversation/chat.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "base/i18n.h"
#include "core/state.h"
#include "kit/navigator.h"
#include "kit/theme.h"
#include "kit/wallpapers.h"

namespace lk {

namespace {

constexpr int kBarHeight = 56;
constexpr int kBarSide = 16;

// The header strip over the wallpaper: the chat's title.
class TitleBar : public QWidget {
 public:
  TitleBar(bool back, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(kBarSide, 0, kBarSide, 0);
    if (back) {
      auto* button = new QPushButton(QStringLiteral("‹"), this);
      button->setObjectName(QStringLiteral("back"));
      button->setProperty("lkRole", QStringLiteral("text"));
      button->setToolTip(i18n::tr(QStringLiteral("Back")));
      connect(button, &QPushButton::clicked, this, [this] {
        if (Navigator* nav = Navigator::of(this)) nav->pop();
      });
      layout->addWidget(button);
    }
    title = new QLabel(this);
    title->setObjectName(QStringLiteral("chatTitle"));
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignCenter);
    QFont f = title->font();
    f.setBold(true);
    title->setFont(f);
    layout->addWidget(title);
  }
  QLabel* title;

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), ChatTheme::chat(this).bar); }
};

}  // namespace

ChatView::ChatView(AppState& app, qint64 chatId, bool embedded, QWidget* parent)
    : QWidget(parent), _app(app), _chatId(chatId), _embedded(embedded) {
  setObjectName(QStringLiteral("chatView"));
  _wall = new ChatWallpaper(_app.pref(prefs::wallpaper), QString(), this);
  _bar = new TitleBar(!embedded, this);
  connect(&_app, &AppState::updated, this, [this](Changes what, qint64 id) {
    if ((what & Change::Chats) || ((what & Change::ChatRow) && (id == 0 || id == _chatId))) _refresh();
  });
  _refresh();
}

void ChatView::_refresh() {
  const Chat* chat = _app.chatById(_chatId);
  QString title = chat ? chat->title : QString();
  if (chat && chat->isSaved()) title = i18n::tr(QStringLiteral("Saved Messages"));
  if (chat && title.isEmpty() && chat->peer)
    title = chat->peer->displayName.isEmpty() ? chat->peer->login : chat->peer->displayName;
  static_cast<TitleBar*>(_bar)->title->setText(title);
}

void ChatView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _wall->setGeometry(rect());
  _bar->setGeometry(0, 0, width(), kBarHeight);
}

}  // namespace lk
