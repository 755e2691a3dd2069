#include "home/sidebar.h"

#include <QGraphicsOpacityEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <array>

#include "base/i18n.h"
#include "base/platform.h"
#include "core/state.h"
#include "home/calls_section.h"
#include "home/chat_row.h"
#include "home/chats_section.h"
#include "home/contacts_section.h"
#include "kit/glass.h"
#include "kit/icons.h"
#include "kit/motion_views.h"
#include "kit/notices.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "kit/wallpapers.h"
#include "kit/widgets.h"
#include "music/music_page.h"

namespace lk {

using namespace sidebar;

namespace {

const QString kMusicTab = QStringLiteral("tab.music");

struct TabInfo {
  SideTab tab;
  const char* name;
  const char* label;
};

constexpr std::array<TabInfo, 5> kTabs = {{
    {SideTab::contacts, "contacts", "Contacts"},
    {SideTab::calls, "calls", "Calls"},
    {SideTab::chats, "chats", "Chats"},
    {SideTab::music, "music", "Music"},
    {SideTab::settings, "settings", "Settings"},
}};

double lerp(double a, double b, double t) {
  return a + (b - a) * t;
}

}  // namespace

QString sidebar::tabName(SideTab tab) {
  return QString::fromLatin1(kTabs[size_t(tab)].name);
}

std::optional<SideTab> sidebar::tabNamed(const QString& name) {
  for (const TabInfo& t : kTabs)
    if (name == QLatin1String(t.name)) return t.tab;
  return std::nullopt;
}

QList<SideTab> sidebar::visibleTabs(const AppState& app) {
  QList<SideTab> out{SideTab::contacts};
  if (app.callsTab()) out << SideTab::calls;
  out << SideTab::chats;
  if (app.pref<bool>(kMusicTab, true)) out << SideTab::music;
  out << SideTab::settings;
  return out;
}

SideTab sidebar::shownTab(SideTab tab, const QList<SideTab>& listed) {
  return listed.contains(tab) ? tab : SideTab::chats;
}

double sidebar::cellWidth(double available, int n) {
  if (n <= 0) return 0;
  const double low = n < 5 ? 56 : 52;
  const double high = n <= 3 ? 96 : n == 4 ? 84 : 76;
  return std::clamp((available - kBarSides) / n, low, high);
}

qint64 sidebar::unreadCount(const ChatList& chats) {
  qint64 sum = 0;
  for (const Chat& c : chats)
    if (!c.muted) sum += std::max<qint64>(0, c.unread);
  return sum;
}

QString sidebar::badgeText(qint64 count) {
  if (count <= 0) return {};
  return count < 100 ? QString::number(count) : QStringLiteral("99+");
}

int sidebar::barBottom(int bottomInset) {
  return bottomInset > 0 ? bottomInset - 6 : 10;
}

int sidebar::contentInset(int bottomInset) {
  return barBottom(bottomInset) + kBarHeight + kBarAboveContent;
}

int sidebar::edgeHeight(int bottomInset) {
  return barBottom(bottomInset) + kBarHeight + kEdgeExtra;
}

// --- TabBar ----------------------------------------------------------------

// The painted strip of cells inside the bar's glass.
class TabStrip : public QWidget {
 public:
  explicit TabStrip(TabBar* bar) : QWidget(nullptr), _bar(bar) {
    setObjectName(QStringLiteral("tabStrip"));
    setCursor(Qt::PointingHandCursor);
  }

