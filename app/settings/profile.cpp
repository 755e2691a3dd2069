/*
 * Builds the widgets of a profile: the photo header, the tappable info fields, the shared media
 * panel with its four tabs, and the full-page viewer. SharedMedia owns the flow: a picked tab
 * calls select, which redraws from the lists already fetched and starts _load, which redraws again
 * once its answer is in. Picture tabs go through MediaGrid and MediaTile, which fetch and decode
 * near the visible area; the other tabs become rows on a card. Work that awaits runs as detached
 * coroutines, so each checks after the wait that its widget still exists.
 */
#include "settings/profile.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QIcon>
#include <QJsonArray>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWheelEvent>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <cmath>

#include <qcoro/qcorofuture.h>

#include "base/errors.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "base/saved_files.h"
#include "base/workers.h"
#include "core/api.h"
#include "core/app_media.h"
#include "core/state.h"
#include "kit/file_image.h"
#include "kit/icons.h"
#include "kit/media.h"
#include "kit/media_source.h"
#include "kit/navigator.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "media/video_bubble.h"
#include "media/voice_player.h"
#include "settings/info_text.h"
#include "settings/near_view.h"
#include "shared/settings_rows.h"

namespace lk {

using namespace profile;
using namespace info_text;

namespace {

// The colour is taken by value, so the caller's copy keeps its own alpha; alpha runs from 0
// (clear) to 1 (opaque).
QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(alpha);
  return c;
}

// Wraps a bare file id so that the media source can be asked for it. Only the id varies; the name
// and type are the same for every picture.
FileRef pictureOf(qint64 fileId) {
  FileRef f;
  f.id = fileId;
  f.name = QStringLiteral("avatar");
  f.mime = QStringLiteral("image/jpeg");
  return f;
}

// The middle square of a picture file, decoded to cover side × side pixels
// (smaller pictures as they are). Null when it cannot be read within the
// reader's limits.
QImage coverSquare(const QString& path, int side) {
  // The callback picks the decode size from the stored size: 4000 × 2000 with side 200 gives 400 ×
  // 200, the smallest size with that shape that still covers the square. An empty size leaves a
  // picture undersized in either direction unscaled.
  const QImage image = file_image::read(path, [side](QSize size) {
    if (size.width() <= side || size.height() <= side) return QSize();
    return size.scaled(side, side, Qt::KeepAspectRatioByExpanding);
  });
  if (image.isNull()) return image;
  // The shorter edge sets the square and the rest is cut equally from both ends. For 400 × 200
  // that is 200 × 200 starting at x 100. A picture smaller than side gives a smaller square, which
  // the tile stretches when it paints.
  const int s = std::min(image.width(), image.height());
  return image.copy((image.width() - s) / 2, (image.height() - s) / 2, s, s);
}

// A tappable row: leading tile, title over subtitle.
class ListRow : public QWidget {
 public:
  // leading may be null and onTap may be empty; without a handler the row keeps the normal cursor
  // and ignores clicks. The subtitle colour comes from the caller, while the title colour has to
  // wait for showEvent.
  ListRow(QWidget* leading, QString title, QString subtitle, int subtitleLines, QColor subtitleColor,
          std::function<void()> onTap, QWidget* parent = nullptr)
      : QWidget(parent), _onTap(std::move(onTap)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(12);
    if (leading) row->addWidget(leading, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* head = plainLabel(title, this);
    head->setObjectName(QStringLiteral("rowTitle"));
    head->setFont(sized(font(), 15, QFont::DemiBold));
    // An ignored width hint keeps a long title from widening the row and, through it, the whole
    // panel.
    head->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _head = head;
    texts->addWidget(head);
    auto* sub = plainLabel(subtitle, this);
    sub->setObjectName(QStringLiteral("rowSubtitle"));
    sub->setFont(sized(font(), 13));
    sub->setWordWrap(subtitleLines > 1);
    // A wrapped label would grow with its text, so its height is capped at the allowed lines plus
    // 2 pixels of slack.
    if (subtitleLines > 1) sub->setMaximumHeight(QFontMetrics(sub->font()).lineSpacing() * subtitleLines + 2);
    sub->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    sub->setStyleSheet(QStringLiteral("color: %1").arg(subtitleColor.name(QColor::HexArgb)));
    texts->addWidget(sub);
    row->addLayout(texts, 1);
    if (_onTap) setCursor(Qt::PointingHandCursor);
  }

 protected:
  void showEvent(QShowEvent* e) override {
    QWidget::showEvent(e);
    // The window's theme is known once shown.
    _head->setStyleSheet(QStringLiteral("color: %1").arg(ink(this).name(QColor::HexArgb)));
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }

 private:
  std::function<void()> _onTap;
  QLabel* _head;
};

// A rounded tile with an icon or a letter.
class LeadTile : public QWidget {
 public:
  // A non-empty icon wins over the letter, so callers pass one and leave the other empty. A fully
  // transparent fill draws no tile behind it.
  LeadTile(QColor fill, QString icon, QString letter, QColor color, int iconSize, QWidget* parent = nullptr)
      : QWidget(parent),
        _fill(fill),
        _icon(std::move(icon)),
        _letter(std::move(letter)),
        _color(color),
        _iconSize(iconSize) {
    setFixedSize(kLeadTile, kLeadTile);
    // Lets clicks on the tile fall through to the row around it, which holds the tap handler.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  const QString& letter() const { return _letter; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (_fill.alpha() > 0) {
      QPainterPath path;
      path.addRoundedRect(QRectF(rect()), kLeadRadius, kLeadRadius);
      p.fillPath(path, _fill);
    }
    if (!_icon.isEmpty()) {
      icons::paint(p, QRectF(rect()), _icon, _iconSize, _color);
      return;
    }
    p.setPen(_color);
    p.setFont(sized(font(), kLetterSize, QFont::ExtraBold));
    p.drawText(rect(), Qt::AlignCenter, _letter);
  }

