/*
 * Shows a panel with emoji, sticker and GIF tabs under a floating tab bar. _load() fetches the
 * catalogue, and _fillEmoji() turns groups, recent picks, tone and search text into keyed rows,
 * which the virtual list asks _emojiRow() to build by index. _layout() works out columns and cell
 * size and refills the list when they change. Scrolling drives _track(), which marks the current
 * group, and _warm(), which has coming emoji drawn ahead. Coroutines can outlive the panel, so
 * they check a guarded pointer after waiting before they touch it.
 */
#include "stickers/emoji_panel.h"

#include <QCache>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHelpEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStaticText>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "base/haptics.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "core/api.h"
#include "core/app_media.h"
#include "core/state.h"
#include "kit/completer.h"
#include "kit/dialogs.h"
#include "kit/file_image.h"
#include "kit/glass.h"
#include "kit/hold.h"
#include "kit/icons.h"
#include "kit/menu.h"
#include "kit/motion_views.h"
#include "kit/navigator.h"
#include "kit/paint_bands.h"
#include "kit/still_shown.h"
#include "kit/tap_area.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "kit/widgets.h"
#include "shared/routes.h"
#include "stickers/emoji_cells.h"
#include "stickers/search_field.h"
#include "stickers/sticker_tab.h"

namespace lk {

namespace emoji_panel {

// Rounds down, so cells come out at least kCellTarget wide unless kMinColumns forces more of them
// in. A width of zero also ends at kMinColumns, which lets callers divide by the result.
int columnsFor(double width) {
  return std::clamp(int(std::floor(width / kCellTarget)), kMinColumns, kMaxColumns);
}

// Splitting an empty string still gives one empty entry, and doubled spaces give more; removing
// them keeps blank cells out of the list.
QStringList readRecent(const QString& stored) {
  QStringList out = stored.split(QLatin1Char(' '));
  out.removeAll(QString());
  return out;
}

// Moves the picked emoji to the front: "a b c" with c picked becomes "c a b". The old place is
// removed first so that the pick doesn't show twice. What is kept depends on the current columns,
// 16 entries for 8 columns unless kRecentStoredMax is lower, so a pick in a narrow panel shortens
// the stored list.
QStringList withPicked(QStringList recent, const QString& emoji, int columns) {
  const qsizetype at = recent.indexOf(emoji);
  if (at >= 0) recent.removeAt(at);
  recent.prepend(emoji);
  const int keep = std::min(2 * columns, kRecentStoredMax);
  if (recent.size() > keep) recent.resize(keep);
  return recent;
}

namespace {
// Division rounded up: 17 emoji in 8 columns give (17 + 7) / 8 = 3 rows, and 0 emoji give 0. The
// result is a double because callers multiply it by a fractional cell size.
double rowsOf(qsizetype count, int columns) {
  return double((count + columns - 1) / columns);
}
}  // namespace

// Without recent emoji even the title takes no height, as _fillEmoji() then builds no recent row.
// The count is capped at kRecentRows full rows, the same cut _fillEmoji() makes; if the two
// differed, the group offsets would be off.
double recentHeight(qsizetype count, int columns, double cell) {
  if (count <= 0) return 0;
  return rowsOf(std::min<qsizetype>(count, kRecentRows * columns), columns) * cell + kTitleHeight;
}

// The scroll offset at which each group's title starts. With no recent emoji, 8 columns and cells
// of 44, a first group of 20 entries starts at 0 and the second at 3 * 44 + kTitleHeight. The
// values stay unrounded; _fillEmoji() rounds them when it derives row heights.
QList<double> groupOffsets(const QList<EmojiGroup>& groups, qsizetype recentCount, int columns, double cell) {
  QList<double> out;
  out.reserve(groups.size());
  double at = recentHeight(recentCount, columns, cell);
  for (const EmojiGroup& g : groups) {
    out.append(at);
    at += rowsOf(g.entries.size(), columns) * cell + kTitleHeight;
  }
  return out;
}

// The last group that starts at or above the scroll position, with 8 points of slack. For offsets
// 0, 300 and 700, a scroll of 291 still marks group 0, and 292 marks group 1. The recent section
// above the first group counts as group 0.
int trackedGroup(const QList<double>& offsets, double scroll) {
  int marked = 0;
  for (int i = 0; i < offsets.size(); ++i) {
    if (offsets[i] <= scroll + 8) marked = i;
  }
  return marked;
}

// A stored tone the catalogue doesn't list counts as no tone, so the preference can't put foreign
// text into toned emoji.
QString toneOf(const QString& stored) {
  return EmojiCatalogue::tones().contains(stored) ? stored : QString();
}

QList<EmojiEntry> searchEmoji(const QList<EmojiGroup>& groups, const QString& query) {
  QList<EmojiEntry> out;
  // The names are matched against the lower-case query, while the emoji itself is compared with
  // the query as typed. The flags are read as one flat list, an entry for every emoji in group
  // order.
  const std::vector<bool> named = sticker_tab::namesHoldingWords(groups, query.toLower());
  size_t at = 0;
  for (const EmojiGroup& g : groups) {
    for (const EmojiEntry& e : g.entries) {
      // The counter moves in the left operand because that side is evaluated for every entry. With
      // the operands swapped, a direct emoji match would skip the step and shift the flags of the
      // entries after it.
      if (named[at++] || e.emoji == query) {
        out.append(e);
        if (out.size() == kSearchLimit) return out;
      }
    }
  }
  return out;
}

}  // namespace emoji_panel

using namespace emoji_panel;

namespace {

constexpr int kGroupIcon = 20;
constexpr int kTabFont = 13;
constexpr int kTabPadH = 14;
constexpr int kPillInset = 3;
constexpr int kSideGap = 8;
constexpr int kGifGap = 4;
constexpr int kHintFont = 14;
// How many cells from the screen on are drawn ahead, behind the cells on screen.
constexpr int kWarmAhead = 400;

void haptic(Feel feel) {
  detached(Haptics::play(feel));
}

// Scales the alpha the colour already has instead of replacing it: 0.5 with 0.12 gives 0.06.
QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(float(c.alphaF() * alpha));
  return c;
}

// A straight blend of all four channels, alpha included: t = 0 gives a, t = 1 gives b.
QColor mix(const QColor& a, const QColor& b, double t) {
  return QColor::fromRgbF(
      float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
      float(a.blueF() + (b.blueF() - a.blueF()) * t), float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

// Looked up by the catalogue's untranslated group name, so callers must not pass the translated
// title. A name not in the table gets the plain circle.
QString iconOfGroup(const QString& name) {
  static const QHash<QString, QString> icons = {
      {QStringLiteral("Smileys & Emotion"), QStringLiteral("emoji_smile")},
      {QStringLiteral("People & Body"), QStringLiteral("person")},
      {QStringLiteral("Animals & Nature"), QStringLiteral("emoji_nature")},
      {QStringLiteral("Food & Drink"), QStringLiteral("emoji_food")},
      {QStringLiteral("Travel & Places"), QStringLiteral("emoji_travel")},
      {QStringLiteral("Activities"), QStringLiteral("emoji_activities")},
      {QStringLiteral("Objects"), QStringLiteral("emoji_objects")},
      {QStringLiteral("Symbols"), QStringLiteral("heart_outline")},
      {QStringLiteral("Flags"), QStringLiteral("flag")},
  };
  return icons.value(name, QStringLiteral("circle"));
}

// A text that tool tips show as it is, tags included.
QString plainTip(const QString& text) {
  // Qt tool tips guess whether a text is rich. Text that would pass as rich is escaped and wrapped
  // in a paragraph, so its tags appear as characters; other text goes through untouched, since
  // escapes would show in a plain tip.
  return Qt::mightBeRichText(text) ? QStringLiteral("<p>") + text.toHtmlEscaped() + QStringLiteral("</p>")
                                   : text;
}

// A round glass button holding an icon.
class RoundButton : public TapArea {
 public:
  RoundButton(const QString& icon, const QString& tip, std::function<void()> onTap, QWidget* parent)
      : TapArea(std::move(onTap), parent), _icon(icon) {
    setToolTip(tip);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(EmojiPanel::kTabBarHeight, EmojiPanel::kTabBarHeight);
  }
  const QString& icon() const { return _icon; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    icons::paint(p, rect(), _icon, 20, palette().color(QPalette::Text));
  }

 private:
  QString _icon;
};

class TextButton : public TapArea {
 public:
  TextButton(const QString& icon, const QString& text, std::function<void()> onTap, QWidget* parent)
      : TapArea(std::move(onTap), parent), _icon(icon), _text(text) {
    setCursor(Qt::PointingHandCursor);
    QFont f = font();
    f.setPixelSize(14);
    f.setWeight(QFont::DemiBold);
    setFont(f);
    // paintEvent() starts the text at 30, right of the icon, and stops 6 before the edge. The 44
    // extra points cover those 36 and leave 8 spare, so the label isn't cut.
    setFixedSize(QFontMetrics(f).horizontalAdvance(_text) + 44, 30);
  }
  const QString& text() const { return _text; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accent = ChatTheme::chat(this).accent;
    icons::paint(p, QRectF(6, 0, 20, height()), _icon, 18, accent);
    p.setPen(accent);
    p.drawText(rect().adjusted(30, 0, -6, 0), Qt::AlignVCenter | Qt::AlignLeft, _text);
  }

 private:
  QString _icon;
  QString _text;
};

// The search field of the Emoji tab with its icon.
class SearchBox : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ChatColors& c = ChatTheme::chat(this);
    p.setPen(Qt::NoPen);
    p.setBrush(ChatTheme::of(this).components.fieldFill);
    p.drawRoundedRect(QRectF(rect()), 12, 12);
    icons::paint(p, QRectF(8, 0, 22, height()), QStringLiteral("search"), 18, c.subtle);
  }
};

class PlainRow : public QWidget {
 public:
  PlainRow(int height, QWidget* parent) : QWidget(parent) { setFixedHeight(height); }
};

}  // namespace