  // The badge's text changed: repaints its old and new boxes, or all of the
  // strip when what the texts were shaped for changed too.
  void badgeChanged() {
    if (!_texts) {
      update();
      return;
    }
    const QSize size = _texts->size;
    const double cell = _texts->cell;
    const QStringList names = _texts->names;
    const QRect before = badgeArea();
    const Texts& after = shapedTexts();
    if (after.size != size || after.cell != cell || after.names != names) {
      update();
      return;
    }
    update(QRegion(before) | badgeArea());
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool dark = ChatTheme::of(this).dark();
    const ChatColors& c = ChatTheme::chat(this);
    const double w = _bar->cell();
    const double h = height();
    // What lies wholly outside the repainted region is left out: it would be clipped away.
    const QRegion& dirty = event->region();
    const QRectF highlight(_bar->highlightX(), 0, w, h);
    if (dirty.intersects(highlight.toAlignedRect())) {
      p.setPen(Qt::NoPen);
      p.setBrush(dark ? QColor::fromRgba(kHighlightDark) : QColor(Qt::white));
      p.drawRoundedRect(highlight, kHighlightRadius, kHighlightRadius);
    }

    const Texts& texts = shapedTexts();
    const double column = kIconSize + kIconGap + texts.labelHeight;
    const double grow = motion::easeOutBack(_bar->_grow.value());
    for (int i = 0; i < _bar->_tabs.size(); ++i) {
      const SideTab tab = _bar->_tabs[i];
      const bool current = tab == _bar->_current;
      const QColor ink = current ? c.accent : dark ? QColor(Qt::white) : QColor::fromRgba(kLabelLight);
      const QRectF cell(i * w, (h - kCellHeight) / 2, w, kCellHeight);
      const bool badged = tab == SideTab::chats && !texts.badge.isEmpty();
      if (!dirty.intersects(cell.toAlignedRect()) && !(badged && dirty.intersects(badgeArea()))) continue;
      p.save();
      p.setClipRect(cell);
      if (_bar->_pressed == i) {
        p.translate(cell.center());
        p.scale(kPressedScale, kPressedScale);
        p.translate(-cell.center());
      }
      const double top = cell.top() + (cell.height() - column) / 2;
      double scale = 1;
      if (current) scale = lerp(1, kCurrentIconScale, grow);
      if (_bar->_previous == tab) scale = lerp(kCurrentIconScale, 1, grow);
      const QRectF icon(cell.center().x() - kIconSize / 2.0, top, kIconSize, kIconSize);
      p.save();
      p.translate(icon.center());
      p.scale(scale, scale);
      p.translate(-icon.center());
      icons::paint(p, icon, tabName(tab), kIconSize, ink);
      p.restore();
      p.setPen(ink);
      texts.labels[i].draw(p);
      p.restore();
      if (badged) {
        p.setPen(Qt::NoPen);
        p.setBrush(c.accent);
        p.drawRoundedRect(texts.badgeBox, kBadgeHeight / 2.0, kBadgeHeight / 2.0);
        p.setPen(Qt::white);
        texts.badgeText.draw(p);
      }
    }
  }

  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange) _texts.reset();
    QWidget::changeEvent(event);
  }

  int cellAt(QPointF at) const {
    const double w = _bar->cell();
    if (w <= 0 || at.x() < 0 || at.y() < 0 || at.y() > height()) return -1;
    const int i = int(at.x() / w);
    return i < _bar->_tabs.size() ? i : -1;
  }
  void mousePressEvent(QMouseEvent* e) override {
    const int i = cellAt(e->position());
    if (i >= 0) _bar->_pressed = i;
    update();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    const auto pressed = std::exchange(_bar->_pressed, std::nullopt);
    update();
    const int i = cellAt(e->position());
    if (!pressed || i != *pressed) return;
    const SideTab tab = _bar->_tabs[i];
    Q_EMIT _bar->tapped(tab);
    if (_bar->_onTab) _bar->_onTab(tab);
  }

 private:
  // The labels and the badge as painted, shaped once per change of the
  // tabs, their texts, the cell size or the badge.
  struct Texts {
    QSize size;
    double cell = 0;
    QStringList names;
    QString badge;
    double labelHeight = 0;
    QList<ShapedLine> labels;
    QRectF badgeBox;
    ShapedLine badgeText;
  };

  const Texts& shapedTexts() {
    QStringList names;
    names.reserve(_bar->_tabs.size());
    for (SideTab tab : _bar->_tabs)
      names.append(i18n::tr(QString::fromLatin1(kTabs[size_t(tab)].label)));
    const double w = _bar->cell();
    const QString badge = _bar->badge();
    if (_texts && _texts->size == size() && _texts->cell == w && _texts->names == names &&
        _texts->badge == badge)
      return *_texts;
    _texts = Texts{size(), w, names, badge};
    Texts& t = *_texts;
    const Qt::LayoutDirection direction = layoutDirection();
    QFont label = font();
    label.setPixelSize(kLabelSize);
    label.setWeight(QFont::Weight(kLabelWeight));
    const QFontMetricsF fm(label);
    t.labelHeight = fm.height();
    const double h = height();
    const double column = kIconSize + kIconGap + fm.height();
    for (int i = 0; i < _bar->_tabs.size(); ++i) {
      const QRectF cell(i * w, (h - kCellHeight) / 2, w, kCellHeight);
      const double top = cell.top() + (cell.height() - column) / 2;
      t.labels.append(ShapedLine::shape(
          names[i], QFont(label, this), QRectF(cell.left(), top + kIconSize + kIconGap, w, fm.height()),
          Qt::AlignHCenter | Qt::AlignTop, direction));
      if (_bar->_tabs[i] == SideTab::chats && !badge.isEmpty()) {
        QFont bf = label;
        bf.setWeight(QFont::Bold);
        const QFontMetricsF bm(bf);
        const double bw = std::max<double>(kBadgeHeight, bm.horizontalAdvance(badge) + 10);
        const QRectF icon(cell.center().x() - kIconSize / 2.0, top, kIconSize, kIconSize);
        t.badgeBox = QRectF(icon.right() - 6, icon.top() - 4, bw, kBadgeHeight);
        t.badgeText =
            ShapedLine::shape(badge, QFont(bf, this), t.badgeBox, Qt::AlignCenter, direction);
      }
    }
    return t;
  }

  // The pixels the shaped badge paints, with one to spare for the antialiased rim.
  QRect badgeArea() const {
    if (!_texts || _texts->badge.isEmpty() || _texts->badgeBox.isEmpty()) return {};
    return _texts->badgeBox.toAlignedRect().adjusted(-1, -1, 1, 1);
  }

  TabBar* _bar;
  std::optional<Texts> _texts;
};