 private:
  QColor _fill;
  QString _icon;
  QString _letter;
  QColor _color;
  int _iconSize;
};

// The tab bar: four segments, the chosen one on a pill that slides.
class TabBar : public QWidget {
 public:
  // onPick only reports the click. The owner answers by calling setKind, which moves the pill and
  // does not report back, so the two cannot loop.
  TabBar(std::function<void(ProfileKind)> onPick, QWidget* parent)
      : QWidget(parent), _onPick(std::move(onPick)) {
    setObjectName(QStringLiteral("mediaTabs"));
    setFixedHeight(kTabBar);
    _anim.setDuration(150);
    _anim.setEasingCurve(QEasingCurve::OutCubic);
    connect(&_anim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      _pill = v.toDouble();
      update();
    });
  }
  // Relies on the enum values running from 0 to 3 in the order of the painted labels, since the
  // value is used as the pill's position.
  void setKind(ProfileKind kind) {
    const double to = int(kind);
    _kind = kind;
    // Before the bar is shown there is nothing to slide, so the pill jumps straight to its
    // segment.
    if (!isVisible()) {
      _pill = to;
      update();
      return;
    }
    _anim.stop();
    // Starts from where the pill is now, not from the last chosen tab, so a pick made during a
    // slide carries on without a jump.
    _anim.setStartValue(_pill);
    _anim.setEndValue(to);
    _anim.start();
  }
  QRect segment(ProfileKind kind) const {
    const QRect inner = rect().adjusted(kTabInset, kTabInset, -kTabInset, -kTabInset);
    // Whole-pixel division: an inner width of 402 gives four segments of 100 and leaves 2 pixels
    // at the right that belong to no segment, so a click there picks nothing.
    const int w = inner.width() / 4;
    return QRect(inner.x() + int(kind) * w, inner.y(), w, inner.height());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const ChatColors& c = ChatTheme::chat(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath bar;
    bar.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kTabRadius, kTabRadius);
    p.fillPath(bar, c.surface);
    p.setPen(QPen(c.border, 1));
    p.drawPath(bar);
    const QRect first = segment(ProfileKind::media);
    // _pill counts in segments, not pixels, so 1.5 lies halfway between the second and third tab
    // and a resize during a slide needs no correction.
    QRectF pill(first.x() + _pill * first.width(), first.y(), first.width(), first.height());
    QPainterPath chosen;
    chosen.addRoundedRect(pill, kTabPillRadius, kTabPillRadius);
    p.fillPath(chosen, c.background);
    static const char* const kLabels[] = {"Media", "Files", "Voice", "Links"};
    for (ProfileKind k : kKinds) {
      p.setPen(ink(this));
      p.setFont(sized(font(), kTabText, k == _kind ? QFont::Bold : QFont::Medium));
      p.drawText(segment(k), Qt::AlignCenter | Qt::TextSingleLine, t(kLabels[int(k)]));
    }
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    for (ProfileKind k : kKinds) {
      if (segment(k).contains(e->position().toPoint())) {
        _onPick(k);
        return;
      }
    }
  }

 private:
  std::function<void(ProfileKind)> _onPick;
  ProfileKind _kind = ProfileKind::media;
  double _pill = 0;
  QVariantAnimation _anim;
};

