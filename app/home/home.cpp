#include "home/home.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>

#include "base/clock.h"
#include "base/host.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "base/workers.h"
#include "conversation/chat.h"
#include "core/state.h"
#include "home/chats_section.h"
#include "kit/motion_views.h"
#include "kit/navigator.h"
#include "kit/overlay.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/wallpapers.h"
#include "kit/widgets.h"
#include "radio/talv_invite.h"

namespace lk {

namespace {

// What the right pane shows: the open chat and whether it still resolves.
constexpr Changes kPaneShows = Change::Chats | Change::ChatRow | Change::Open;
constexpr int kShadowSteps = 6;
constexpr int kShadowReach = 14;
constexpr int kShadowAlpha = 10;
const QString kSettingsKey = QStringLiteral("settings");
const QString kEmptyKey = QStringLiteral("empty");

// The card's hairline border, over the sidebar.
class CardRim : public QWidget {
  // How far in from an edge the antialiased 1 px rim can touch a pixel.
  static constexpr int kRimReach = 2;

 public:
  explicit CardRim(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("cardRim"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    // The rim touches only the edges and the corners' squares: a repaint of
    // rows inside the card draws nothing here.
    const int corner = HomeScreen::kCardRadius + kRimReach;
    const QRect all = rect();
    const QRegion inside = QRegion(all.adjusted(corner, kRimReach, -corner, -kRimReach)) |
                           QRegion(all.adjusted(kRimReach, corner, -kRimReach, -corner));
    const QRegion touched = event->region().subtracted(inside) & all;
    if (touched.isEmpty()) return;
    QRegion corners;
    for (const QPoint at : {all.topLeft(), QPoint(all.right() - corner + 1, all.top()),
                            QPoint(all.left(), all.bottom() - corner + 1),
                            QPoint(all.right() - corner + 1, all.bottom() - corner + 1)})
      corners |= QRect(at, QSize(corner, corner));
    QPainter p(this);
    const QColor color = ChatTheme::chat(this).border;
    const QRectF box = QRectF(all).adjusted(0.5, 0.5, -0.5, -0.5);
    const double r = HomeScreen::kCardRadius;
    const auto stroke = [&](QPainter& on) {
      on.setRenderHint(QPainter::Antialiasing);
      on.setPen(QPen(color, 1));
      on.setBrush(Qt::NoBrush);
      on.drawRoundedRect(box, r, r);
    };
    const QTransform t = p.deviceTransform();
    if (t.type() > QTransform::TxTranslate || box.width() <= 2 * r || box.height() <= 2 * r) {
      if (!touched.intersects(corners) && box.width() > 2 * r && box.height() > 2 * r) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(color, 1));
        p.drawLine(QPointF(box.left(), box.top() + r), QPointF(box.left(), box.bottom() - r));
        p.drawLine(QPointF(box.right(), box.top() + r), QPointF(box.right(), box.bottom() - r));
        p.drawLine(QPointF(box.left() + r, box.top()), QPointF(box.right() - r, box.top()));
        p.drawLine(QPointF(box.left() + r, box.bottom()), QPointF(box.right() - r, box.bottom()));
        return;
      }
      stroke(p);
      return;
    }
    // Between the corners each pixel of the rim is blended once: those come
    // from the rim stroked once over nothing. The corners' arcs blend some
    // pixels twice, so they are stroked in place, each within its own square.
    const QRegion sides = touched - corners;
    if (!sides.isEmpty()) {
      if (_drawn.size() != all.size() || _drawnColor != color.rgba()) {
        _drawn = QImage(all.size(), QImage::Format_ARGB32_Premultiplied);
        _drawn.fill(Qt::transparent);
        QPainter ip(&_drawn);
        stroke(ip);
        _drawnColor = color.rgba();
      }
      for (const QRect& rect : sides)
        p.drawImage(rect.topLeft(), _drawn, rect);
    }
    for (const QRect& square : corners) {
      const QRegion hit = touched & square;
      if (hit.isEmpty()) continue;
      p.save();
      p.setClipRegion(hit);
      stroke(p);
      p.restore();
    }
  }