TabBar::TabBar(AppState& app, QList<SideTab> tabs, SideTab current, OnTab onTab, QWidget* parent)
    : QWidget(parent),
      _app(app),
      _tabs(std::move(tabs)),
      _current(current),
      _onTab(std::move(onTab)),
      _move(std::chrono::milliseconds(kMoveMs), this),
      _grow(std::chrono::milliseconds(kMoveMs), this) {
  setObjectName(QStringLiteral("tabBar"));
  notices::keepAbove(this);
  _strip = new TabStrip(this);
  for (const SideTab tab : _tabs)
    icons::prepare(tabName(tab), kIconSize, devicePixelRatioF());
  CapsuleOptions o;
  o.padding = QMargins(kBarMargin, kBarMargin, kBarMargin, kBarMargin);
  _glass = Glass::capsule(_strip, kBarHeight, o, this);
  _glass->setDriftLimit(glass::kPanelDrift);
  _move.setValue(1);
  _grow.setValue(1);
  connect(&_move, &Animation::ticked, _strip, [this] { _strip->update(); });
  connect(&_grow, &Animation::ticked, _strip, [this] { _strip->update(); });
  // The badge is counted when the chats change, not on every paint.
  _recount(Change::Loaded, 0);
  _badge = badgeText(_unread);
  connect(&_app, &AppState::updated, this, [this](Changes what, qint64 chatId) {
    if (!(what & (Change::Chats | Change::ChatRow | Change::Accounts | Change::Loaded))) return;
    _recount(what, chatId);
    QString badge = badgeText(_unread);
    if (badge == _badge) return;
    _badge = std::move(badge);
    static_cast<TabStrip*>(_strip)->badgeChanged();
  });
  _toX = _fromX = std::max<qsizetype>(0, _tabs.indexOf(_current)) * cell();
  _resize();
}

void TabBar::_recount(Changes what, qint64 chatId) {
  const auto partOf = [](const Chat& c) { return c.muted ? 0 : std::max<qint64>(0, c.unread); };
  if (chatId != 0 && !(what & (Change::Accounts | Change::Loaded)) && _shape == _app.chats.shape()) {
    const Chat* chat = std::as_const(_app).chatById(chatId);
    const qint64 now = chat ? partOf(*chat) : 0;
    _unread += now - _unreadOf.value(chatId, 0);
    if (now != 0) {
      _unreadOf.insert(chatId, now);
    } else {
      _unreadOf.remove(chatId);
    }
    return;
  }
  _shape = _app.chats.shape();
  _unreadOf.clear();
  _unread = 0;
  for (const Chat& c : _app.chats) {
    const qint64 part = partOf(c);
    if (part == 0) continue;
    _unreadOf.insert(c.id, part);
    _unread += part;
  }
}