// The picture grid: three square columns. Tiles get their views only while
// within a screen of the visible part, so a long chat fetches and decodes
// only what can be seen soon.
class MediaGrid : public QWidget {
 public:
  // Keeps its own copy of the messages. Tiles are known by their index in that list, which stays
  // unchanged for the life of the grid; new contents mean a new grid.
  MediaGrid(AppState& app, QList<Message> items, std::function<void(const Message&)> onOpen, QWidget* parent)
      : QWidget(parent), _app(app), _items(std::move(items)), _onOpen(std::move(onOpen)) {
    setObjectName(QStringLiteral("mediaGrid"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override {
    // Rounds up to whole rows: with three columns, 7 messages give (7 + 2) / 3 = 3 rows, and 3
    // rows have 2 gaps between them. An empty list is 0 high, not minus one gap.
    const int rows = int((_items.size() + kGridColumns - 1) / kGridColumns);
    if (rows == 0) return 0;
    return rows * tileSide(w) + (rows - 1) * kGridGap;
  }
  QSize sizeHint() const override { return {360, heightForWidth(360)}; }
  QRect tileRect(int index) const {
    const int side = tileSide(width());
    const int row = index / kGridColumns;
    const int col = index % kGridColumns;
    return QRect(col * (side + kGridGap), row * (side + kGridGap), side, side);
  }
  // The realised tile views, by message index.
  const QHash<int, QWidget*>& views() const { return _views; }

 protected:
  // Attaches the visibility tracker only now and then fills the tiles at once, because realise
  // does nothing while the grid is hidden.
  void showEvent(QShowEvent* e) override {
    QWidget::showEvent(e);
    _near.attach();
    realise();
  }
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    // The height follows from the width alone, so the further resize this may cause computes the
    // same height again and the chain ends.
    setFixedHeight(heightForWidth(width()));
    for (auto it = _views.begin(); it != _views.end(); ++it)
      it.value()->setGeometry(tileRect(it.key()));
    realise();
  }
  // Draws only the tiles of files that are not images: a dark square, a play icon and, when known,
  // the length. Image tiles are left to their child views, and a message without a file stays
  // blank.
  void paintEvent(QPaintEvent* e) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRect dirty = e->rect();
    // Starts at the first row touching the dirty area and stops at the first tile below it, so the
    // cost depends on what is exposed, not on the length of the chat.
    for (int i = firstRow(dirty.top()) * kGridColumns; i < _items.size(); ++i) {
      const QRect r = tileRect(i);
      if (r.top() > dirty.bottom()) break;
      const Message& m = _items[i];
      if (!m.file || m.file->isImage()) continue;
      p.fillRect(r, QColor::fromRgba(kVideoTile));
      icons::paint(p, QRectF(r), QStringLiteral("play"), kPlayIcon, withAlpha(Qt::white, 0.7));
      if (m.duration > 0) {
        p.setPen(Qt::white);
        p.setFont(sized(font(), 13, QFont::DemiBold));
        p.drawText(r.adjusted(0, 0, -6, -4), Qt::AlignRight | Qt::AlignBottom, media::clock(m.duration));
      }
    }
  }
  // The child views let the mouse through, so every click lands here and is matched by geometry.
  // That also makes pictures clickable before their view exists.
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    const QPoint at = e->position().toPoint();
    for (int i = firstRow(at.y()) * kGridColumns; i < _items.size(); ++i) {
      if (tileRect(i).contains(at)) {
        _onOpen(_items[i]);
        return;
      }
      // A click in a gap matches no tile. Once the tiles start below the pointer, none of the
      // later ones can match either.
      if (tileRect(i).top() > at.y()) return;
    }
  }

 private:
  // The gaps are taken off before dividing, and the floor of 1 keeps the side positive in a very
  // narrow grid.
  static int tileSide(int w) { return std::max(1, (w - (kGridColumns - 1) * kGridGap) / kGridColumns); }
  int firstRow(int y) const {
    const int step = tileSide(width()) + kGridGap;
    // The wanted area may reach above the grid, so a negative y is held at row 0.
    return std::max(0, y / std::max(1, step));
  }
  // Brings the child views in line with the wanted area: drops those outside the index range first
  // to last, then creates the missing ones. It may be called as often as needed, since views
  // already in range are left alone.
  void realise() {
    if (!isVisible() || width() <= 0) return;
    const QRect want = _near.wanted();
    const int step = tileSide(width()) + kGridGap;
    int first = 0;
    int end = 0;
    if (!want.isEmpty()) {
      first = firstRow(want.top()) * kGridColumns;
      // One past the last wanted index. With a step of 102 and a bottom at 250 the last row is 2,
      // so three rows or 9 tiles in three columns are wanted, cut to the number of messages. An
      // empty area leaves the range at 0 to 0 and clears all views.
      end = int(std::min<qsizetype>(_items.size(), (want.bottom() / step + 1) * qsizetype(kGridColumns)));
    }
    for (auto it = _views.begin(); it != _views.end();) {
      if (it.key() >= first && it.key() < end) {
        ++it;
        continue;
      }
      // Deleting a tile also cancels its decode if that has not begun; a tile that comes back into
      // range is loaded anew through the source.
      delete it.value();
      it = _views.erase(it);
    }
    MediaSource* source = app_media::of(_app);
    for (int i = first; i < end; ++i) {
      if (_views.contains(i)) continue;
      const Message& m = _items[i];
      if (!m.file || !m.file->isImage()) continue;
      auto* view = new MediaTile(source, *m.file, this);
      view->setObjectName(QStringLiteral("mediaTile"));
      view->setAttribute(Qt::WA_TransparentForMouseEvents);
      // The geometry has to be set before show, because the tile starts loading when shown and
      // takes its decode size from its width at that moment.
      view->setGeometry(tileRect(i));
      view->show();
      _views.insert(i, view);
    }
  }

  AppState& _app;
  QList<Message> _items;
  std::function<void(const Message&)> _onOpen;
  QHash<int, QWidget*> _views;
  // Declared last, so it is destroyed before the views and messages that its callback uses.
  NearView _near{this, [this] { realise(); }};
};