 private:
  QImage _drawn;
  QRgb _drawnColor = 0;
};

// The sidebar's card: the surface colour in the wide layout, the page background in the narrow one.
class Card : public QWidget {
 public:
  explicit Card(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("sidebarCard")); }
  bool wide = false;
  QColor fill(const Theme& t) const { return wide ? t.chat.surface : t.scaffold; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), fill(ChatTheme::of(this)));
  }
};

// Starts drawing the wallpaper of the empty pane of `screen` as the pane paints
// it, at the size the pane gets once the screen fills its window.
void prepareEmptyPane(QWidget* screen) {
  const QSize window = screen->window()->size();
  // While the theme blends, the paint comes with colours of its own.
  const ThemeController* theme = ThemeController::of(screen);
  if (!HomeScreen::isWide(window.width()) || (theme && theme->isAnimating())) return;
  const int side = int(std::lround(HomeScreen::sidebarWidth(window.width())));
  const QSizeF size(window.width() - HomeScreen::kCardMargin - side, window.height());
  const ChatColors& c = ChatTheme::chat(screen);
  WallpaperPainter{c.wallBase, c.wallInk, c.wallpaper}.prepare(size, screen->devicePixelRatioF());
}

// The part of the wide layout's ground that the card's shadow reaches: outside
// it the ground is the plain fill.
QRect shadowBand(const QSize& size, const QRect& card) {
  return card.adjusted(-kShadowReach, -kShadowReach, kShadowReach, kShadowReach) & QRect(QPoint(0, 0), size);
}

// The wide layout's card shadow on its fill, over the band it reaches.
QImage drawGround(const QSize& size, const QRect& card, const QColor& fill, qreal dpr) {
  const QRect band = shadowBand(size, card);
  // The screen paints onto the window's opaque surface: an opaque picture copies exactly.
  QImage image(QSize(int(std::ceil(band.width() * dpr)), int(std::ceil(band.height() * dpr))),
               QImage::Format_RGB32);
  image.setDevicePixelRatio(dpr);
  QPainter p(&image);
  p.translate(-band.topLeft());
  home::paintGround(p, band, fill, QRectF(card));
  p.end();
  return image;
}

}  // namespace

// The wide layout's fill and card shadow of a screen size, drawn once (the
// first on a worker while the screen is built) and copied by every paint.
struct HomeGround {
  QSize size;
  QRect card;
  QColor fill;
  qreal dpr = 1;
  QRect band;
  QFuture<QImage> drawing;

  bool fits(const QSize& s, const QRect& c, const QColor& f, qreal d) const {
    return s == size && c == card && f == fill && d == dpr;
  }
};

void home::paintGround(QPainter& p, const QRect& area, const QColor& fill, const std::optional<QRectF>& card) {
  p.fillRect(area, fill);
  if (!card) return;
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  for (int i = kShadowSteps; i > 0; --i) {
    const double grow = kShadowReach * i / double(kShadowSteps);
    p.setBrush(QColor(0, 0, 0, kShadowAlpha));
    p.drawRoundedRect(card->adjusted(-grow / 2, -grow / 3, grow / 2, grow),
                      HomeScreen::kCardRadius + grow / 2, HomeScreen::kCardRadius + grow / 2);
  }
}

bool HomeScreen::isWide(double width) {
  return width >= kWideFrom;
}

double HomeScreen::sidebarWidth(double width) {
  return std::clamp(kSidebarShare * width, kSidebarMin, kSidebarMax);
}