double TabBar::cell() const {
  return cellWidth(_available, int(_tabs.size()));
}

QString TabBar::badge() const {
  return _badge;
}

double TabBar::highlightX() const {
  return lerp(_fromX, _toX, motion::easeOutCubic(_move.value()));
}

QPoint TabBar::cellCentre(SideTab tab) const {
  const int i = int(_tabs.indexOf(tab));
  if (i < 0) return {};
  const QPoint strip = _strip->mapTo(this, QPoint(0, 0));
  return strip + QPoint(int((i + 0.5) * cell()), _strip->height() / 2);
}

void TabBar::setTabs(QList<SideTab> tabs, SideTab current) {
  const double x = highlightX();
  const bool moved = current != _current;
  const bool relisted = tabs != _tabs;
  if (moved) _previous = _current;
  _tabs = std::move(tabs);
  _current = current;
  const double target = std::max<qsizetype>(0, _tabs.indexOf(_current)) * cell();
  if (moved && !relisted) {
    _fromX = x;
    _toX = target;
    _move.setDuration(motionTime(this, kMoveMs));
    _move.forward(0);
    _grow.setDuration(motionTime(this, kMoveMs));
    _grow.forward(0);
  } else {
    _fromX = _toX = target;
  }
  _resize();
}

void TabBar::setAvailable(double width) {
  if (width == _available) return;
  _available = width;
  _fromX = _toX = std::max<qsizetype>(0, _tabs.indexOf(_current)) * cell();
  _resize();
}

QSize TabBar::sizeHint() const {
  return {int(std::lround(_tabs.size() * cell())) + 2 * kBarMargin, kBarHeight};
}

void TabBar::_resize() {
  const QSize s = sizeHint();
  _strip->setFixedSize(s.width() - 2 * kBarMargin, kBarHeight - 2 * kBarMargin);
  _glass->setFixedSize(s);
  _glass->move(0, 0);
  setFixedSize(s);
  _strip->update();
}

// --- Sidebar ---------------------------------------------------------------

Sidebar::Sidebar(AppState& app, SideTab tab, bool wide, SettingsPage page, Callbacks callbacks,
                 QWidget* parent)
    : QWidget(parent),
      _app(app),
      _tab(tab),
      _wide(wide),
      _page(page),
      _cb(std::move(callbacks)),
      _fade(std::chrono::milliseconds(kFadeMs), this) {
  setObjectName(QStringLiteral("sidebar"));
  _shown = sidebar::shownTab(_tab, visibleTabs(_app));
  _lang = _app.lang();
  _content = _make(_shown);
  _edge = new ScrollEdge(edgeHeight(0), ChatTheme::of(this).scaffold, this);
  _edge->setObjectName(QStringLiteral("sidebarEdge"));
  _edge->setDriftLimit(glass::kEdgeDrift);
  _edge->setAttribute(Qt::WA_TransparentForMouseEvents);
  _bar = new TabBar(_app, visibleTabs(_app), _shown, _cb.onTab, this);
  connect(&_fade, &Animation::ticked, this, [this](double v) {
    if (_content)
      if (auto* e = qobject_cast<QGraphicsOpacityEffect*>(_content->graphicsEffect()))
        e->setOpacity(motion::easeOut(v));
    if (_leaving)
      if (auto* e = qobject_cast<QGraphicsOpacityEffect*>(_leaving->graphicsEffect()))
        e->setOpacity(1 - motion::easeIn(v));
  });
  connect(&_fade, &Animation::finished, this, [this] {
    if (_leaving) _leaving->deleteLater();
    _leaving = nullptr;
    if (_content) _content->setGraphicsEffect(nullptr);
  });
  connect(&_app, &AppState::updated, this, [this](Changes what) {
    if (what & Change::Prefs) _sync();
  });
  _place();
}

ChatsSection* Sidebar::chats() const {
  return qobject_cast<ChatsSection*>(_content.data());
}

QWidget* Sidebar::edge() const {
  return _edge;
}