// One built state of the emoji list, with the columns and cell size it was made for. _fillEmoji()
// makes a new object each time and swaps the pointer, and _warm() compares pointers to notice a
// new list, so a change made in place would go unnoticed there.
struct EmojiPanel::EmojiRows {
  struct Row {
    QString title;
    QList<EmojiSection::Cell> cells;
    int height = 0;
  };
  // One row per key but the last ("tail") and "nothing".
  QList<Row> rows;
  // One longer than rows, or two when a search finds nothing, so an index valid here can lie past
  // the end of rows.
  QStringList keys;
  int columns = 8;
  double cell = 44;
};

// ---------------------------------------------------------------------------
// The group strip

class EmojiPanel::GroupStrip : public QWidget {
 public:
  explicit GroupStrip(EmojiPanel* panel)
      : QWidget(panel), _panel(panel), _anim(motionTime(panel, kMarkMs), this) {
    // Starts at the end of the fade, so the first marked group has its full accent colour from the
    // first paint.
    _anim.setValue(1);
    connect(&_anim, &Animation::ticked, this, [this] { update(); });
  }
  int count() const { return int(_panel->_groups.size()); }
  QRectF slot(int i) const {
    // The strip can be asked for slots before the catalogue has loaded; the lower bound of one
    // avoids dividing by zero.
    const double w = double(width()) / std::max(1, count());
    return QRectF(i * w, 0, w, height());
  }
  // The marked group shown (none while searching).
  void setMarked(std::optional<int> marked) {
    // Repeated calls with the same mark must not restart the fade: _fillEmoji() calls this on each
    // refill. Otherwise the old mark moves to _from, which paintEvent() fades out with 1 - t while
    // the new one fades in with t.
    if (marked == _marked) return;
    _from = _marked;
    _marked = marked;
    _anim.setDuration(motionTime(this, kMarkMs));
    // A zero duration means no motion is wanted: the animation is set to its end and the repaint
    // is asked for here instead of by a tick.
    if (_anim.duration().count() == 0) {
      _anim.stop();
      _anim.setValue(1);
      update();
    } else {
      _anim.forward(0);
    }
  }
  std::optional<int> marked() const { return _marked; }

 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::ToolTip) {
      auto* help = static_cast<QHelpEvent*>(e);
      for (int i = 0; i < count(); ++i) {
        if (slot(i).contains(help->pos())) {
          QToolTip::showText(help->globalPos(), plainTip(i18n::tr(_panel->_groups[i].name)), this,
                             slot(i).toRect());
          return true;
        }
      }
      QToolTip::hideText();
      return true;
    }
    return QWidget::event(e);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ChatColors& c = ChatTheme::chat(this);
    const double t = _anim.value();
    for (int i = 0; i < count(); ++i) {
      double on = 0;
      if (_marked == i) on = t;
      if (_from == i) on = std::max(on, 1 - t);
      icons::paint(p, slot(i), iconOfGroup(_panel->_groups[i].name), kGroupIcon, mix(c.subtle, c.accent, on));
    }
  }
  // Accepting the press makes this widget receive the release as well; an ignored press would pass
  // on to the parent and the release with it.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    // The slot under the release decides, not the one under the press, so sliding along the strip
    // picks the last one and letting go outside it picks none.
    for (int i = 0; i < count(); ++i) {
      if (slot(i).contains(e->position())) _panel->_jump(i);
    }
  }

 private:
  EmojiPanel* _panel;
  std::optional<int> _marked = 0;
  // The mark shown before the current one, kept only for its fade out; none when the strip had no
  // mark, as after a search.
  std::optional<int> _from;
  Animation _anim;
};