HomeScreen::HomeScreen(AppState& app, QString accountKey, QWidget* parent)
    : QWidget(parent), _app(app), _accountKey(std::move(accountKey)) {
  setObjectName(QStringLiteral("homeScreen"));
  setFocusPolicy(Qt::StrongFocus);
  // The first frame's empty pane and ground are drawn on workers while the rest is built.
  if (_tab != SideTab::settings && !_app.openChatId) prepareEmptyPane(this);
  _prepareGround();
  _card = new Card(this);
  Sidebar::Callbacks callbacks;
  callbacks.onTab = [this](SideTab tab) { onTab(tab); };
  callbacks.onOpen = [this](const Chat& chat) { _openChat(chat, _wide.value_or(false)); };
  callbacks.onSettings = [this](SettingsPage page) { _openSettings(page, _wide.value_or(false)); };
  callbacks.ground = [card = static_cast<Card*>(_card)](const Theme& t) { return card->fill(t); };
  _sidebar = new Sidebar(_app, _tab, false, _page, std::move(callbacks), _card);
  _rim = new CardRim(_card);
  _pane = new PaneSwitcher(kChatSlide, this);
  _pane->setObjectName(QStringLiteral("rightPane"));

  const auto bind = [this](QKeySequence keys, std::function<void()> fn) {
    auto* s = new QShortcut(keys, this);
    s->setContext(Qt::WidgetWithChildrenShortcut);
    connect(s, &QShortcut::activated, this, std::move(fn));
  };
  bind(QKeySequence(Qt::CTRL | Qt::Key_K), [this] {
    onTab(SideTab::chats);
    _focusSearch();
  });
  bind(QKeySequence(Qt::CTRL | Qt::Key_0), [this] { _openSavedNow(); });
  bind(QKeySequence(Qt::CTRL | Qt::Key_Comma), [this] { onTab(SideTab::settings); });

  connect(&_app, &AppState::updated, this, [this](Changes what, qint64 chatId) {
    if (!(what & kPaneShows)) return;
    // A change of one chat other than the open one and the one shown leaves the pane as it is.
    const bool otherChat = chatId != 0 && !(what & Change::Open) && chatId != _paneChat &&
                           (!_app.openChatId || chatId != *_app.openChatId);
    if (!otherChat) _refreshPane();
  });
  _build();
  // At start-up the directory is asked for after the first frame, with the other requests.
  _app.afterRelease(this, [this] { detached(_app.loadDirectory()); });
  detached(_devOpen());
}

void HomeScreen::_prepareGround() {
  // Laid out, the screen fills its window.
  const QSize size = window()->size();
  const ThemeController* theme = ThemeController::of(this);
  if (!isWide(size.width()) || (theme && theme->isAnimating())) return;
  auto ground = std::make_shared<HomeGround>();
  ground->size = size;
  ground->card = QRect(kCardMargin, kCardMargin, int(std::lround(sidebarWidth(size.width()))),
                       std::max(0, size.height() - 2 * kCardMargin));
  ground->fill = ChatTheme::of(this).chat.background;
  ground->dpr = devicePixelRatioF();
  ground->band = shadowBand(size, ground->card);
  ground->drawing =
      QtConcurrent::run(paintPool(), [size, card = ground->card, fill = ground->fill, dpr = ground->dpr] {
        return drawGround(size, card, fill, dpr);
      });
  _ground = std::move(ground);
  ++_groundDrawn;
}

double HomeScreen::_windowWidth() const {
  return window()->width();
}

void HomeScreen::onTab(SideTab tab) {
  _tab = tab;
  _build();
}

void HomeScreen::_build() {
  const bool wide = isWide(_windowWidth());
  _layout(wide);
  auto* card = static_cast<Card*>(_card);
  card->wide = wide;
  if (wide) {
    const int side = int(std::lround(sidebarWidth(width())));
    _card->setGeometry(kCardMargin, kCardMargin, side, std::max(0, height() - 2 * kCardMargin));
    QPainterPath round;
    round.addRoundedRect(QRectF(_card->rect()), kCardRadius, kCardRadius);
    _card->setMask(QRegion(round.toFillPolygon().toPolygon()));
    _rim->setGeometry(_card->rect());
    _rim->show();
    _rim->raise();
    _pane->setGeometry(kCardMargin + side, 0, std::max(0, width() - kCardMargin - side), height());
    _pane->show();
  } else {
    _card->setGeometry(rect());
    _card->clearMask();
    _rim->hide();
    _pane->hide();
  }
  _sidebar->setGeometry(_card->rect());
  _sidebar->setState(_tab, wide, _page);
  if (ChatsSection* chats = _sidebar->chats()) chats->syncOpaqueRows();
  _refreshPane();
  update();
}