QWidget* Sidebar::_make(SideTab tab) {
  QWidget* made = nullptr;
  switch (tab) {
    case SideTab::contacts:
      made = new ContactsSection(_app, _cb.onOpen, this);
      break;
    case SideTab::calls:
      made = new CallsSection(_app, this);
      break;
    case SideTab::chats: {
      auto* chats = new ChatsSection(_app, _wide, _cb.onOpen, this);
      if (_cb.ground) chats->setRowGround(_cb.ground);
      // The edge and the bar draw their kept blur moved with a short scroll
      // of the list below, in the same paint as the rows.
      connect(chats->list(), &VirtualList::scrolledBy, this, [this](double dy) {
        _edge->contentMoved(dy);
        _edge->update();
        _bar->glass()->contentMoved(dy);
        _bar->glass()->update();
      });
      made = chats;
      break;
    }
    case SideTab::music:
      made = new MusicPage(_app, this);
      break;
    case SideTab::settings:
      made = new SettingsList(
          _app, _wide ? std::optional(_page) : std::nullopt, _cb.onSettings,
          [this] { detached(_openSaved()); }, this);
      break;
  }
  made->setProperty("bottomInset", contentInset(0));
  made->setGeometry(rect());
  made->show();
  return made;
}

QCoro::Task<> Sidebar::_openSaved() {
  const StillShown guard(this);
  std::optional<Chat> chat;
  try {
    chat = co_await _app.openSaved();
  } catch (const ApiException& e) {
    if (guard) widgets::toast(this, e.toString());
    co_return;
  }
  if (!guard || !chat) co_return;
  if (_cb.onOpen) _cb.onOpen(*chat);
}

void Sidebar::setState(SideTab tab, bool wide, SettingsPage page) {
  _tab = tab;
  _wide = wide;
  _page = page;
  _sync();
}

void Sidebar::_sync() {
  const QList<SideTab> listed = visibleTabs(_app);
  const SideTab shown = sidebar::shownTab(_tab, listed);
  // A language change builds the shown section anew in it.
  const bool relabel = _app.lang() != _lang;
  _lang = _app.lang();
  if (shown != _shown || relabel) {
    _shown = shown;
    if (_leaving) _leaving->deleteLater();
    _leaving = _content;
    _content = _make(shown);
    const auto fade = motionTime(this, kFadeMs);
    if (fade.count() == 0 || !_leaving) {
      if (_leaving) _leaving->deleteLater();
      _leaving = nullptr;
    } else {
      _leaving->setGraphicsEffect(new QGraphicsOpacityEffect(_leaving));
      auto* in = new QGraphicsOpacityEffect(_content);
      in->setOpacity(0);
      _content->setGraphicsEffect(in);
      _fade.setDuration(fade);
      _fade.forward(0);
    }
  } else if (auto* c = chats()) {
    if (c->wide() != _wide) c->setWide(_wide);
  } else if (auto* list = qobject_cast<SettingsList*>(_content.data())) {
    list->setSelected(_wide ? std::optional(_page) : std::nullopt);
  }
  _bar->setTabs(listed, _shown);
  _place();
}

void Sidebar::_place() {
  for (QWidget* w : {_content.data(), _leaving.data()})
    if (w) w->setGeometry(rect());
  _edge->setGeometry(0, height() - edgeHeight(0), width(), edgeHeight(0));
  _bar->setAvailable(width());
  _bar->move((width() - _bar->width()) / 2, height() - barBottom(0) - _bar->height());
  _edge->raise();
  _bar->raise();
}

void Sidebar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _place();
}

void Sidebar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) _edge->setColor(ChatTheme::of(this).scaffold);
}

// --- EmptyPane -------------------------------------------------------------

EmptyPane::EmptyPane(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("emptyPane"));
}

QString EmptyPane::text() {
  return i18n::tr(QStringLiteral("Select a chat to start messaging"));
}

void EmptyPane::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ChatColors& c = ChatTheme::chat(this);
  WallpaperPainter wall{c.wallBase, c.wallInk, c.wallpaper};
  wall.paint(p, size());
  QFont f = font();
  f.setWeight(QFont::Medium);
  p.setFont(f);
  const QFontMetricsF fm(f);
  const QString label = text();
  const QSizeF box(fm.horizontalAdvance(label) + 2 * kChipPadH, fm.height() + 2 * kChipPadV);
  const QRectF chip(QPointF((width() - box.width()) / 2, (height() - box.height()) / 2), box);
  p.setPen(Qt::NoPen);
  p.setBrush(c.chip);
  p.drawRoundedRect(chip, kChipRadius, kChipRadius);
  p.setPen(Qt::white);
  p.drawText(chip, Qt::AlignCenter, label);
}

}  // namespace lk