// ---------------------------------------------------------------------------
// The tab labels inside the floating glass bar

class EmojiPanel::TabLabels : public QWidget {
 public:
  explicit TabLabels(EmojiPanel* panel)
      : QWidget(panel), _panel(panel), _anim(motionTime(panel, kPillMs), this) {
    QFont f = font();
    f.setPixelSize(kTabFont);
    f.setWeight(QFont::DemiBold);
    setFont(f);
    connect(&_anim, &Animation::ticked, this, [this] { update(); });
    rebuild();
  }
  // Lays the tabs out side by side; _tabs, _boxes and _texts share one index and must be filled
  // together. GIF and sticker tabs exist only when the panel has a handler for them. A label 30
  // wide gets a box of 30 + 2 * 14 = 58 starting at 3, the next box starts at 61, and the widget
  // ends one inset after the last. The font must be set before, as the widths are measured with
  // it.
  void rebuild() {
    _tabs.clear();
    if (_panel->_onGif) _tabs.append({Tab::gifs, i18n::tr(QStringLiteral("GIF"))});
    if (_panel->_onSticker) _tabs.append({Tab::stickers, i18n::tr(QStringLiteral("Stickers"))});
    _tabs.append({Tab::emoji, i18n::tr(QStringLiteral("Emoji"))});
    _boxes.clear();
    _texts.clear();
    const QFontMetrics fm(font());
    double x = kPillInset;
    for (const auto& t : _tabs) {
      const double w = fm.horizontalAdvance(t.second) + 2 * kTabPadH;
      _boxes.append(QRectF(x, kPillInset, w, kTabBarHeight - 2 * kPillInset));
      // Laid out once: the bar repaints on every frame of a scroll under it.
      QStaticText text(t.second);
      text.setTextFormat(Qt::PlainText);
      text.prepare(QTransform(), font());
      _texts.append(text);
      x += w;
    }
    setFixedSize(int(std::ceil(x + kPillInset)), kTabBarHeight);
    _pill = _boxes.value(indexOf(_panel->_tab));
  }
  int indexOf(Tab tab) const {
    for (int i = 0; i < _tabs.size(); ++i) {
      if (_tabs[i].first == tab) return i;
    }
    // A tab that isn't offered falls back to the first one, so callers get a usable index.
    return 0;
  }
  QStringList labels() const {
    QStringList out;
    for (const auto& t : _tabs)
      out << t.second;
    return out;
  }
  QRectF box(Tab tab) const { return _boxes.value(indexOf(tab)); }
  void follow() {
    const QRectF target = _boxes.value(indexOf(_panel->_tab));
    // Starts from the pill as last painted, not from the old tab's box, so switching again in the
    // middle of a slide goes on without a jump.
    _pillFrom = _pill;
    _pillTo = target;
    _anim.setDuration(motionTime(this, kPillMs));
    if (_anim.duration().count() == 0) {
      _pill = target;
      update();
    } else {
      _anim.forward(0);
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (_anim.isAnimating()) {
      const double t = motion::easeOutCubic(_anim.value());
      // Only x and width move, because rebuild() gives the boxes the same top and height.
      _pill = QRectF(_pillFrom.x() + (_pillTo.x() - _pillFrom.x()) * t, _pillFrom.y(),
                     _pillFrom.width() + (_pillTo.width() - _pillFrom.width()) * t, _pillFrom.height());
    } else if (!_pillTo.isNull()) {
      // After the slide the pill sits exactly on its target. Until the first follow() the target
      // is null and the pill stays where rebuild() put it.
      _pill = _pillTo;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor text = palette().color(QPalette::Text);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(text, 0.12));
    paint_bands::inBands(p, _pill, [&] { p.drawRoundedRect(_pill, _pill.height() / 2, _pill.height() / 2); });
    for (int i = 0; i < _tabs.size(); ++i) {
      const bool on = _tabs[i].first == _panel->_tab;
      p.setPen(on ? text : ChatTheme::chat(this).subtle);
      const QSizeF size = _texts[i].size();
      p.drawStaticText(QPointF(_boxes[i].center().x() - size.width() / 2,
                               _boxes[i].top() + (_boxes[i].height() - size.height()) / 2),
                       _texts[i]);
    }
  }
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    for (int i = 0; i < _tabs.size(); ++i) {
      if (_boxes[i].contains(e->position())) _panel->switchTab(_tabs[i].first);
    }
  }

 private:
  EmojiPanel* _panel;
  QList<std::pair<Tab, QString>> _tabs;
  QList<QRectF> _boxes;
  QList<QStaticText> _texts;
  QRectF _pill, _pillFrom, _pillTo;
  Animation _anim;
};

// ---------------------------------------------------------------------------
// EmojiPanel

EmojiPanel::EmojiPanel(AppState& app, int height, OnEmoji onEmoji, OnBackspace onBackspace,
                       OnSticker onSticker, OnGif onGif, bool, int, QWidget* parent)
    : QWidget(parent),
      _app(app),
      _onEmoji(std::move(onEmoji)),
      _onBackspace(std::move(onBackspace)),
      _onSticker(std::move(onSticker)),
      _onGif(std::move(onGif)),
      _gifDialog(&EmojiPanel::systemGifDialog),
      _scroll(motionTime(this, kJumpMs), this),
      _warmer(this) {
  setFixedHeight(height);
  // Kept as a shared copy, so that _onUpdated() can tell by the shared data whether the list has
  // changed since.
  _stickersSeen = _app.stickers;

  _groupStrip = new GroupStrip(this);
  _searchRow = new SearchBox(this);
  _search = stickers::searchField(_searchRow);
  connect(_search, &QLineEdit::textChanged, this, [this](const QString& text) {
    const QString q = text.trimmed();
    // Compared after trimming, so a space typed at either end neither refills the list nor touches
    // the strip.
    if (q == _query) return;
    _query = q;
    _groupStrip->setMarked(_searching() ? std::nullopt : std::optional<int>(_marked));
    _fillEmoji();
  });

  _list = new VirtualList(this);
  // A click on the lists leaves the keyboard where it was: in the composer.
  _list->setFocusPolicy(Qt::NoFocus);
  _list->setFrameShape(QFrame::NoFrame);
  _list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _list->setAutoFillBackground(false);
  _list->viewport()->setAutoFillBackground(false);
  _rows = std::make_shared<EmojiRows>();
  _list->setDelegate({[this](int index, QWidget* parent) { return _emojiRow(index, parent); }, {}});
  connect(_list, &VirtualList::offsetChanged, this, [this] {
    _track();
    // Many offset changes can come in one pass of the event loop; the single-shot timer gathers
    // them into one _warm(). Starting it only when idle keeps a steady scroll from pushing the
    // call back.
    if (!_warmer.isActive()) _warmer.start(0);
  });
  _warmer.setSingleShot(true);
  connect(&_warmer, &Timer::timeout, this, [this] { _warm(); });
  // A wish answered is no longer one to give up.
  connect(&emoji_cells::shelf(), &PictureShelf::ready, this,
          [this](const QString& key) { _ahead.remove(key); });
  connect(&_scroll, &Animation::ticked, this, [this](double t) {
    _list->setOffset(_scrollFrom + (_scrollTo - _scrollFrom) * motion::easeOutCubic(t));
  });

  _gifs = new VirtualList(this);
  _gifs->setFocusPolicy(Qt::NoFocus);
  _gifs->setFrameShape(QFrame::NoFrame);
  _gifs->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _gifs->setAutoFillBackground(false);
  _gifs->viewport()->setAutoFillBackground(false);
  _gifs->setDelegate({[this](int index, QWidget* parent) { return _gifRow(index, parent); }, {}});
  _gifs->hide();

  _fade = new ScrollEdge(kFadeHeight, ChatTheme::chat(this).bar, this);
  _labels = new TabLabels(this);
  _bar = Glass::capsule(_labels, kTabBarHeight, {QMargins(0, 0, 0, 0), true, std::nullopt}, this);

  connect(&_app, &AppState::updated, this, [this](Changes what) { _onUpdated(what); });
  // These run after the children above exist: _buildBody() and _buildSideButton() end in
  // _layout(), which moves and raises the fade, the labels and the bar.
  _buildTop();
  _buildBody();
  _buildSideButton();
  // The loads run on without being waited for. The panel starts out with an empty list, and
  // _load() refills it when the groups arrive.
  detached(_load());
  detached(_app.loadStickers());
  if (_onGif) detached(_app.loadGifs());
}