// A picture that zooms with the wheel about the pointer and pans by dragging.
class ZoomPicture : public QWidget {
 public:
  // Takes over the picture widget as a child and makes it ignore the mouse, so that wheel and drag
  // events reach this widget instead.
  ZoomPicture(QWidget* picture, QWidget* parent) : QWidget(parent), _picture(picture) {
    _picture->setParent(this);
    _picture->setAttribute(Qt::WA_TransparentForMouseEvents);
    setCursor(Qt::OpenHandCursor);
  }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }
  void wheelEvent(QWheelEvent* e) override {
    const double before = _zoom;
    // The power makes zooming multiplicative: a usual wheel notch of 120 gives a factor of about
    // 1.2, and the same notch back undoes it. The limits are 1, the page-filling size, and 6.
    _zoom = std::clamp(_zoom * std::pow(1.0015, e->angleDelta().y()), 1.0, 6.0);
    // Pointer and pan are both measured from the centre of the page. With the pointer 100 right of
    // it and no pan, going from 1 to 2 sets the pan to 100 - 100 × 2 = -100.
    const QPointF at = e->position() - QPointF(width() / 2.0, height() / 2.0);
    // The point under the pointer stays put.
    _pan = at - (at - _pan) * (_zoom / before);
    place();
    e->accept();
  }
  void mousePressEvent(QMouseEvent* e) override { _last = e->position(); }
  void mouseMoveEvent(QMouseEvent* e) override {
    _pan += e->position() - _last;
    _last = e->position();
    place();
  }

 private:
  // The single place where the pan is limited and the geometry applied, so handlers may change
  // _zoom and _pan freely as long as they call this afterwards.
  void place() {
    if (_zoom <= 1.0) _pan = {};
    const double w = width() * _zoom;
    const double h = height() * _zoom;
    // The picture never leaves the page.
    const double mx = (w - width()) / 2.0;
    // Half of the overhang is the furthest the picture may shift: a page 400 wide at zoom 2 holds
    // a picture 800 wide, so the pan stays between -200 and 200. At zoom 1 the limit is 0.
    const double my = (h - height()) / 2.0;
    _pan.setX(std::clamp(_pan.x(), -mx, mx));
    _pan.setY(std::clamp(_pan.y(), -my, my));
    _picture->setGeometry(
        QRectF((width() - w) / 2.0 + _pan.x(), (height() - h) / 2.0 + _pan.y(), w, h).toAlignedRect());
  }

  QWidget* _picture;
  double _zoom = 1;
  QPointF _pan;
  QPointF _last;
};

}  // namespace

// --- helpers -------------------------------------------------------------------

QString profile::kindName(ProfileKind kind) {
  switch (kind) {
    case ProfileKind::media:
      return QStringLiteral("media");
    case ProfileKind::files:
      return QStringLiteral("files");
    case ProfileKind::voice:
      return QStringLiteral("voice");
    case ProfileKind::links:
      return QStringLiteral("links");
  }
  return {};
}

// Finds web links in a message, in order and with repeats kept. A link runs up to the next white
// space, quote or angle bracket, so punctuation directly after it is included. The title is the
// host, or the whole link when no host can be read.
QList<LinkItem> profile::_links(const QString& text) {
  static const QRegularExpression kLink(QStringLiteral("https?://[^\\s<>\"]+"),
                                        QRegularExpression::UseUnicodePropertiesOption);
  // The matcher refuses a text with a lone surrogate as a whole: those become U+FFFD.
  QString clean = text;
  // A proper surrogate pair is stepped over as a unit; only an unpaired half is replaced. Each
  // replacement is one code unit for one, so the length of the text stays the same.
  for (qsizetype i = 0; i < clean.size(); ++i) {
    const QChar c = clean[i];
    if (c.isHighSurrogate() && i + 1 < clean.size() && clean[i + 1].isLowSurrogate()) {
      ++i;
    } else if (c.isSurrogate()) {
      clean[i] = QChar::ReplacementCharacter;
    }
  }
  QList<LinkItem> out;
  for (auto it = kLink.globalMatch(clean); it.hasNext();) {
    const QString link = it.next().captured(0);
    const QUrl url(link, QUrl::StrictMode);
    // The host as written, also under top-level domains that Qt shows in ACE form.
    QString host = url.isValid()
                       ? QUrl::fromAce(url.host(QUrl::EncodeUnicode).toLatin1(), QUrl::IgnoreIDNWhitelist)
                       : QString();
    LinkItem item{link, host.isEmpty() ? link : host, QStringLiteral("?")};
    if (host.startsWith(QLatin1String("www."))) host = host.mid(4);
    if (!host.isEmpty()) {
      // Cuts at a grapheme boundary, so a letter with combining marks stays whole. The question
      // mark stands when there is no host.
      QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, host);
      const qsizetype end = graphemes.toNextBoundary();
      if (end > 0) item.letter = host.left(end).toUpper();
    }
    out.append(item);
  }
  return out;
}

// Takes milliseconds since the epoch and gives day and month, a comma and the time, without the
// year.
QString profile::_when(qint64 ms) {
  return i18n::dateDayMonth(QDateTime::fromMSecsSinceEpoch(ms)) + QStringLiteral(", ") + i18n::timeOf(ms);
}

// The shade over the photo sits in its own layer between the photo and the text.
namespace {
class HeroShade : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient g(0, 0, 0, height());
    // Darkens the top by 40 percent, fading out at 22 percent of the height, and the bottom by up
    // to 80 percent from 60 percent down. On a photo 300 high the part from 66 to 180 stays clear.
    g.setColorAt(0, QColor(0, 0, 0, 102));
    g.setColorAt(0.22, QColor(0, 0, 0, 0));
    g.setColorAt(0.60, QColor(0, 0, 0, 0));
    g.setColorAt(1, QColor(0, 0, 0, 204));
    p.fillRect(rect(), g);
  }
};
}  // namespace

// --- MediaTile -------------------------------------------------------------------

MediaTile::MediaTile(MediaSource* source, FileRef file, QWidget* parent)
    : QWidget(parent), _source(source), _file(std::move(file)), _spinner(new Spinner(this)) {}