void HomeScreen::_refreshPane() {
  if (!_wide || !*_wide) {
    if (!_paneKey.isEmpty()) {
      _pane->setPane(new QWidget, QString());
      _paneKey.clear();
      _panePage.reset();
    }
    return;
  }
  if (_tab == SideTab::settings) {
    if (_paneKey == kSettingsKey && _panePage == _page) return;
    if (auto* shown = qobject_cast<SettingsDetail*>(_pane->pane()); shown && _paneKey == kSettingsKey) {
      // The same host shows the other page and forgets its stack.
      shown->setPage(_page);
      _panePage = _page;
      return;
    }
    _pane->setOffset(0);
    _pane->setPane(new SettingsDetail(_app, _page, false), kSettingsKey);
    _paneKey = kSettingsKey;
    _panePage = _page;
    return;
  }
  _panePage.reset();
  const Chat* chat = _app.openChatId ? std::as_const(_app).chatById(*_app.openChatId) : nullptr;
  _paneChat = chat ? chat->id : 0;
  const QString key = chat ? _accountKey + QLatin1Char('/') + QString::number(chat->id) : kEmptyKey;
  if (key == _paneKey) return;
  _pane->setOffset(kChatSlide);
  QWidget* content = chat ? static_cast<QWidget*>(new ChatView(_app, chat->id, true)) : new EmptyPane;
  _pane->setPane(content, key);
  _paneKey = key;
}

void HomeScreen::_openChat(const Chat& chat, bool wide) {
  const qint64 id = chat.id;
  _app.openChat(id);
  if (!wide) detached(_pushChat(id));
}

QCoro::Task<> HomeScreen::_pushChat(qint64 chatId) {
  Navigator* nav = Navigator::of(this);
  if (!nav) co_return;
  QPointer<HomeScreen> self(this);
  AppState* app = &_app;
  Route route = widgets::macRoute([app, chatId] { return new ChatView(*app, chatId, false); });
  const QVariant result = co_await nav->push(std::move(route));
  Q_UNUSED(result);
  if (!self) co_return;
  // A pushed chat that closes clears the open chat, unless the layout turned wide.
  if (_wide && *_wide) co_return;
  _app.openChat(std::nullopt);
}

void HomeScreen::_openSettings(SettingsPage page, bool wide) {
  _page = page;
  _build();
  if (wide) return;
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  AppState* app = &_app;
  detached(nav->push(widgets::macRoute([app, page] { return new SettingsDetail(*app, page, true); })));
}

void HomeScreen::_layout(bool wide) {
  const std::optional<bool> before = std::exchange(_wide, wide);
  if (!before || *before == wide) return;
  QPointer<HomeScreen> self(this);
  QTimer::singleShot(0, this, [this, wide] {
    if (!StillShown(this)) return;
    if (wide) {
      // Everything pushed, and every sheet or menu, closes; the pane shows the rest.
      for (ModalLayer* layer : window()->findChildren<ModalLayer*>())
        if (!layer->isClosing()) layer->close();
      if (Navigator* nav = Navigator::of(this); nav && nav->canPop()) nav->popToRoot();
      return;
    }
    if (_tab == SideTab::settings || !_app.openChatId) return;
    if (const Chat* chat = std::as_const(_app).chatById(*_app.openChatId)) _openChat(*chat, false);
  });
}

void HomeScreen::_focusSearch() {
  if (ChatsSection* chats = _sidebar->chats()) chats->focusSearch();
}

void HomeScreen::_openSavedNow() {
  detached(_saved());
}

QCoro::Task<> HomeScreen::_saved() {
  const StillShown guard(this);
  const Chat chat = co_await _app.openSaved();
  if (!guard) co_return;
  _app.openChat(chat.id);
}