EmojiPanel::~EmojiPanel() {
  // The shelf is shared with other views, so open wishes of this panel have to be given back or it
  // would go on drawing for nobody.
  _dropAhead();
}

// Opens the file dialog without blocking and waits for its answer: the chosen path, or an empty
// string when the user cancels.
QCoro::Task<QString> EmojiPanel::systemGifDialog(QWidget* parent) {
  auto* dialog = new QFileDialog(parent ? parent->window() : nullptr);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setNameFilter(QStringLiteral("GIF (*.gif)"));
  // Local files only: the upload reads the chosen path.
  dialog->setSupportedSchemes({QStringLiteral("file")});
  dialog->setDirectory(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
  const Completer<QString> picked;
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, picked](int result) {
    const QStringList files = dialog->selectedFiles();
    picked.complete(result == QDialog::Accepted && !files.isEmpty() ? files.first() : QString());
  });
  // Covers a dialog destroyed without finishing, for example together with its parent window;
  // otherwise nothing would wake the coroutine waiting below.
  QObject::connect(dialog, &QObject::destroyed, [picked] { picked.complete(QString()); });
  dialog->open();
  co_return co_await picked.wait();
}

QCoro::Task<> EmojiPanel::_load() {
  // The panel can be destroyed during any wait here. The guarded pointer turns null then, and it
  // must be checked after each wait before a member is used.
  QPointer<EmojiPanel> self(this);
  try {
    QList<EmojiGroup> groups = co_await EmojiCatalogue::groups();
    if (!self) co_return;
    // The groups are shown before the packs are asked for, so the emoji list doesn't wait for
    // sticker data. If the groups fail, the error is logged and the packs are still fetched.
    _groups = std::move(groups);
    _labels->update();
    _fillEmoji();
    _groupStrip->update();
  } catch (const std::exception& e) {
    qWarning().noquote() << "emoji catalogue: " << e.what();
  }
  QList<StickerPack> packs = co_await EmojiCatalogue::packs();
  if (!self) co_return;
  _packs = std::move(packs);
  // A sticker tab opened before the data came gets it now; one opened later receives it in
  // _buildBody().
  if (_stickerTab) _stickerTab->setData(_packs, _groups);
}

void EmojiPanel::_onUpdated(Changes what) {
  if (!(what & (Change::Stickers | Change::Prefs))) return;
  // The copy in _stickersSeen shares its data with the app's list until one of them is written to,
  // when Qt detaches it. This tells a changed list from an unchanged one without comparing
  // entries.
  const bool listChanged = !_app.stickers.isSharedWith(_stickersSeen);
  _stickersSeen = _app.stickers;
  // Recent emoji and tone are stored as preferences, so a change there can alter the list. Only
  // the open tab is refreshed; the others are filled by _buildBody() when they are opened.
  if (_tab == Tab::emoji && (what & Change::Prefs)) _fillEmoji();
  if (_tab == Tab::gifs && (what & Change::Stickers)) _fillGifs();
  if (_tab == Tab::stickers && _stickerTab && (listChanged || (what & (Change::Prefs | Change::Stickers))))
    _stickerTab->rebuild();
}

QStringList EmojiPanel::tabLabels() const {
  return _labels->labels();
}

StickerTab* EmojiPanel::stickerTab() const {
  return _stickerTab;
}

QWidget* EmojiPanel::tabBar() const {
  return _bar;
}

QWidget* EmojiPanel::groupStrip() const {
  return _groupStrip;
}

QWidget* EmojiPanel::sideButton() const {
  return _side;
}

QString EmojiPanel::_tone() const {
  return toneOf(_app.pref<QString>(kToneKey, QString()));
}

QStringList EmojiPanel::_recent() const {
  return readRecent(_app.pref<QString>(kRecentKey, QString()));
}

QStringList EmojiPanel::shownEmoji() const {
  QStringList out;
  // The emoji rows stay in memory while another tab is open, so without this check they would be
  // reported as shown. On the emoji tab the result covers the whole list, not just the part on
  // screen.
  if (_tab != Tab::emoji) return out;
  for (const EmojiRows::Row& row : _rows->rows) {
    for (const EmojiSection::Cell& c : row.cells)
      out << c.shown;
  }
  return out;
}

void EmojiPanel::switchTab(Tab tab) {
  if (tab == _tab) return;
  haptic(Feel::select);
  // Set before the calls below, which all read _tab. The running jump is stopped because it would
  // go on moving the hidden emoji list.
  _tab = tab;
  _scroll.stop();
  _labels->follow();
  _buildTop();
  _buildBody();
  _buildSideButton();
  // Needed for the GIF tab, where _buildSideButton() returns before its own _layout().
  _layout();
}