// The flag is shared with the decoding job, so it stays valid after the tile is gone and the job
// can still read it.
MediaTile::~MediaTile() {
  // A decode not begun yet is not needed any more.
  *_wanted = false;
}

void MediaTile::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Loads once per tile: hiding and showing it again neither fetches again nor retries a failure.
  if (_started) return;
  _started = true;
  detached(_load());
}

void MediaTile::resizeEvent(QResizeEvent*) {
  if (_spinner) _spinner->move((width() - _spinner->width()) / 2, (height() - _spinner->height()) / 2);
}

// Fetches the file through the source, then decodes it on a worker thread. Every failure, a
// missing source included, ends as a null image, which paintEvent turns into the broken-picture
// tile.
QCoro::Task<> MediaTile::_load() {
  const QPointer<MediaTile> self(this);
  // The decode size is in device pixels: a tile 120 wide at a ratio of 1.5 asks for 180. At least
  // 1, so the size is never empty.
  const int side = std::max(1, int(std::ceil(width() * devicePixelRatioF())));
  const std::shared_ptr<std::atomic<bool>> wanted = _wanted;
  QImage image;
  try {
    if (!_source) throw ApiException(0, QStringLiteral("download failed"));
    QCoro::Task<QString> caching = _source->cachedFile(_file);
    const QString path = co_await std::move(caching);
    if (!self) co_return;
    // The job captures copies only and never the tile, which may be deleted while it waits in the
    // queue. The flag is read when the job starts, not when it is queued.
    auto decoding = QtConcurrent::run(
        workers(), [path, side, wanted] { return *wanted ? coverSquare(path, side) : QImage(); });
    image = co_await decoding;
  } catch (...) {
  }
  // The tile may have been destroyed during either wait, so no member may be touched before this
  // check.
  if (!self) co_return;
  delete _spinner;
  _picture = image;
  _failed = image.isNull();
  update();
}

void MediaTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (_failed) {
    p.fillRect(rect(), QColor(255, 255, 255, 26));
    icons::paint(p, QRectF(rect()), QStringLiteral("broken_image"), 28, withAlpha(Qt::white, 0.7));
    return;
  }
  // Neither failed nor loaded: nothing is painted and the spinner child is all that shows.
  if (_picture.isNull()) return;
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRectF(rect()), _picture);
}

// --- ProfileHero -----------------------------------------------------------------

