/*
 * Draws playable lists of audio tracks and the chat card that wraps such a list with a sender
 * name, a caption and a time. Taps go from a row to TrackList::tap, which toggles the current
 * track or hands a queue to the shared VoicePlayback. Its changed signal comes back through
 * TrackList::follow, which finds the current row, lets each row refresh its snapshot, and updates
 * the header and the collapsed state. Rows split the work: _read takes the state, _layOut turns it
 * into text, cover and positions, and paintEvent only draws the result.
 */
#include "music/audio_card.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "base/haptics.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "core/state.h"
#include "core/track_info.h"
#include "kit/hold.h"
#include "kit/icons.h"
#include "kit/media.h"
#include "kit/motion.h"
#include "kit/text_style.h"
#include "kit/theme.h"
#include "media/voice.h"
#include "music/music.h"

namespace lk {

namespace {

constexpr int kHeaderHeight = 40;
constexpr int kToggleHeight = 34;
constexpr double kPadX = 8;
constexpr double kButton = 40;
constexpr double kButtonTop = 7;
constexpr double kGap = 10;
constexpr double kMoreWidth = 30;
constexpr double kTrailingGap = 6;
constexpr int kTitlePx = 14;
constexpr int kDetailPx = 12;
constexpr double kTitleTop = 8;
constexpr double kDetailTop = 28;
constexpr double kLineTop = 50;
constexpr double kLineWidth = 3;
constexpr double kKnob = 10;
constexpr double kHighlightAlpha = 0.12;
constexpr double kCoverRadius = 8;
constexpr double kDarkDisc = 26;
constexpr double kRing = 2.5;
constexpr int kGlowMs = 180;
// paintEvent multiplies the animation value by 360 degrees, so a value of 1 is one full turn.
constexpr int kSpinMs = 1000;
constexpr int kIconPx = 16;
constexpr double kCardRadius = 16;
constexpr int kCardPadX = 12;
constexpr int kCardPadTop = 6;
constexpr int kCardPadBottom = 6;
constexpr int kFooterGap = 4;
constexpr int kTickPx = 15;
const QString kDot = QStringLiteral(" \u00b7 ");

// Replaces the colour's own alpha instead of scaling it, and clamps to the 0 to 1 range that
// setAlphaF accepts.
QColor withAlpha(QColor c, double a) {
  c.setAlphaF(float(std::clamp(a, 0.0, 1.0)));
  return c;
}

// The triangle reaches further right than left of the centre, because its visual weight sits near
// the flat side. At size 16 it is 12 high and runs from about 4.2 left to 6.3 right of the centre.
void paintPlay(QPainter& p, QPointF centre, double size, const QColor& color) {
  const double h = size * 0.75, w = h * 0.87;
  QPainterPath path;
  path.moveTo(centre.x() - w * 0.4, centre.y() - h / 2);
  path.lineTo(centre.x() + w * 0.6, centre.y());
  path.lineTo(centre.x() - w * 0.4, centre.y() + h / 2);
  path.closeSubpath();
  p.fillPath(path, color);
}

// At size 16 this gives two bars 11.2 high and 3.52 wide with 2.88 between them. The painter keeps
// the changed pen and brush afterwards, so callers set their own again.
void paintPause(QPainter& p, QPointF centre, double size, const QColor& color) {
  const double h = size * 0.7, w = size * 0.22, gap = size * 0.18;
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawRoundedRect(QRectF(centre.x() - gap / 2 - w, centre.y() - h / 2, w, h), 1, 1);
  p.drawRoundedRect(QRectF(centre.x() + gap / 2, centre.y() - h / 2, w, h), 1, 1);
}

// Since y grows downwards, dir 1 puts the tip below the ends and -1 flips it above them.
void paintChevron(QPainter& p, QPointF centre, double size, bool up, const QColor& color) {
  const double w = size * 0.5, h = size * 0.25;
  QPainterPath path;
  const double dir = up ? -1 : 1;
  path.moveTo(centre.x() - w / 2, centre.y() - dir * h / 2);
  path.lineTo(centre.x(), centre.y() + dir * h / 2);
  path.lineTo(centre.x() + w / 2, centre.y() - dir * h / 2);
  p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
}

// A message without a file is shown as size 0.
QString sizeOf(const Message& m) {
  return i18n::fileSize(m.file ? m.file->shownSize() : 0);
}

}  // namespace

namespace audio_card {

// Keeps the stored order of the chat's messages. A chat that has no entry gives an empty list,
// which TrackList::tap handles by falling back to its own tracks.
QList<Message> tracksOf(AppState& app, qint64 chatId) {
  QList<Message> out;
  const auto it = app.messages.constFind(chatId);
  if (it == app.messages.constEnd()) return out;
  for (const Message& m : *it) {
    if (m.file && track_info::isAudioTrack(m)) out.append(m);
  }
  return out;
}

// Builds the count with the right plural form. The Russian forms are used only when both the
// interface language and the locale tag are Russian; other cases know just singular and plural.
QString trackCount(int n) {
  // Cuts the region off either spelling, so both "ru-RU" and "ru_RU" become "ru".
  const QString lang = i18n::_lang().section(QLatin1Char('-'), 0, 0).section(QLatin1Char('_'), 0, 0);
  if (lang == QLatin1String("ru") && i18n::localeTag().startsWith(QLatin1String("ru"))) {
    // The second modulo keeps the remainder from going negative. The last digit picks the form and
    // the last two digits catch the teens: 21 takes the form of 1 and 22 the form of 2, while 11
    // and 12 to 14 take the general plural.
    const int r10 = ((n % 10) + 10) % 10, r100 = ((n % 100) + 100) % 100;
    const char* word = "треков";
    if (r10 == 1 && r100 != 11) {
      word = "трек";
    } else if (r10 >= 2 && r10 <= 4 && (r100 < 12 || r100 > 14)) {
      word = "трека";
    }
    return QString::number(n) + QLatin1Char(' ') + QString::fromUtf8(word);
  }
  if (n == 1) return QStringLiteral("1 ") + i18n::tr(QStringLiteral("track"));
  return QString::number(n) + QLatin1Char(' ') + i18n::tr(QStringLiteral("tracks"));
}

}  // namespace audio_card

// ---- header and toggle

class TrackListHeader : public QWidget {
 public:
  // The button is painted and hit-tested by hand inside this widget, so buttonRect has to serve
  // both painting and mouse handling.
  TrackListHeader(TrackList& list, QWidget* parent) : QWidget(parent), _list(list) {
    setObjectName(QStringLiteral("trackListHeader"));
    setFixedHeight(kHeaderHeight);
    setCursor(Qt::ArrowCursor);
  }
  // Playback changes call this often, so equal texts skip the repaint. The first call gets past
  // the check because the text starts with a number while _left is still empty, and that call also
  // gives the button its label.
  void setTexts(QString left, bool pausing) {
    if (left == _left && pausing == _pausing) return;
    _left = std::move(left);
    _pausing = pausing;
    _button = i18n::tr(pausing ? QStringLiteral("Pause") : QStringLiteral("Play all"));
    update();
  }
  const QString& left() const { return _left; }
  const QString& buttonText() const { return _button; }
  // The width is the label plus a 16 pixel icon, a gap of 6 and 10 of padding at each end. It is
  // measured with the same weight 600 font that paintEvent uses, so the label fits, and it follows
  // the label when that switches between the two texts.
  QRectF buttonRect() const {
    const QFontMetricsF fm(fontOf(this, kDetailPx + 1, 600));
    const double w = fm.horizontalAdvance(_button) + kIconPx + 6 + 20;
    return QRectF(width() - kPadX - w, 6, w, height() - 12);
  }
  QColor titleColor;
  QColor detailColor;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF button = buttonRect();
    p.setFont(fontOf(this, kDetailPx + 1, 500));
    p.setPen(detailColor);
    const QFontMetricsF fm(p.font());
    // The text starts at 12 and its width is button.left() - 16, so it ends 4 pixels before the
    // button and is elided there.
    p.drawText(QRectF(kPadX + 4, 0, button.left() - kPadX - 8, height()), Qt::AlignVCenter | Qt::AlignLeft,
               fm.elidedText(_left, Qt::ElideRight, button.left() - kPadX - 8));
    const QColor hl = _list.highlight();
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(hl, 0.14));
    p.drawRoundedRect(button, button.height() / 2, button.height() / 2);
    const QPointF iconCentre(button.left() + 10 + kIconPx / 2.0, button.center().y());
    if (_pausing) {
      paintPause(p, iconCentre, kIconPx, hl);
    } else {
      paintPlay(p, iconCentre, kIconPx, hl);
    }
    p.setFont(fontOf(this, kDetailPx + 1, 600));
    p.setPen(hl);
    p.drawText(QRectF(iconCentre.x() + kIconPx / 2.0 + 6, button.top(), button.width(), button.height()),
               Qt::AlignVCenter | Qt::AlignLeft, _button);
  }
  // A press outside the button is left unaccepted and passes on to the parent. Accepting it inside
  // is what makes Qt send the matching release here.
  void mousePressEvent(QMouseEvent* e) override {
    e->setAccepted(e->button() == Qt::LeftButton && buttonRect().contains(e->position()));
  }
  // The release is tested again, so sliding off the button before letting go cancels the action.
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && buttonRect().contains(e->position())) _list.playAll();
  }

 private:
  TrackList& _list;
  QString _left;
  QString _button;
  bool _pausing = false;
};