void EmojiPanel::_buildTop() {
  delete _top;
  _top = nullptr;
  // The Add button is a child of _top and was deleted with it, so the pointer must not be kept for
  // _layout().
  _gifAdd = nullptr;
  _groupStrip->setVisible(_tab == Tab::emoji);
  _searchRow->setVisible(_tab == Tab::emoji);
  if (_tab == Tab::gifs) {
    _top = new QWidget(this);
    auto* title = new QLabel(i18n::tr(QStringLiteral("Saved GIFs")), _top);
    title->setObjectName(QStringLiteral("gifTitle"));
    QFont f = title->font();
    f.setPixelSize(15);
    f.setWeight(QFont::DemiBold);
    title->setFont(f);
    title->move(14, (kStripHeight - title->sizeHint().height()) / 2);
    auto* add = new TextButton(
        QStringLiteral("plus"), i18n::tr(QStringLiteral("Add")), [this] { detached(_addGif()); }, _top);
    _gifAdd = add;
    // A child created after its parent is on screen stays hidden until it is shown.
    _top->show();
  }
}

void EmojiPanel::_buildBody() {
  _list->setVisible(_tab == Tab::emoji);
  _gifs->setVisible(_tab == Tab::gifs);
  if (_tab != Tab::gifs) {
    delete _gifEmpty;
    _gifEmpty = nullptr;
  }
  if (_tab == Tab::stickers) {
    if (!_stickerTab) {
      _stickerTab = new StickerTab(
          _app, _packs, _groups, [this](const StickerItem& item) { _sendSticker(item); }, this);
      // The sticker tab fills the whole panel, so it goes to the bottom of the stack, under the
      // fade and the floating bar.
      _stickerTab->lower();
    }
    _stickerTab->show();
  } else if (_stickerTab) {
    // The tab's view state goes with it.
    _stickerTab->deleteLater();
    // deleteLater() removes the widget only once control is back in the event loop; hiding it
    // keeps it off the screen until then.
    _stickerTab->hide();
    _stickerTab = nullptr;
  }
  if (_tab == Tab::emoji) _fillEmoji();
  if (_tab == Tab::gifs) _fillGifs();
  _layout();
}

void EmojiPanel::_buildSideButton() {
  delete _side;
  if (_tab == Tab::gifs) return;
  QWidget* button = nullptr;
  if (_tab == Tab::emoji) {
    button = new RoundButton(
        QStringLiteral("backspace"), i18n::tr(QStringLiteral("Delete")),
        [this] {
          if (_onBackspace) _onBackspace();
        },
        nullptr);
  } else {
    button = new RoundButton(
        QStringLiteral("settings"), i18n::tr(QStringLiteral("Stickers and emoji")),
        [this] { _openSettings(); }, nullptr);
  }
  auto* glass = new Glass(
      button, GlassOptions{Radii(kTabBarHeight / 2.0), QMargins(), kTabBarHeight, kTabBarHeight, true}, this);
  _side = glass;
  glass->show();
  _layout();
}

QWidget* EmojiPanel::_emojiRow(int index, QWidget* parent) {
  const EmojiRows& rows = *_rows;
  const QString key = rows.keys.value(index);
  // Past the last section there is either the "nothing" message or the blank tail, which lets the
  // last cells scroll clear of the floating bar. An index outside the keys gives an empty key and
  // also ends as a tail.
  if (key == QLatin1String("tail") || index >= rows.rows.size()) {
    if (key != QLatin1String("nothing")) return new PlainRow(kBodyTail, parent);
    auto* row = new PlainRow(120, parent);
    auto* text = new QLabel(i18n::tr(QStringLiteral("Nothing found")), row);
    text->setObjectName(QStringLiteral("nothingFound"));
    QPalette p = text->palette();
    p.setColor(QPalette::WindowText, ChatTheme::of(this).text.subtle);
    text->setPalette(p);
    auto* l = new QVBoxLayout(row);
    l->addWidget(text, 0, Qt::AlignCenter);
    return row;
  }
  const EmojiRows::Row& s = rows.rows[index];
  auto* section = new EmojiSection(s.title, s.cells, rows.columns, rows.cell, s.height, nullptr);
  // The callbacks can run after the list has dropped this row or the panel is gone, so they hold
  // guarded pointers and check both.
  QPointer<EmojiPanel> self(this);
  QPointer<EmojiSection> sec(section);
  auto* hold = new Hold(
      [self, sec](QPoint global) {
        if (!self || !sec) return;
        const int i = sec->indexAt(sec->mapFromGlobal(global));
        sec->setPressed(-1);
        if (i < 0 || !sec->cells()[i].tonable) return;
        const QRect box = sec->cellRect(i).toRect();
        // The menu gets the base emoji, not the shown one, so a new tone isn't put on top of the
        // current one. The cell is passed in global coordinates because the menu places itself
        // from them.
        detached(self->_tones(sec->cells()[i].base, QRect(sec->mapToGlobal(box.topLeft()), box.size())));
      },
      [self, sec] {
        if (!self || !sec) return;
        // A tap comes without a position, so the cell noted by the section at the press is used.
        // It is -1 over the title or past the last cell, and nothing is picked then.
        const int i = sec->_last;
        sec->setPressed(-1);
        if (i >= 0) self->_pick(sec->cells()[i].shown);
      },
      nullptr, section, parent);
  hold->installEventFilter(new PressWatch(section, hold));
  return hold;
}