ProfileHero::ProfileHero(AppState& app, User user, QString status, bool online, QString note, QWidget* parent)
    : QWidget(parent), _status(std::move(status)), _note(std::move(note)) {
  setObjectName(QStringLiteral("profileHero"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // A user without an avatar is passed on as file id 0. The photo is created first and the shade
  // second, which puts the shade above it; the text is raised on top at the end.
  _photo = new FileImageView(app_media::of(app), pictureOf(user.avatarFile.value_or(0)), BoxFit::cover, {},
                             false, false, std::nullopt, this);
  _photo->setObjectName(QStringLiteral("heroPhoto"));
  _shade = new HeroShade(this);
  _shade->setAttribute(Qt::WA_TransparentForMouseEvents);
  _text = new QWidget(this);
  auto* col = new QVBoxLayout(_text);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(2);
  auto* line = new QHBoxLayout;
  line->setSpacing(8);
  auto* name = plainLabel(user.displayName, _text);
  name->setObjectName(QStringLiteral("heroName"));
  name->setFont(sized(font(), kHeroName, QFont::Bold));
  name->setWordWrap(true);
  // A long name wraps, but takes no more than two lines, so it cannot climb over the whole photo.
  name->setMaximumHeight(QFontMetrics(name->font()).lineSpacing() * 2 + 2);
  name->setStyleSheet(QStringLiteral("color: white"));
  line->addWidget(name, 1);
  if (!_note.isEmpty()) {
    auto* n = plainLabel(_note, _text);
    n->setObjectName(QStringLiteral("heroNote"));
    n->setFont(sized(font(), kHeroNote));
    n->setStyleSheet(QStringLiteral("color: rgba(255,255,255,178)"));
    line->addWidget(n, 0, Qt::AlignBottom);
  }
  col->addLayout(line);
  auto* s = plainLabel(_status, _text);
  s->setObjectName(QStringLiteral("heroStatus"));
  s->setFont(sized(font(), kHeroStatus));
  s->setStyleSheet(online ? QStringLiteral("color: %1").arg(QColor::fromRgba(kHeroOnline).name())
                          : QStringLiteral("color: rgba(255,255,255,209)"));
  col->addWidget(s);
  _text->raise();
}

int ProfileHero::heightForWidth(int width) const {
  // Grows with the width up to kHeroMaxWidth and then stays, so a wide window does not get an ever
  // taller header.
  return int(std::lround(std::min(width, kHeroMaxWidth) * kHeroAspect));
}

QSize ProfileHero::sizeHint() const {
  return {kHeroMaxWidth, heightForWidth(window() ? window()->width() : kHeroMaxWidth)};
}

void ProfileHero::resizeEvent(QResizeEvent*) {
  // Measures the window, not this widget. The height is set only when it differs, which ends the
  // chain of resize events that setting it starts.
  const int h = heightForWidth(window()->width());
  if (height() != h) setFixedHeight(h);
  _photo->setGeometry(rect());
  _shade->setGeometry(rect());
  const int w = width() - 2 * kHeroSide;
  // A wrapped name makes the height depend on the width; when the layout reports no such height,
  // the plain size hint is used. The block is then placed upwards from the bottom edge.
  const int th = _text->heightForWidth(w) > 0 ? _text->heightForWidth(w) : _text->sizeHint().height();
  _text->setGeometry(kHeroSide, height() - kHeroBottom - th, w, th);
}

void ProfileHero::paintEvent(QPaintEvent*) {
  // Under the photo while it loads.
  QPainter p(this);
  p.fillRect(rect(), QColor(0x22, 0x22, 0x22));
}

// --- InfoField -------------------------------------------------------------------

InfoField::InfoField(QString label, QString value, QWidget* trailing, std::function<void()> onTap,
                     bool accent, QWidget* parent)
    : QWidget(parent), _onTap(std::move(onTap)), _accent(accent) {
  setObjectName(QStringLiteral("infoField"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 8, 8, 8);
  row->setSpacing(8);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  _label = plainLabel(label, this);
  _label->setObjectName(QStringLiteral("fieldLabel"));
  _label->setFont(sized(font(), 13));
  texts->addWidget(_label);
  _value = plainLabel(value, this);
  _value->setObjectName(QStringLiteral("fieldValue"));
  _value->setFont(sized(font(), 15));
  _value->setWordWrap(true);
  _value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  texts->addWidget(_value);
  row->addLayout(texts, 1);
  if (trailing) {
    row->addWidget(trailing, 0, Qt::AlignVCenter);
  } else {
    // Stands in for the trailing widget, so that the text keeps some distance from the right edge.
    row->addSpacing(8);
  }
  if (_onTap) setCursor(Qt::PointingHandCursor);
}

QString InfoField::value() const {
  return _value->text();
}

// The colours depend on the theme around the widget, so they are set when it is shown rather than
// in the constructor.
void InfoField::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  const QColor valueInk = _accent ? QColor::fromRgba(ChatTheme::of(this).scheme.primary) : ink(this);
  _value->setStyleSheet(QStringLiteral("color: %1").arg(valueInk.name(QColor::HexArgb)));
  _label->setStyleSheet(
      QStringLiteral("color: %1").arg(settings_rows::secondaryText(this).name(QColor::HexArgb)));
}

void InfoField::paintEvent(QPaintEvent*) {
  if (!_pressed) return;
  QPainter p(this);
  p.fillRect(rect(), withAlpha(ink(this), 0.08));
}

void InfoField::mousePressEvent(QMouseEvent* e) {
  // Without a handler, or for another button, the event goes to the base class, _pressed stays
  // false and the release is passed on the same way.
  if (!_onTap || e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  _pressed = true;
  update();
}

void InfoField::mouseReleaseEvent(QMouseEvent* e) {
  if (!_pressed) return QWidget::mouseReleaseEvent(e);
  _pressed = false;
  update();
  // Releasing outside the field cancels the tap. The handler runs last, after the pressed look has
  // been cleared.
  if (rect().contains(e->position().toPoint()) && _onTap) _onTap();
}

// --- SharedMedia -----------------------------------------------------------------

SharedMedia::SharedMedia(AppState& app, qint64 chatId, QWidget* parent)
    : QWidget(parent), _app(app), _chatId(chatId) {
  setObjectName(QStringLiteral("sharedMedia"));
  _column = new QVBoxLayout(this);
  _column->setContentsMargins(0, 0, 0, 0);
  _column->setSpacing(8);
  auto* bar = new TabBar([this](ProfileKind k) { select(k); }, this);
  _tabs = bar;
  auto* barRow = new QHBoxLayout;
  barRow->setContentsMargins(kSide, 0, kSide, 0);
  barRow->addWidget(bar);
  _column->addLayout(barRow);
  // The body is built before the request starts, so the first thing shown is the spinner for the
  // media tab.
  _rebuild();
  detached(_load(ProfileKind::media));
}

// Order matters: _rebuild reads _kind, so that is set first. A list already fetched appears at
// once and _load then returns without asking the server.
void SharedMedia::select(ProfileKind kind) {
  _kind = kind;
  static_cast<TabBar*>(_tabs)->setKind(kind);
  _rebuild();
  detached(_load(kind));
}

// Fetches one tab's messages and keeps them for the life of the panel. A missing session, a failed
// request and an answer that is not an array all count as failure; since nothing is stored then,
// picking the tab again asks again.
QCoro::Task<> SharedMedia::_load(ProfileKind kind) {
  if (_loaded.contains(int(kind))) co_return;
  const QPointer<SharedMedia> self(this);
  const QString path = QStringLiteral("/chats/%1/media?kind=%2").arg(_chatId).arg(kindName(kind));
  std::optional<QList<Message>> list;
  try {
    if (!_app.api) throw std::runtime_error("signed out");
    QCoro::Task<QJsonValue> asking = _app.api->get(path);
    const QJsonValue answer = co_await std::move(asking);
    if (answer.isArray()) list = models::listOf<Message>(answer);
  } catch (...) {
  }
  if (!self) co_return;
  if (list) {
    _loaded.insert(int(kind), *list);
  } else {
    _failed.insert(int(kind));
  }
  // The user may have changed tabs during the wait. The result is stored either way, but only the
  // tab on view is redrawn.
  if (_kind == kind) _rebuild();
}

// The rows arrive without a parent; adding them to the card's layout makes the card own them. The
// returned holder likewise has no parent until the caller adds it to a layout.
QWidget* SharedMedia::_card(QList<QWidget*> rows) {
  auto* holder = new QWidget;
  auto* outer = new QHBoxLayout(holder);
  outer->setContentsMargins(kSide, 0, kSide, 0);
  auto* card = new QWidget(holder);
  card->setObjectName(QStringLiteral("mediaCard"));
  card->setAttribute(Qt::WA_StyledBackground);
  card->setStyleSheet(QStringLiteral("#mediaCard { background: %1; border-radius: %2px; }")
                          .arg(ChatTheme::chat(this).surface.name(QColor::HexArgb))
                          .arg(kCardRadius));
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(0, 6, 0, 6);
  col->setSpacing(0);
  for (QWidget* r : rows)
    col->addWidget(r);
  outer->addWidget(card);
  return holder;
}

// Gives the translated "You" for the user's own messages, otherwise the known display name, or an
// empty text for a sender not in the user list.
QString SharedMedia::_senderLabel(const Message& m) const {
  const std::optional<User> me = _app.me();
  if (me && m.senderId == me->id) return t("You");
  const auto it = _app.users.constFind(m.senderId);
  return it == _app.users.constEnd() ? QString() : it->displayName;
}

void SharedMedia::_open(const Message& m) {
  Navigator* nav = Navigator::of(this);
  if (!nav) return;
  AppState* app = &_app;
  // The message is copied into the page factory, so the viewer does not depend on the row or list
  // it was opened from.
  detached(nav->push(widgets::macRoute([app, m] { return new ProfileViewer(*app, m); }, true)));
}

QWidget* SharedMedia::_fileRow(const Message& m) {
  const FileRef file = *m.file;
  auto* lead = new LeadTile(withAlpha(Qt::white, 0.10), QStringLiteral("file"), {}, ink(this), 22);
  const QString sub = i18n::fileSize(file.shownSize()) + QStringLiteral(" · ") + _when(m.createdAt);
  auto* row = new ListRow(lead, file.name, sub, 1, settings_rows::secondaryText(this),
                          [this, file] { detached(_save(file)); });
  row->setObjectName(QStringLiteral("fileRow"));
  return row;
}

QWidget* SharedMedia::_voiceRow(const Message& m) {
  const QString meta = _senderLabel(m) + QStringLiteral(" · ") + _when(m.createdAt);
  auto* box = new QWidget;
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(14, 8, 14, 8);
  col->setSpacing(4);
  // This tab mixes two kinds: voice messages get a player in place, and anything else becomes a
  // row that opens the viewer.
  if (m.kind == QLatin1String("voice")) {
    auto* player = new VoicePlayer(_app, m, false, nullptr, box);
    player->setObjectName(QStringLiteral("sv%1").arg(m.id));
    col->addWidget(player);
    auto* line = plainLabel(meta, box);
    line->setFont(sized(font(), kMetaSize));
    line->setStyleSheet(
        QStringLiteral("color: %1").arg(settings_rows::secondaryText(this).name(QColor::HexArgb)));
    col->addWidget(line);
  } else {
    auto* lead = new LeadTile(Qt::transparent, QStringLiteral("play"), {}, ink(this), kPlayIcon);
    auto* row = new ListRow(lead, t("Video message"), meta, 1, settings_rows::secondaryText(this),
                            [this, m] { _open(m); });
    row->setObjectName(QStringLiteral("roundRow"));
    // The row brings its own margins, so those of the box are removed to keep them from adding up.
    col->setContentsMargins(0, 0, 0, 0);
    col->addWidget(row);
  }
  return box;
}

QWidget* SharedMedia::_linkRow(const LinkItem& link) {
  const QColor accent = ChatTheme::chat(this).accent;
  auto* lead = new LeadTile(withAlpha(accent, 0.18), {}, link.letter, accent, 0);
  // The link belongs to a temporary list in _rebuild, so the tap handler needs its own copy of the
  // text.
  const QString target = link.link;
  auto* row = new ListRow(lead, link.title, link.link, 2, accent,
                          [target] { QDesktopServices::openUrl(QUrl(target)); });
  row->setObjectName(QStringLiteral("linkRow"));
  return row;
}

// Replaces the whole body below the tabs from _kind, _loaded and _failed. It fetches nothing
// itself, so it can be called after any change to those three.
void SharedMedia::_rebuild() {
  if (_body) {
    // Hiding takes the old body out of the layout at once, while the deletion itself waits for the
    // event loop.
    _body->hide();
    _body->deleteLater();
  }
  _body = new QWidget(this);
  _body->setObjectName(QStringLiteral("mediaBody"));
  auto* col = new QVBoxLayout(_body);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  _column->addWidget(_body);
  auto empty = [this, col](bool spinner) {
    auto* holder = new QWidget(_body);
    auto* l = new QVBoxLayout(holder);
    l->setContentsMargins(kEmptyPad, kEmptyPad, kEmptyPad, kEmptyPad);
    if (spinner) {
      auto* s = new Spinner(holder);
      s->setObjectName(QStringLiteral("mediaSpinner"));
      l->addWidget(s, 0, Qt::AlignCenter);
    } else {
      auto* text = plainLabel(t("Nothing here yet"), holder);
      text->setObjectName(QStringLiteral("mediaEmpty"));
      text->setAlignment(Qt::AlignCenter);
      text->setStyleSheet(
          QStringLiteral("color: %1").arg(settings_rows::secondaryText(this).name(QColor::HexArgb)));
      l->addWidget(text);
    }
    col->addWidget(holder);
  };
  const auto it = _loaded.constFind(int(_kind));
  // No list yet: a spinner while the first request is open, or the empty text once one has failed.
  // A list that arrives later takes precedence over an earlier failure.
  if (it == _loaded.constEnd()) return empty(!_failed.contains(int(_kind)));
  const QList<Message>& items = *it;
  QList<QWidget*> rows;
  switch (_kind) {
    case ProfileKind::media: {
      if (items.isEmpty()) return empty(false);
      auto* grid = new MediaGrid(
          _app, items, [this](const Message& m) { _open(m); }, _body);
      col->addWidget(grid);
      // The grid goes straight into the body, without the card that the row tabs share.
      return;
    }
    case ProfileKind::files:
      for (const Message& m : items)
        if (m.file) rows << _fileRow(m);
      break;
    case ProfileKind::voice:
      for (const Message& m : items)
        rows << _voiceRow(m);
      break;
    case ProfileKind::links:
      for (const Message& m : items)
        for (const LinkItem& link : _links(m.text))
          rows << _linkRow(link);
      break;
  }
  if (items.isEmpty()) return empty(false);
  if (!rows.isEmpty()) col->addWidget(_card(rows));
}

// The file is taken by value because the coroutine outlives the click that started it. Failures
// are turned into text and shown in the same toast as success.
QCoro::Task<> SharedMedia::_save(FileRef file) {
  const QPointer<SharedMedia> self(this);
  AppState& app = _app;
  QString done;
  QString failure;
  try {
    const QString folder = saved_files::folder(app.pref<QString>(saved_files::kPathPref, QString()));
    QCoro::Task<QByteArray> fetching = app.fileBytes(file);
    const QByteArray bytes = co_await std::move(fetching);
    // Only the name's last component, made safe: nothing outside the folder.
    const QString last = file.name.section(QLatin1Char('/'), -1).section(QLatin1Char('\\'), -1);
    // Both kinds of slash are cut, since the name may come from another system: a/b\c.txt leaves
    // c.txt.
    done = saved_files::writeNew(folder, models::safeFileName(last), bytes);
  } catch (...) {
    // The exception can only be read inside the handler, so its text is kept for after the check
    // below.
    failure = errorText(std::current_exception());
  }
  // Closing the panel does not stop a running download; the file is still written and only the
  // toast is dropped. Up to here the code uses locals only.
  if (!self) co_return;
  widgets::toast(this, failure.isEmpty() ? t("Saved to") + QLatin1Char(' ') + done : failure);
}

// --- ProfileViewer ---------------------------------------------------------------------

ProfileViewer::ProfileViewer(AppState& app, Message message, QWidget* parent)
    : QWidget(parent), _message(std::move(message)) {
  setObjectName(QStringLiteral("mediaViewer"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, kTitleInset, 0, 0);
  col->setSpacing(0);
  auto* bar = new QWidget(this);
  bar->setFixedHeight(widgets::kBackBar);
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(8, 0, 8, 0);
  auto* close = new QPushButton(bar);
  close->setObjectName(QStringLiteral("viewerClose"));
  close->setFlat(true);
  close->setFixedSize(widgets::kBackButton, widgets::kBackButton);
  close->setIcon(
      QIcon(icons::tinted(QStringLiteral("close"), widgets::kBackIcon, Qt::white, devicePixelRatioF())));
  close->setIconSize(QSize(widgets::kBackIcon, widgets::kBackIcon));
  close->setCursor(Qt::PointingHandCursor);
  connect(close, &QPushButton::clicked, this, [this] {
    if (Navigator* nav = Navigator::of(this)) nav->pop();
  });
  barRow->addWidget(close);
  auto* title = plainLabel(this->title(), bar);
  title->setObjectName(QStringLiteral("viewerTitle"));
  title->setFont(sized(font(), kViewerTitle, QFont::DemiBold));
  title->setStyleSheet(QStringLiteral("color: white"));
  title->setAlignment(Qt::AlignCenter);
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  barRow->addWidget(title, 1);
  // As wide as the close button on the other side, so that the title sits around the middle of the
  // bar.
  barRow->addSpacing(widgets::kBackButton);
  col->addWidget(widgets::cornerBar(bar));
  // Escape goes through the button's click, so both ways of closing share one path.
  widgets::closeOnEscape(this, [close] { close->click(); });
  // Without a file there is nothing to show, but the bar stays, so the page can still be closed.
  if (!_message.file) {
    col->addStretch(1);
    return;
  }
  if (_message.file->isImage()) {
    auto* picture = new FileImageView(app_media::of(app), *_message.file, BoxFit::contain, {}, true, true);
    picture->setObjectName(QStringLiteral("viewerPicture"));
    col->addWidget(new ZoomPicture(picture, this), 1);
    return;
  }
  // Every file that is not an image is handed to the video player; the flag tells it whether the
  // message is of the round kind.
  const bool round = _message.kind == QLatin1String("round");
  auto* video = new VideoBubble(app, _message, round, kVideoWidth, false, this);
  video->setObjectName(QStringLiteral("pv%1").arg(_message.id));
  col->addStretch(1);
  col->addWidget(video, 0, Qt::AlignCenter);
  col->addStretch(1);
}

QString ProfileViewer::title() const {
  return _message.file ? _message.file->name : QString();
}

void ProfileViewer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
}

}  // namespace lk