// QAbstractButton supplies the click handling and the stored text; this class adds the painting.
// The arrow direction is read from the list at paint time, so the list has to call update() when
// it expands or collapses.
class TrackListToggle : public QAbstractButton {
 public:
  TrackListToggle(TrackList& list, QWidget* parent) : QAbstractButton(parent), _list(list) {
    setObjectName(QStringLiteral("trackListToggle"));
    setFixedHeight(kToggleHeight);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor hl = _list.highlight();
    p.setFont(fontOf(this, kDetailPx + 1, 600));
    p.setPen(hl);
    const QFontMetricsF fm(p.font());
    const double textW = fm.horizontalAdvance(text());
    const double x = kPadX + 4;
    p.drawText(QRectF(x, 0, textW + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    paintChevron(p, QPointF(x + textW + 12, height() / 2.0), kIconPx, _list.expanded(), hl);
  }
  QSize sizeHint() const override { return {100, kToggleHeight}; }

 private:
  TrackList& _list;
};

// ---- the list

TrackList::TrackList(AppState& app, QList<Message> messages, bool mine, double maxWidth, QColor titleColor,
                     QColor detailColor, Options options, QWidget* parent)
    : QWidget(parent),
      _app(app),
      _messages(std::move(messages)),
      _mine(mine),
      _width(maxWidth),
      _title(std::move(titleColor)),
      _detail(std::move(detailColor)),
      _options(std::move(options)) {
  setObjectName(QStringLiteral("trackList"));
  setFixedWidth(int(std::lround(_width)));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // A single track gets no header, so _header may be null and is checked wherever it is used.
  if (_messages.size() >= 2) {
    _header = new TrackListHeader(*this, this);
    _header->titleColor = _title;
    _header->detailColor = _detail;
    layout->addWidget(_header);
  }
  // _rows holds the Hold wrappers and _tracks the rows inside them, both in the order of
  // _messages. The rest of the class relies on one index fitting all three.
  for (const Message& m : std::as_const(_messages)) {
    auto* row = new TrackRow(*this, m, nullptr);
    Hold::OnHold onHold;
    // Without a menu handler onHold stays an empty function. The callbacks capture their own copy
    // of the message.
    if (_options.onMenu) {
      onHold = [this, m](QPoint at) { _options.onMenu(m, at); };
    }
    auto* hold = new Hold(
        std::move(onHold), [this, m] { tap(m); }, nullptr, row, this);
    layout->addWidget(hold);
    _rows.append(hold);
    _tracks.append(row);
  }
  // The extra widget goes into the last row, whose _layOut places it after the details text.
  // setParent hides a widget, hence the explicit show().
  if (_options.trailing && !_tracks.isEmpty()) {
    _options.trailing->setParent(_tracks.last());
    _options.trailing->show();
  }
  if (_messages.size() >= kCollapseFrom) {
    _toggle = new TrackListToggle(*this, this);
    connect(_toggle, &QAbstractButton::clicked, this, [this] { setExpanded(!_expanded); });
    layout->addWidget(_toggle);
  }
  connect(&_app.voice(), &VoicePlayback::changed, this, &TrackList::follow);
  // Track titles, artists and covers may have changed, but not the playback state, so a new layout
  // of each row is enough.
  connect(&_app.music(), &MusicStore::changed, this, [this] {
    for (TrackRow* row : std::as_const(_tracks))
      row->_layOut();
  });
  // Has to come after the header, rows and toggle exist: it fills the header text and, as _placed
  // is still false, does the first _place().
  follow();
}

// Own messages use white and others the theme accent. It is looked up on each call, so a repaint
// picks up the present theme.
QColor TrackList::highlight() const {
  return _mine ? QColor(Qt::white) : ChatTheme::chat(this).accent;
}

QString TrackList::headerText() const {
  return _header ? _header->left() : QString();
}

QString TrackList::buttonText() const {
  return _header ? _header->buttonText() : QString();
}

void TrackList::setExpanded(bool on) {
  if (_expanded == on) return;
  _expanded = on;
  _place();
}

// Shows all rows or just the first kCollapsedRows. When the current track lies beyond those, the
// list is forced open so that the track stays visible, and the toggle is hidden since it could not
// collapse anything then.
void TrackList::_place() {
  const qsizetype n = _messages.size();
  const bool all = _expanded || n < kCollapseFrom || _current >= kCollapsedRows;
  for (qsizetype i = 0; i < _rows.size(); ++i)
    _rows[i]->setVisible(all || i < kCollapsedRows);
  if (_toggle) {
    _toggle->setVisible(n >= kCollapseFrom && _current < kCollapsedRows);
    _toggle->setText(_expanded ? i18n::tr(QStringLiteral("Show less"))
                               : i18n::tr(QStringLiteral("Show all")) + QStringLiteral(" (") +
                                     QString::number(n) + QLatin1Char(')'));
    _toggle->update();
  }
}

// Matches the player's key against the rows; -1 means that none of these tracks is current, and
// the first match wins if a key occurs twice. _current is set before the header is updated because
// the Pause label depends on it.
void TrackList::follow() {
  const VoicePlayback& voice = _app.voice();
  int current = -1;
  for (qsizetype i = 0; i < _tracks.size(); ++i) {
    if (voice.currentKey() && *voice.currentKey() == _tracks[i]->_key) {
      current = int(i);
      break;
    }
  }
  const bool moved = current != _current;
  _current = current;
  for (TrackRow* row : std::as_const(_tracks))
    row->follow();
  if (_header) {
    // The total time is shown only if every track has a duration. With durations 60 and 0, timed
    // turns false and the summed file size is shown instead of a total that is too short.
    bool timed = true;
    qint64 total = 0, bytes = 0;
    for (const Message& m : std::as_const(_messages)) {
      timed = timed && m.duration > 0;
      total += std::max<qint64>(0, m.duration);
      bytes += m.file ? std::max<qint64>(0, m.file->shownSize()) : 0;
    }
    const QString sum = timed && total >= 1 ? media::clock(total) : i18n::fileSize(bytes);
    _header->setTexts(audio_card::trackCount(int(_messages.size())) + kDot + sum,
                      voice.playing() && _current >= 0);
  }
  // Visibility depends on which row is current, so plain progress updates skip this work.
  if (moved || !_placed) {
    _placed = true;
    _place();
  }
}

// Toggles the message if it is already current, or whenever the player option is set. Otherwise it
// starts a queue taken from the first source available: queueOf, then queue, then the chat's
// tracks.
void TrackList::tap(const Message& message) {
  detached(Haptics::play(Feel::select));
  VoicePlayback& voice = _app.voice();
  if (voice.isCurrent(message) || _options.player) {
    detached(voice.toggle(message));
    return;
  }
  QList<Message> queue = _options.queueOf ? _options.queueOf()
                         : _options.queue ? *_options.queue
                                          : audio_card::tracksOf(_app, message.chatId);
  // The tapped track has to be in the queue that is played. If it is missing, for example because
  // the chat has no loaded messages and tracksOf returned nothing, this list's own tracks are
  // used.
  const bool held =
      std::any_of(queue.begin(), queue.end(), [&](const Message& m) { return m.id == message.id; });
  if (!held) queue = _messages;
  detached(voice.playTrack(std::move(queue), message));
}

// Pauses when one of these tracks is playing. Otherwise it goes through tap(), which resumes a
// paused current track or starts the first one; an empty list does nothing.
void TrackList::playAll() {
  VoicePlayback& voice = _app.voice();
  if (voice.playing() && _current >= 0 && voice.current()) {
    detached(voice.toggle(*voice.current()));
    return;
  }
  if (_messages.isEmpty()) return;
  tap(_current >= 0 ? _messages[_current] : _messages.first());
}

// ---- a row

TrackRow::TrackRow(TrackList& list, Message message, QWidget* parent)
    : QWidget(parent),
      _list(list),
      _message(std::move(message)),
      _key(VoicePlayback::keyOf(_message)),
      _glow(new Animation(motionTime(&list, kGlowMs), this)),
      _spin(new Animation(std::chrono::milliseconds(kSpinMs), this)) {
  // _key is computed from the member _message, since the parameter has been moved from, so
  // _message must stay declared before _key.
  setObjectName(QStringLiteral("track") + QString::number(_message.id));
  setFixedHeight(kHeight);
  connect(_glow, &Animation::ticked, this, [this] { update(); });
  connect(_spin, &Animation::ticked, this, [this] { update(); });
  // Reading the state first lets a row that is already current start fully highlighted and at its
  // taller height, without a fade.
  _shown = _read();
  _glow->setValue(_shown.current ? 1 : 0);
  if (_shown.seek) setFixedHeight(kHeight + kSeekHeight);
  _layOut();
}

QSize TrackRow::sizeHint() const {
  return {_list.width(), _shown.seek ? kHeight + kSeekHeight : kHeight};
}

// Takes a snapshot of the player for this row. Rows that are not current keep the defaults and
// their message's own duration. The player's duration is preferred once it is at least 1.
TrackRow::Shown TrackRow::_read() const {
  const VoicePlayback& voice = _list._app.voice();
  Shown s;
  s.current = voice.currentKey() && *voice.currentKey() == _key;
  if (s.current) {
    s.playing = voice.playing();
    s.loading = voice.loading();
    s.progress = voice.progress();
    s.duration = voice.duration() >= 1 ? voice.duration() : _message.duration;
    // During a drag the position comes from the pointer, so player updates do not pull the knob
    // back. A drag of 0.25 on a duration of 200 gives 50.
    s.position = _drag ? qint64(std::llround(*_drag * double(s.duration))) : voice.position();
    s.seek = !s.loading && !_list._options.player;
  } else {
    s.duration = _message.duration;
  }
  return s;
}

// Compares the new snapshot with the old one to decide which animations and size changes are
// needed, so the old values must be read before _shown is overwritten.
void TrackRow::follow() {
  Shown now = _read();
  // Rows other than the current one stay as they are while nothing of theirs changed.
  if (now == _shown && !now.current) return;
  const bool wasCurrent = _shown.current;
  const bool seekChanged = now.seek != _shown.seek;
  _shown = now;
  if (wasCurrent != _shown.current) {
    if (_shown.current) {
      _glow->forward();
    } else {
      _glow->reverse();
    }
  }
  // Spins only while the progress is unknown, that is 0 or 1. At 0.4 the ring is drawn as a fixed
  // share and needs no animation.
  const bool spin = _shown.current && _shown.loading && !(_shown.progress > 0 && _shown.progress < 1);
  // Checking isRepeating() keeps repeated change signals from restarting the turn.
  if (spin && !_spin->isRepeating()) {
    _spin->repeat();
  } else if (!spin && _spin->isAnimating()) {
    _spin->stop();
  }
  if (seekChanged) {
    setFixedHeight(_shown.seek ? kHeight + kSeekHeight : kHeight);
    updateGeometry();
  }
  _layOut();
}

// Prepares everything paintEvent draws: the cover, the elided texts and the place of the trailing
// widget. It must run again after any change of state, track info or width.
void TrackRow::_layOut() {
  const TrackInfo info = _list._app.voice().infoOf(_message);
  const qint64 coverFile = _message.file ? _message.file->id : 0;
  // _cover has three states: unset means no picture and a round button, a null image means the
  // bytes could not be decoded, and otherwise it holds the scaled picture. Remembering the file id
  // avoids decoding the picture on every playback update.
  if (!info.picture) {
    _cover.reset();
    _coverFile = -1;
  } else if (_coverFile != coverFile || !_cover) {
    QImage image;
    image.loadFromData(*info.picture);
    // Scaled to cover 80 by 80, twice the button size, so it stays sharp on dense screens. A 300
    // by 200 picture becomes 120 by 80, and paintEvent clips the overhang.
    _cover = image.isNull() ? QImage()
                            : image.scaled(int(kButton * 2), int(kButton * 2), Qt::KeepAspectRatioByExpanding,
                                           Qt::SmoothTransformation);
    _coverFile = coverFile;
  }
  QString status;
  const Shown& s = _shown;
  if (s.current && s.loading) {
    status = i18n::tr(QStringLiteral("Loading…"));
    // Rounds down, so 0.426 shows 42% and 100% does not appear early.
    if (s.progress > 0) status += QLatin1Char(' ') + QString::number(int(std::floor(s.progress * 100))) + '%';
  } else if (!s.current) {
    // A track of unknown duration shows its file size instead.
    status = s.duration >= 1 ? media::clock(s.duration) : sizeOf(_message);
  } else {
    status = media::clock(s.position);
    if (s.duration >= 1) status += QStringLiteral(" / ") + media::clock(s.duration);
  }
  _titleText = info.title;
  _detailsText = info.artist.isEmpty() ? status : info.artist + kDot + status;
  const double room = _textRight() - _textLeft();
  _titleShown = QFontMetricsF(fontOf(this, kTitlePx, 600)).elidedText(_titleText, Qt::ElideRight, room);
  QWidget* trailing = _list._options.trailing;
  // The options are shared by all rows, so the parent check finds the one row that holds the
  // widget.
  const bool holdsTrailing = trailing && trailing->parentWidget() == this;
  const double trailingRoom = holdsTrailing ? trailing->sizeHint().width() + kTrailingGap : 0;
  const QFontMetricsF detailMetrics(fontOf(this, kDetailPx));
  _detailsShown = detailMetrics.elidedText(_detailsText, Qt::ElideRight, std::max(0.0, room - trailingRoom));
  if (holdsTrailing) {
    const QSize hint = trailing->sizeHint();
    // Measured from the elided text, so the widget sits right behind what is visible. Its width
    // and gap were taken off the room beforehand, which keeps it from running past the text area.
    const double x = _textLeft() + detailMetrics.horizontalAdvance(_detailsShown) + kTrailingGap;
    trailing->setGeometry(int(std::lround(x)), int(kDetailTop + (detailMetrics.height() - hint.height()) / 2),
                          hint.width(), hint.height());
  }
  update();
}

void TrackRow::resizeEvent(QResizeEvent*) {
  _layOut();
}

QRectF TrackRow::_button() const {
  return {kPadX, kButtonTop, kButton, kButton};
}

// Without an onMore handler the rectangle is empty and contains no point.
QRectF TrackRow::_more() const {
  if (!_list._options.onMore) return {};
  return {width() - kPadX - kMoreWidth, kButtonTop, kMoreWidth, kButton};
}

double TrackRow::_textLeft() const {
  return kPadX + kButton + kGap;
}

// At width 300 the text ends at 258 with the three dots, which start at 262, and at 288 without
// them.
double TrackRow::_textRight() const {
  return width() - kPadX - (_list._options.onMore ? kMoreWidth + 4 : 4);
}

// The whole band of kSeekHeight takes presses, although the line drawn along its middle is just 3
// pixels high.
QRectF TrackRow::seekArea() const {
  if (!_shown.seek) return {};
  return {_textLeft(), kLineTop - 2, _textRight() - _textLeft(), double(kSeekHeight)};
}

// Clamped, so dragging past either end holds at 0 or 1. At width 300 without dots the area runs
// from 58 to 288, and x = 173 gives 0.5. An empty area gives 0 and avoids the division.
double TrackRow::_fraction(double x) const {
  const QRectF area = seekArea();
  return area.width() <= 0 ? 0 : std::clamp((x - area.left()) / area.width(), 0.0, 1.0);
}

void TrackRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor hl = _list.highlight();
  const ChatColors& palette = ChatTheme::chat(this);
  // The highlight fades with the glow value, so it remains visible for a moment after the row
  // stops being current.
  if (_glow->value() > 0) {
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(hl, kHighlightAlpha * _glow->value()));
    p.drawRoundedRect(QRectF(rect()).adjusted(3, 1, -3, -1), 10, 10);
  }