// Rebuilds the rows and keys of the emoji list from the catalogue, the preferences and the query.
// The list is handed only the keys, so whatever changes a row's look must also change its key.
// That is why columns, cell size and tone are part of it, such as "8:46.5:" followed by the tone.
void EmojiPanel::_fillEmoji() {
  if (_tab != Tab::emoji) return;
  const QString tone = _tone();
  auto rows = std::make_shared<EmojiRows>();
  rows->columns = _columns;
  rows->cell = _cell;
  QStringList& keys = rows->keys;
  const QString shape =
      QString::number(_columns) + QLatin1Char(':') + QString::number(_cell) + QLatin1Char(':') + tone;
  auto cellOf = [&](const EmojiEntry& e) {
    return EmojiSection::Cell{e.tonable ? EmojiCatalogue::toned(e.emoji, tone) : e.emoji, e.emoji, e.tonable};
  };
  if (_searching()) {
    // Until the catalogue has loaded, a search shows just the tail; "nothing" would claim a result
    // that isn't known yet.
    if (!_groups.isEmpty()) {
      const QList<EmojiEntry> found = searchEmoji(_groups, _query);
      EmojiRows::Row s;
      for (const EmojiEntry& e : found)
        s.cells.append(cellOf(e));
      if (s.cells.isEmpty()) {
        keys.append(QStringLiteral("nothing"));
      } else {
        // A search section has no title, so its height is rows times cell, rounded up to keep the
        // last row whole: 17 hits in 8 columns of 46.5 give 3 * 46.5 = 139.5, so 140.
        s.height = int(std::ceil(std::ceil(double(s.cells.size()) / _columns) * _cell));
        rows->rows.append(s);
        // A long query is cut to 256 characters to keep the key short; the hash of the full text
        // tells apart queries that begin alike.
        keys.append(QStringLiteral("search:") + shape + QLatin1Char(':') + _query.left(256) +
                    QLatin1Char(':') + QString::number(qHash(_query)));
      }
    }
  } else if (!_groups.isEmpty()) {
    const QStringList recent = _recent();
    const QList<double> offsets = groupOffsets(_groups, recent.size(), _columns, _cell);
    if (!recent.isEmpty()) {
      EmojiRows::Row s;
      s.title = i18n::tr(QStringLiteral("Recent"));
      // Recent emoji are stored as they were picked, tone included, so they appear as they are and
      // offer no tone menu. The first group's offset equals the height of this section.
      const QStringList shown = recent.mid(0, kRecentRows * _columns);
      for (const QString& e : shown)
        s.cells.append({e, e, false});
      s.height = int(std::lround(offsets.value(0)));
      rows->rows.append(s);
      keys.append(QStringLiteral("recent:") + shape + QLatin1Char(':') + shown.join(QLatin1Char(' ')));
    }
    // The end of the last group, which stands in for the offset of a next one when its height is
    // worked out.
    const double end =
        offsets.last() + rowsOf(_groups.last().entries.size(), _columns) * _cell + kTitleHeight;
    for (int g = 0; g < _groups.size(); ++g) {
      EmojiRows::Row s;
      s.title = i18n::tr(_groups[g].name);
      for (const EmojiEntry& e : _groups[g].entries)
        s.cells.append(cellOf(e));
      const double next = g + 1 < offsets.size() ? offsets[g + 1] : end;
      // Heights are differences of rounded offsets, not rounded heights, so errors don't add up.
      // Offsets 0, 100.4, 200.8 and 301.2 give heights of 100, 101 and 100, together 301; rounding
      // 100.4 three times would give 300. Rows thus stay within half a point of the offsets that
      // _jump() and _track() use.
      s.height = int(std::lround(next) - std::lround(offsets[g]));
      rows->rows.append(s);
      keys.append(QStringLiteral("g%1:").arg(g) + shape);
    }
  }
  keys.append(QStringLiteral("tail"));
  // Must be swapped in before setKeys(), because _emojiRow() looks up keys and cells in _rows by
  // index.
  _rows = rows;
  _warmer.start(0);
  _list->setKeys(keys);
  // New rows make the last walk of _prime() worthless even at the same width; -1 matches no width
  // and lets it run again.
  _primedWidth = -1;
  _prime();
  _groupStrip->setMarked(_searching() ? std::nullopt : std::optional<int>(_marked));
}

// Keeps a window of kWarmAhead cells, from the first row on screen onwards, wished for on the
// shelf. _ahead maps each open wish to its cell's number counted over all sections. When the
// window moves, wishes that left it are dropped and only the newly covered cells are looked at.
void EmojiPanel::_warm() {
  if (_tab != Tab::emoji || !_rows) {
    _dropAhead();
    return;
  }
  const QList<EmojiRows::Row>& rows = _rows->rows;
  // The first cell on screen, counted over every section.
  const int first = std::max(0, _list->visibleRange().first);
  qsizetype start = 0;
  for (int i = 0; i < std::min<int>(first, int(rows.size())); ++i)
    start += rows[i].cells.size();
  if (first < rows.size()) {
    if (const QWidget* row = _list->widgetFor(_list->keyAt(first))) {
      // How far the row's cells have moved above the top of the list, title not counted. With no
      // title, a row at y = -200, cells of 44 and 8 columns, 200 / 44 gives 4 whole rows, so 32
      // cells are skipped. Counting whole rows also means that small scroll steps leave the window
      // as it is.
      const double into = -row->y() - (rows[first].title.isEmpty() ? 0 : kTitleHeight);
      if (into > 0) start += qsizetype(into / _cell) * _columns;
    }
  }
  const double dpr = devicePixelRatioF();
  const int px = emoji_cells::pixelsOf(_cell, dpr);
  // A new list numbers its cells afresh, and a new pixel size changes the shelf keys, so the old
  // wishes and window no longer fit.
  if (_rows != _aheadRows || px != _aheadPx) {
    _dropAhead();
    _aheadRows = _rows;
    _aheadPx = px;
  }
  const qsizetype end = start + kWarmAhead;
  if (start == _aheadStart && end == _aheadEnd) return;
  // The wishes that fell out of the window are given up.
  for (auto it = _ahead.begin(); it != _ahead.end();) {
    if (*it < start || *it >= end) {
      emoji_cells::shelf().drop(it.key());
      it = _ahead.erase(it);
    } else {
      ++it;
    }
  }
  // Those that came into it are wished for, behind the cells on screen.
  qsizetype at = 0;
  for (const EmojiRows::Row& row : rows) {
    if (at >= end) break;
    const qsizetype next = at + row.cells.size();
    for (qsizetype i = std::max(at, start); i < std::min(next, end); ++i) {
      // Cells inside the previous window were handled on an earlier run. After _dropAhead() the
      // old window is -1 to -1, so this skips none.
      if (i >= _aheadStart && i < _aheadEnd) continue;
      const QString& emoji = row.cells[i - at].shown;
      const QString key = emoji_cells::emojiKey(emoji, px);
      // The same emoji can stand under Recent and in its group. One wish per key is enough, and
      // each wish made here is matched by one drop or one answer.
      if (emoji_cells::shelf().find(key) || _ahead.contains(key)) continue;
      _ahead.insert(key, i);
      emoji_cells::want(key, emoji, px, dpr, font(), true);
    }
    at = next;
  }
  _aheadStart = start;
  _aheadEnd = end;
}

// Gives every open wish back to the shelf and forgets the window, so that the next _warm() starts
// from scratch.
void EmojiPanel::_dropAhead() {
  for (auto it = _ahead.cbegin(); it != _ahead.cend(); ++it)
    emoji_cells::shelf().drop(it.key());
  _ahead.clear();
  _aheadStart = _aheadEnd = -1;
}

// Scrolls to each row in turn and then back, once per width, so the list has met every row before
// _jump() and _track() set its offsets against groupOffsets(). Searches and lists with nothing but
// the tail are left out.
void EmojiPanel::_prime() {
  const int width = _list->viewport()->width();
  if (_priming || _searching() || _tab != Tab::emoji || width == _primedWidth || _list->count() < 2) return;
  // The scrolling below emits offsetChanged, which calls _track(). The flag stops that from
  // marking groups along the way and from starting this walk again.
  _priming = true;
  const double at = _list->offset();
  for (const QString& key : _list->keys())
    _list->scrollToKey(key);
  _list->setOffset(at);
  _primedWidth = width;
  _priming = false;
}