QCoro::Task<> HomeScreen::_devOpen() {
  const StillShown guard(this);
  const QHash<QString, QString> env = co_await host::devEnvironment();
  if (!guard) co_return;
  const QString tabName = env.value(QStringLiteral("LK_DEV_TAB"));
  const QString pageName = env.value(QStringLiteral("LK_DEV_PAGE"));
  bool parsed = false;
  const qint64 chatId = env.value(QStringLiteral("LK_DEV_CHAT")).trimmed().toLongLong(&parsed);
  const std::optional<qint64> chat = parsed ? std::optional(chatId) : std::nullopt;
  if (tabName.isEmpty() && pageName.isEmpty() && !chat) {
    _devDone = true;
    co_return;
  }
  co_await clock::sleep(std::chrono::milliseconds(kDevFirstWaitMs));
  if (!guard) co_return;
  for (int i = 0; i < kDevSteps && _app.chats.isEmpty(); ++i) {
    co_await clock::sleep(std::chrono::milliseconds(kDevStepMs));
    if (!guard) co_return;
  }
  const bool wide = isWide(_windowWidth());
  if (!tabName.isEmpty()) {
    _tab = sidebar::tabNamed(tabName).value_or(SideTab::chats);
    _build();
  }
  if (chat)
    if (const Chat* found = std::as_const(_app).chatById(*chat)) _openChat(*found, wide);
  if (pageName == QLatin1String("talvInvite")) {
    // The result is not needed here: the radio page stores invitations.
    detached(askTalvInvite(this));
  } else if (const auto page = settings::pageNamed(pageName)) {
    _tab = SideTab::settings;
    _build();
    _openSettings(*page, wide);
  }
  _devDone = true;
}

void HomeScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _build();
}

bool HomeScreen::eventFilter(QObject* watched, QEvent* event) {
  // The window's width decides the layout, also while a pushed page hides this screen.
  if (watched == _watched && event->type() == QEvent::Resize && _wide != isWide(_windowWidth())) _build();
  return QWidget::eventFilter(watched, event);
}

void HomeScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (_watched != window()) {
    if (_watched) _watched->removeEventFilter(this);
    _watched = window();
    if (_watched != this) _watched->installEventFilter(this);
  }
  _build();
  if (QWidget* focus = window()->focusWidget(); !focus || !isAncestorOf(focus))
    setFocus(Qt::OtherFocusReason);
}

void HomeScreen::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  const Theme& t = ChatTheme::of(this);
  const bool wide = _wide.value_or(false);
  const QColor fill = wide ? t.chat.background : t.scaffold;
  if (!wide) {
    _ground.reset();
    p.fillRect(rect(), fill);
    return;
  }
  const qreal dpr = p.device() ? p.device()->devicePixelRatio() : devicePixelRatioF();
  const QRect card = _card->geometry();
  const ThemeController* theme = ThemeController::of(this);
  if (p.transform().type() > QTransform::TxTranslate || (theme && theme->isAnimating())) {
    // A scaled grab, or colours that change every frame: painted as they are.
    home::paintGround(p, rect(), fill, QRectF(card));
    return;
  }
  if (!_ground || !_ground->fits(size(), card, fill, dpr)) {
    // Another size or look: drawn once more, and kept.
    auto ground = std::make_shared<HomeGround>();
    ground->size = size();
    ground->card = card;
    ground->fill = fill;
    ground->dpr = dpr;
    ground->band = shadowBand(size(), card);
    ground->drawing = QtFuture::makeReadyFuture(drawGround(size(), card, fill, dpr));
    _ground = std::move(ground);
    ++_groundDrawn;
  }
  const QImage& picture = _ground->drawing.result();
  const QRect& band = _ground->band;
  // The picture is opaque and, at a whole device pixel ratio, covers its
  // rect's device pixels: only what lies beyond it takes the fill.
  const bool covers = dpr == std::floor(dpr);
  for (const QRect& r : event->region()) {
    const QRect in = r & band;
    if (!covers) {
      p.fillRect(r, fill);
    } else if (in != r) {
      for (const QRect& out : QRegion(r).subtracted(in))
        p.fillRect(out, fill);
    }
    if (in.isEmpty()) continue;
    const QRectF from(QPointF(in.topLeft() - band.topLeft()) * dpr, QSizeF(in.size()) * dpr);
    p.drawImage(QRectF(in), picture, from);
  }
}

}  // namespace lk