  // The play button.
  const QRectF button = _button();
  const QPointF centre = button.center();
  const bool ring = _shown.current && _shown.loading;
  // On own messages the button is white, so the icon takes the bubble colour to stand out.
  QColor iconColor = _list._mine ? palette.mine : QColor(Qt::white);
  double iconBox = kIconPx;
  if (_cover) {
    QPainterPath clip;
    clip.addRoundedRect(button, kCoverRadius, kCoverRadius);
    if (_cover->isNull()) {
      p.fillPath(clip, hl);
    } else {
      p.save();
      p.setClipPath(clip);
      const QSizeF size = QSizeF(_cover->size()).scaled(button.size(), Qt::KeepAspectRatioByExpanding);
      p.drawImage(
          QRectF(centre.x() - size.width() / 2, centre.y() - size.height() / 2, size.width(), size.height()),
          *_cover);
      p.restore();
    }
    // A half-transparent dark disc keeps the white icon readable on bright and dark covers alike.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(0x73000000));
    p.drawEllipse(centre, kDarkDisc / 2, kDarkDisc / 2);
    iconColor = Qt::white;
    iconBox = kIconPx - 3;
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(hl);
    p.drawEllipse(button);
  }
  if (ring) {
    // The radius is 7 on the dark disc and 14 on the plain button, which leaves room for the
    // stroke inside the edge.
    const double radius = (_cover ? kDarkDisc : kButton) / 2 - 6;
    const QRectF arc(centre.x() - radius, centre.y() - radius, radius * 2, radius * 2);
    p.setPen(QPen(iconColor, kRing, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    const double value = _shown.progress;
    if (value > 0 && value < 1) {
      // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. Starting at 90
      // * 16 with a negative span therefore runs clockwise from the top; 0.25 gives -1440, a
      // quarter turn.
      p.drawArc(arc, 90 * 16, -int(std::lround(value * 360 * 16)));
    } else {
      p.drawArc(arc, int(std::lround((90 - _spin->value() * 360) * 16)), -270 * 16);
    }
  } else if (_shown.playing) {
    paintPause(p, centre, iconBox, iconColor);
  } else {
    paintPlay(p, centre + QPointF(1, 0), iconBox, iconColor);
  }

  // Title and details.
  const double left = _textLeft(), room = _textRight() - left;
  p.setFont(fontOf(this, kTitlePx, 600));
  p.setPen(_list._title);
  p.drawText(QRectF(left, kTitleTop, room, 20), Qt::AlignLeft | Qt::AlignVCenter, _titleShown);
  p.setFont(fontOf(this, kDetailPx));
  p.setPen(_list._detail);
  p.drawText(QRectF(left, kDetailTop, room, 16), Qt::AlignLeft | Qt::AlignVCenter, _detailsShown);

  // The seek line.
  if (_shown.seek) {
    const QRectF area = seekArea();
    // A running drag wins over the player's position, and a duration below 1 counts as the start,
    // which avoids dividing by zero.
    const double value = _drag ? *_drag
                         : _shown.duration < 1
                             ? 0
                             : std::clamp(double(_shown.position) / double(_shown.duration), 0.0, 1.0);
    const double y = area.center().y();
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(hl, 0.25));
    p.drawRoundedRect(QRectF(area.left(), y - kLineWidth / 2, area.width(), kLineWidth), 1.5, 1.5);
    p.setBrush(hl);
    p.drawRoundedRect(QRectF(area.left(), y - kLineWidth / 2, area.width() * value, kLineWidth), 1.5, 1.5);
    // Keeps the whole knob inside the line: with the area from 58 to 288 its centre stays between
    // 63 and 283.
    const double knobX =
        std::clamp(area.left() + area.width() * value, area.left() + kKnob / 2, area.right() - kKnob / 2);
    p.drawEllipse(QPointF(knobX, y), kKnob / 2, kKnob / 2);
  }

  // Three dots.
  if (_list._options.onMore) {
    const QRectF more = _more();
    p.setPen(Qt::NoPen);
    p.setBrush(_list._detail);
    for (int i = -1; i <= 1; ++i)
      p.drawEllipse(QPointF(more.center().x(), more.center().y() + i * 5.0), 1.8, 1.8);
  }
}

// Handles the three dots first, then the seek line. Other presses are ignored so that they reach
// the parent Hold, which was given the tap and menu callbacks.
void TrackRow::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) {
    e->ignore();
    return;
  }
  const QPointF at = e->position();
  if (_list._options.onMore && _more().contains(at)) {
    _morePressed = true;
    e->accept();
    return;
  }
  VoicePlayback& voice = _list._app.voice();
  if (_shown.seek && seekArea().contains(at) && voice.current()) {
    _seeking = true;
    // Seeks at once on press, so a plain click needs no movement. _drag stays unset until the
    // pointer moves.
    detached(voice.seek(*voice.current(), _fraction(at.x())));
    e->accept();
    return;
  }
  e->ignore();
}