QWidget* EmojiPanel::_gifRow(int index, QWidget* parent) {
  const int side = _gifSide;
  // The row after the last GIF is the blank tail; a partly filled last row ends at the list's size
  // in the loop below.
  if (index * kGifColumns >= _gifRows.size()) return new PlainRow(kBodyTail, parent);
  auto* row = new PlainRow(side + kGifGap, parent);
  QPointer<EmojiPanel> self(this);
  for (int j = index * kGifColumns; j < std::min<int>((index + 1) * kGifColumns, int(_gifRows.size())); ++j) {
    // A copy, because the callbacks keep it: _gifRows may be replaced while this row still exists,
    // and an index would then point at another GIF.
    const SavedGif gif = _gifRows[j];
    auto* picture =
        new FileImageView(app_media::of(_app), gif.file, BoxFit::cover, {}, false, true, side, nullptr);
    picture->setFixedSize(side, side);
    // Lets presses pass through the picture to the Hold around it, which sends the GIF on a tap
    // and offers to remove it on a long press.
    picture->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* hold = new Hold(
        [self, gif](QPoint) {
          if (self) detached(self->_removeGif(gif.id));
        },
        [self, gif] {
          if (self && self->_onGif) self->_onGif(gif.file);
        },
        nullptr, picture);
    hold->setFixedSize(side, side);
    auto* tile = new Pressable(hold, 0.94, row);
    // Each tile has the gap on its left, so with a side of 100 the second column starts at 4 + 104
    // = 108. Rows are one gap taller than the tile, half of it above and half below.
    tile->setGeometry(kGifGap + (j % kGifColumns) * (side + kGifGap), kGifGap / 2, side, side);
  }
  return row;
}

void EmojiPanel::_fillGifs() {
  if (_tab != Tab::gifs) return;
  delete _gifEmpty;
  _gifEmpty = nullptr;
  _gifRows = _app.gifs;
  if (_gifRows.isEmpty()) {
    _gifs->setKeys({});
    auto* hint = new QLabel(
        i18n::tr(QStringLiteral(
            "No saved GIFs yet. Hold a GIF in a chat and choose \"Save GIF\", or add one from your files.")),
        this);
    hint->setObjectName(QStringLiteral("gifHint"));
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignCenter);
    QFont f = hint->font();
    f.setPixelSize(kHintFont);
    hint->setFont(f);
    QPalette p = hint->palette();
    p.setColor(QPalette::WindowText, ChatTheme::of(this).text.subtle);
    hint->setPalette(p);
    _gifEmpty = hint;
    hint->show();
    // Places the hint. When the grid width has changed, _layout() calls this method again, which
    // deletes the hint and makes a new one, so the local pointer must not be used after this call.
    _layout();
    return;
  }
  // Takes the gaps between and beside the tiles off the width before dividing: in three columns,
  // 320 would give (320 - 16) / 3 = 101. Before the list has a real width the result could fall
  // below one, hence the bound.
  _gifSide = std::max(1, (_gifs->viewport()->width() - (kGifColumns + 1) * kGifGap) / kGifColumns);
  QList<VirtualList::Key> keys;
  for (int i = 0; i < _gifRows.size(); i += kGifColumns) {
    // The key holds the tile side and the ids of the row's GIFs and files, so a new width or a
    // changed GIF gives the row a new key.
    QString key = QStringLiteral("gifs:") + QString::number(_gifSide);
    for (int j = i; j < std::min<int>(i + kGifColumns, int(_gifRows.size())); ++j)
      key += QLatin1Char(':') + QString::number(_gifRows[j].id) + QLatin1Char('/') +
             QString::number(_gifRows[j].file.id);
    keys.append(key);
  }
  keys.append(QStringLiteral("tail"));
  _gifs->setKeys(keys);
}

// Places everything from the top down: the tab's header, the body in what is left, then the fade,
// bar and side button over the body's lower edge. It may refill a list whose width changed, and it
// runs again whenever a part is rebuilt.
void EmojiPanel::_layout() {
  const int w = width(), h = height();
  int top = 0;
  if (_tab == Tab::emoji) {
    _groupStrip->setGeometry(kSidePad, 0, std::max(0, w - 2 * kSidePad),
                             _groups.isEmpty() ? 0 : kStripHeight);
    _groupStrip->setVisible(!_groups.isEmpty());
    top = _groups.isEmpty() ? 4 : kStripHeight;
    _searchRow->setGeometry(kSidePad, top, std::max(0, w - 2 * kSidePad), kSearchHeight);
    // The field starts at 32, right of the icon SearchBox paints, and ends 8 before the box does,
    // which makes the 40.
    _search->setGeometry(32, 0, std::max(0, _searchRow->width() - 40), kSearchHeight);
    top += kSearchHeight + 4;
  } else if (_tab == Tab::gifs && _top) {
    _top->setGeometry(0, 0, w, kStripHeight);
    if (_gifAdd) _gifAdd->move(w - _gifAdd->width() - 10, (kStripHeight - _gifAdd->height()) / 2);
    top = kStripHeight;
  }
  const QRect body(0, top, w, std::max(0, h - top));
  const int inner = body.width();
  if (_tab == Tab::emoji) {
    const int columns = columnsFor(inner);
    // The cells share the full width, so the size is usually fractional: 372 in 8 columns gives
    // 46.5. The comparison below allows a tiny difference so that rounding noise doesn't rebuild
    // the list.
    const double cell = double(inner) / columns;
    const bool reshaped = columns != _columns || std::abs(cell - _cell) > 1e-9;
    _columns = columns;
    _cell = cell;
    // Comes before the refill, because _prime() at its end reads the list's new width.
    _list->setGeometry(body);
    if (reshaped) _fillEmoji();
  } else if (_tab == Tab::gifs) {
    // The tiles bring a gap of their own at either side. Widening the grid by that gap puts the
    // outer tiles exactly at kSidePad.
    const QRect grid = body.adjusted(kSidePad - kGifGap, 0, kGifGap - kSidePad, 0);
    const bool widthChanged = _gifs->width() != grid.width();
    _gifs->setGeometry(grid);
    if (widthChanged) _fillGifs();
    if (_gifEmpty) _gifEmpty->setGeometry(body.adjusted(24, 0, -24, -kBodyTail));
  } else if (_stickerTab) {
    _stickerTab->setGeometry(0, 0, w, h);
  }
  _fade->setGeometry(0, h - kFadeHeight, w, kFadeHeight);
  _fade->setColor(ChatTheme::chat(this).bar);
  // The order of raising sets the stack: the fade covers the body, and the bar and the side button
  // lie above the fade.
  _fade->raise();
  const int barW = _labels->width();
  const int sideW = _side ? kTabBarHeight + kSideGap : 0;
  const int barX = (w - barW) / 2;
  const int barY = h - kTabBarBottom - kTabBarHeight;
  _bar->setGeometry(barX, barY, barW, kTabBarHeight);
  _bar->raise();
  if (_side) {
    // The bar is centred without regard to the button, which sits to its right. In a narrow panel
    // the button moves left so that it still ends kSideGap before the edge.
    _side->setGeometry(std::min(barX + barW + kSideGap, w - sideW), barY, kTabBarHeight, kTabBarHeight);
    _side->raise();
  }
}

void EmojiPanel::resizeEvent(QResizeEvent*) {
  _layout();
  _prime();
}

void EmojiPanel::showEvent(QShowEvent*) {
  _prime();
}

void EmojiPanel::changeEvent(QEvent* event) {
  // A theme change: the fade takes the new panel colour.
  if (event->type() == QEvent::PaletteChange) _fade->setColor(ChatTheme::chat(this).bar);
  QWidget::changeEvent(event);
}

void EmojiPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Repainted on every frame of a scroll: filled band by band on this thread.
  paint_bands::fillRect(p, rect(), ChatTheme::chat(this).bar);
}

void EmojiPanel::_jump(int group) {
  if (_searching() || _groups.isEmpty() || group < 0 || group >= _groups.size()) return;
  _marked = group;
  _groupStrip->setMarked(group);
  // The list has to know its rows before maxOffset() is asked for below.
  _prime();
  const QList<double> offsets = groupOffsets(_groups, _recent().size(), _columns, _cell);
  _scroll.stop();
  _scrollFrom = _list->offset();
  // The last groups can be too short to reach the top of the list, so the target stops at the end
  // of the scroll range.
  _scrollTo = std::clamp(offsets[group], 0.0, _list->maxOffset());
  _scroll.setDuration(motionTime(this, kJumpMs));
  if (_scroll.duration().count() == 0) {
    _list->setOffset(_scrollTo);
  } else {
    _scroll.forward(0);
  }
}

void EmojiPanel::_track() {
  // Marks from scrolling make sense only for the grouped list: search results have no groups, and
  // the offsets seen during _prime() aren't the user's.
  if (_priming || _searching() || _tab != Tab::emoji || _groups.isEmpty()) return;
  _prime();
  const int marked = trackedGroup(groupOffsets(_groups, _recent().size(), _columns, _cell), _list->offset());
  if (marked == _marked) return;
  _marked = marked;
  _groupStrip->setMarked(marked);
}

void EmojiPanel::_pick(const QString& emoji) {
  haptic(Feel::tick);
  if (_onEmoji) _onEmoji(emoji);
  // Stores the emoji as picked, tone included, and trims the list to the current column count.
  detached(_app.setPref(kRecentKey, withPicked(_recent(), emoji, _columns).join(QLatin1Char(' '))));
}

// The emoji is taken by value because the coroutine needs it after the menu has closed, when a
// reference to the caller's cell might be dead.
QCoro::Task<> EmojiPanel::_tones(QString emoji, QRect cellGlobal) {
  QPointer<EmojiPanel> self(this);
  auto* menu = new ToneMenu(this, cellGlobal, emoji);
  const Completer<ModalLayer::Result> result = menu->result();
  menu->open();
  const ModalLayer::Result chosen = co_await result.wait();
  // A menu closed without a choice gives no result, and both tone and list stay as they are.
  if (!self || !chosen) co_return;
  const int index = chosen->toInt();
  // ToneRow puts the plain emoji first, so index 0 means no tone and index 3 is the third tone,
  // tones()[2].
  const QString tone = index <= 0 ? QString() : EmojiCatalogue::tones().value(index - 1);
  AppState& app = _app;
  co_await app.setPref(kToneKey, tone);
  if (!self) co_return;
  // Runs after the preference is set, because _fillEmoji() reads the tone from there; the whole
  // list takes the new tone, not just this emoji.
  _fillEmoji();
  _pick(EmojiCatalogue::toned(emoji, tone));
}

QCoro::Task<> EmojiPanel::_addGif() {
  QPointer<EmojiPanel> self(this);
  const StillShown shown(this);
  AppState& app = _app;
  try {
    // A copy of the function, so it stays alive while the dialog is open even if the panel goes
    // away.
    const GifDialog dialog = _gifDialog;
    const QString path = co_await dialog(this);
    if (path.isEmpty() || !self || !shown) co_return;
    // Holding the client keeps it alive through the upload, even if the app replaces or clears its
    // own pointer meanwhile.
    const std::shared_ptr<Api> client = app.api;
    if (!client) throw ApiException(0, QStringLiteral("not signed in"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
    UploadOptions upload;
    upload.bytes = file.readAll();
    upload.name = QFileInfo(path).fileName();
    const FileRef uploaded = co_await client->upload(path, std::move(upload));
    // The panel isn't checked between upload and save: closing it doesn't cancel an upload under
    // way. The app is reached through the local reference, and only the error messages below need
    // the panel.
    co_await app.saveGif(uploaded.id);
  } catch (const ApiException& e) {
    if (self && shown) widgets::toast(self, i18n::trError(e.error()));
  } catch (const std::exception& e) {
    if (self && shown) widgets::toast(self, i18n::trError(QString::fromUtf8(e.what())));
  }
}

QCoro::Task<> EmojiPanel::_removeGif(qint64 gifId) {
  QPointer<EmojiPanel> self(this);
  AppState& app = _app;
  const QString title = i18n::tr(QStringLiteral("Remove from saved GIFs?"));
  const QString action = i18n::tr(QStringLiteral("Remove"));
  const bool sure = co_await dialogs::confirm(this, title, QString(), action);
  // Nothing is removed when the user declines or when the panel is gone by the time the answer
  // comes.
  if (!sure || !self) co_return;
  try {
    co_await app.removeGif(gifId);
  } catch (const ApiException& e) {
    if (self) widgets::toast(self, i18n::trError(e.error()));
  } catch (const std::exception& e) {
    if (self) widgets::toast(self, i18n::trError(QString::fromUtf8(e.what())));
  }
}

void EmojiPanel::_sendSticker(const StickerItem& item) {
  if (!_onSticker) return;
  // An item is sent either by the file id of its sticker or by its asset, the other field staying
  // empty; an item with neither sends nothing.
  if (item.sticker) {
    _onSticker(StickerChoice{item.sticker->file.id, std::nullopt});
  } else if (item.asset) {
    _onSticker(StickerChoice{std::nullopt, *item.asset});
  }
}

void EmojiPanel::_openSettings() {
  haptic(Feel::select);
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  // The route's builder takes the app, not the panel, so it doesn't depend on the panel still
  // being there when it runs.
  AppState* app = &_app;
  detached(
      nav->push(widgets::macRoute([app] { return routes::settingsPage(*app, SettingsPage::stickers); })));
}

}  // namespace lk