void TrackRow::mouseMoveEvent(QMouseEvent* e) {
  if (!_seeking) {
    e->ignore();
    return;
  }
  // Moving only previews the position in the line and the time text; the player is not asked to
  // seek until release.
  _drag = _fraction(e->position().x());
  _shown.position = qint64(std::llround(*_drag * double(_shown.duration)));
  _layOut();
}

void TrackRow::mouseReleaseEvent(QMouseEvent* e) {
  if (_morePressed) {
    _morePressed = false;
    // The menu opens only if the pointer is still over the dots, and it gets the global position.
    if (_more().contains(e->position())) _list._options.onMore(_message, e->globalPosition().toPoint());
    return;
  }
  if (!_seeking) {
    e->ignore();
    return;
  }
  _seeking = false;
  // _drag has to be cleared before follow(), or _read would go on using the dragged position.
  // Without any movement it is empty, and the seek made on press stands.
  const std::optional<double> drag = std::exchange(_drag, std::nullopt);
  VoicePlayback& voice = _list._app.voice();
  if (drag && voice.current()) detached(voice.seek(*voice.current(), *drag));
  follow();
}

// ---- the card

AudioAlbumCard::AudioAlbumCard(AppState& app, Chat chat, QList<Message> run, bool mine, double maxWidth,
                               OnMenu onMenu, QWidget* parent)
    : QWidget(parent), _run(std::move(run)), _mine(mine), _maxWidth(maxWidth), _box(new QWidget(this)) {
  setObjectName(QStringLiteral("audioAlbumCard"));
  _box->setObjectName(QStringLiteral("cardBox"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  if (mine) row->addStretch();
  row->addWidget(_box, 0, Qt::AlignTop);
  if (!mine) row->addStretch();
  const ChatColors& palette = ChatTheme::chat(parent ? parent : this);
  const QColor title = mine ? QColor(Qt::white) : palette.onTheirs;
  const TextColors& tc = ChatTheme::of(parent ? parent : this).text;
  const QColor detail = mine ? tc.mineMeta : tc.subtle;
  auto* layout = new QVBoxLayout(_box);
  layout->setContentsMargins(0, kCardPadTop, 0, kCardPadBottom);
  layout->setSpacing(0);
  // An empty run falls back to a default message, so the code below needs no special case.
  const Message first = _run.isEmpty() ? Message{} : _run.first();
  // The sender's name appears only in groups, above other people's messages, and only when the
  // user is known.
  if (chat.type == QLatin1String("group") && !mine && app.users.contains(first.senderId)) {
    _name = new QLabel(app.users.value(first.senderId).displayName, _box);
    _name->setObjectName(QStringLiteral("cardSender"));
    _name->setFont(fontOf(this, kTitlePx - 1, 600));
    QPalette pal = _name->palette();
    pal.setColor(QPalette::WindowText, tc.accent);
    _name->setPalette(pal);
    _name->setContentsMargins(kCardPadX, 2, kCardPadX, 0);
    layout->addWidget(_name);
  }
  // With just onMenu set, the rows have no three dots, and a tap queues the chat's audio tracks.
  TrackList::Options options;
  options.onMenu = std::move(onMenu);
  _list = new TrackList(app, _run, mine, widthFor(maxWidth), title, detail, std::move(options), _box);
  layout->addWidget(_list);
  // Only the first non-empty text becomes the caption; later ones are not shown. Plain text format
  // shows any markup in it literally.
  for (const Message& m : std::as_const(_run)) {
    if (m.text.isEmpty()) continue;
    _caption = new QLabel(m.text, _box);
    _caption->setObjectName(QStringLiteral("cardCaption"));
    _caption->setTextFormat(Qt::PlainText);
    _caption->setWordWrap(true);
    _caption->setFont(fontOf(this, kTitlePx));
    QPalette pal = _caption->palette();
    pal.setColor(QPalette::WindowText, title);
    _caption->setPalette(pal);
    _caption->setContentsMargins(kCardPadX, 2, kCardPadX, 0);
    layout->addWidget(_caption);
    break;
  }
  auto* footer = new QHBoxLayout();
  footer->setContentsMargins(kCardPadX, kFooterGap, kCardPadX - 2, 0);
  footer->setSpacing(3);
  footer->addStretch();
  const Message last = _run.isEmpty() ? Message{} : _run.last();
  _time = new QLabel(i18n::timeOf(last.createdAt), _box);
  _time->setObjectName(QStringLiteral("cardTime"));
  _time->setFont(fontOf(this, kDetailPx - 1));
  QPalette pal = _time->palette();
  pal.setColor(QPalette::WindowText, detail);
  _time->setPalette(pal);
  footer->addWidget(_time);
  if (mine && chat.type != QLatin1String("saved")) {
    // The last message's id stands for the whole run: with peerRead 50 and a last id of 48 the
    // double tick is shown.
    const bool read = chat.peerRead >= last.id;
    auto* tick =
        new LkIcon(read ? QStringLiteral("double_check") : QStringLiteral("check"), kTickPx, detail, _box);
    tick->setObjectName(read ? QStringLiteral("cardRead") : QStringLiteral("cardSent"));
    _tick = tick;
    footer->addWidget(tick);
  }
  layout->addLayout(footer);
  // _fit multiplies by kWidthShare, so dividing first makes the card start at maxWidth, subject to
  // kMaxWidth; rounding up keeps it from losing a pixel. It needs _box and _list to exist.
  _fit(int(std::ceil(maxWidth / kWidthShare)));
}

// The smallest of the constructor's limit, the share of the available width and the fixed maximum,
// rounded down to whole pixels.
double AudioAlbumCard::widthFor(double available) const {
  return std::floor(std::min({_maxWidth, available * kWidthShare, kMaxWidth}));
}

// Box and list get the same width, as the list does not stretch by itself. The check on _fitted
// skips needless layout passes while the window is resized.
void AudioAlbumCard::_fit(int available) {
  const int w = int(widthFor(available));
  if (w == _fitted) return;
  _fitted = w;
  _box->setFixedWidth(w);
  _list->setFixedWidth(w);
}

void AudioAlbumCard::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  _fit(width());
}

// Paints the bubble behind _box, not across the whole widget, which also covers the empty stretch
// beside it. The gradient colours are dereferenced only after hasGradient() has confirmed them,
// and the gradient runs from the top to the bottom of the box.
void AudioAlbumCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ChatColors& palette = ChatTheme::chat(this);
  const QRectF box = _box->geometry();
  if (_mine && palette.hasGradient()) {
    QLinearGradient fill(box.topLeft(), box.bottomLeft());
    fill.setColorAt(0, *palette.mineTop);
    fill.setColorAt(1, *palette.mineBottom);
    p.setBrush(fill);
  } else {
    p.setBrush(_mine ? palette.mine : palette.theirs);
  }
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(box, kCardRadius, kCardRadius);
}

}  // namespace lk
