/*
 * Shows the current audio track as a tall dark sheet with cover or queue, scrubber and transport
 * buttons. Taps call the voice playback or the music store; their changed signals lead back to
 * PlayerView::_follow, which reads the new state and writes it into the widgets. A drag on the
 * scrubber is held as a preview in the view and becomes a seek at release. _follow also hands the
 * track's picture to _backdrop, which decodes it for both the cover and the blurred background.
 * Painting goes through a composed image that is remade when the picture, fade, size or pixel
 * ratio changes.
 */
#include "music/player_page.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "base/haptics.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "core/state.h"
#include "core/track_info.h"
#include "kit/blur.h"
#include "kit/file_image.h"
#include "kit/icons.h"
#include "kit/media.h"
#include "kit/motion.h"
#include "kit/sheet.h"
#include "kit/text_style.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "media/voice.h"
#include "music/audio_card.h"
#include "music/mini_player.h"
#include "music/music.h"
#include "music/music_page.h"

namespace lk {

using namespace player_page;

namespace {

// Not named tr: in the widgets' members QObject::tr would hide it.
QString tx(const char* text) {
  // The text is read as UTF-8, so literals such as "Loading…" keep their non-ASCII characters on
  // the way to the lookup.
  return i18n::tr(QString::fromUtf8(text));
}

void setPixelFont(QWidget* w, int px, int weight = 400) {
  w->setFont(fontOf(w, px, weight));
}

QColor white(double alpha) {
  QColor c(Qt::white);
  c.setAlphaF(alpha);
  return c;
}

// The dark scheme the player always uses, with the app's accent.
ChatColors darkColors(const QWidget* context) {
  return ChatColors::darkBase().withAccent(ChatTheme::chat(context).accentBase, 0, true);
}

// Rounds the top corners alone: the rounded box is kRadius taller than r, so its lower corners lie
// below r and the intersection cuts them off.
QPainterPath sheetPath(const QRectF& r) {
  QPainterPath path;
  path.addRoundedRect(QRectF(r.x(), r.y(), r.width(), r.height() + kRadius), kRadius, kRadius);
  QPainterPath clip;
  clip.addRect(r);
  return path.intersected(clip);
}

// Gives screen readers a slider whose value is the percent text; Scrubber::set announces changes
// of it.
class ScrubberAccessible : public QAccessibleWidget {
 public:
  explicit ScrubberAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Slider) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return static_cast<Scrubber*>(widget())->valueText();
    return QAccessibleWidget::text(t);
  }
};

QAccessibleInterface* scrubberFactory(const QString& key, QObject* object) {
  // Qt passes the class name from the meta-object, so this string must follow a rename of the
  // class or its namespace. Null leaves other objects to the other factories.
  if (key == QLatin1String("lk::Scrubber") && object && object->isWidgetType())
    return new ScrubberAccessible(static_cast<QWidget*>(object));
  return nullptr;
}

// The untranslated name is both the object name, by which PlayerView::button finds the button, and
// the key of the translated tooltip. No picture is set here; setIcon does that from _follow.
QToolButton* iconButton(const QString& name, const QString& icon, int box, int iconSize, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setToolTip(tx(name.toUtf8().constData()));
  b->setAccessibleName(b->toolTip());
  b->setAutoRaise(true);
  b->setFixedSize(box, box);
  b->setIconSize(QSize(iconSize, iconSize));
  b->setProperty("lkIcon", icon);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(
      QStringLiteral("QToolButton { border: none; border-radius: %1px; background: transparent; }"
                     "QToolButton:checked { background: rgba(255,255,255,40); }")
          .arg(box / 2));
  return b;
}

void setIcon(QToolButton* b, const QString& icon) {
  // _follow calls this on each playback change, so the name of the icon shown is kept on the
  // button and an equal one returns before any tinting.
  if (b->property("lkShown").toString() == icon) return;
  const double dpr = b->devicePixelRatioF();
  const int size = b->iconSize().width();
  QIcon i(icons::tinted(icon, size, Qt::white, dpr));
  i.addPixmap(icons::tinted(icon, size, white(0.3), dpr), QIcon::Disabled);
  b->setIcon(i);
  b->setProperty("lkShown", icon);
}

// Fades a view in over ms.
void fadeIn(QWidget* w, int ms) {
  // The widget owns the effect, and setting another one deletes it. As the effect is also the
  // context of the ticked connection, a late tick cannot reach a deleted effect.
  auto* effect = new QGraphicsOpacityEffect(w);
  effect->setOpacity(0);
  w->setGraphicsEffect(effect);
  auto* anim = new Animation(motionTime(w, ms), w);
  QObject::connect(anim, &Animation::ticked, effect, [effect](double v) { effect->setOpacity(v); });
  QObject::connect(anim, &Animation::finished, w, [w, anim] {
    // Without the effect the widget paints directly again instead of through an offscreen picture.
    w->setGraphicsEffect(nullptr);
    anim->deleteLater();
  });
  anim->forward(0);
}

}  // namespace

// --- pure parts -------------------------------------------------------------------

qint64 player_page::durationOf(qint64 reported, qint64 own) {
  // The player's own figure wins once it is at least 1; before that the message's length stands
  // in. Reported 0 with own 185 gives 185, and a negative own length gives 0.
  return reported >= 1 ? reported : std::max<qint64>(own, 0);
}

double player_page::fractionOf(qint64 position, qint64 duration) {
  // An unknown length gives 0 rather than a division by zero. Otherwise 30 of 120 gives 0.25, and
  // a position past the end gives 1.
  if (duration < 1) return 0;
  return std::clamp(double(position) / double(duration), 0.0, 1.0);
}

QString player_page::rightTime(bool loading, double progress, qint64 position, qint64 duration) {
  // The percentage is rounded down, so 0.999 shows 99% and 100% waits for a full load. With no
  // progress yet a word stands in for "0%".
  if (loading)
    return progress > 0 ? QString::number(int(std::floor(progress * 100))) + QStringLiteral("%")
                        : tx("Loading…");
  // A position past the end counts as nothing left: 120 - 130 is clamped to 0. The upper bound is
  // kept at 0 or more because std::clamp needs its bounds in order.
  return QStringLiteral("\u2212") +
         media::clock(std::clamp<qint64>(duration - position, 0, std::max<qint64>(duration, 0)));
}

QString player_page::queueCaption(int n) {
  return tx("Playing list") + QStringLiteral(" · ") + audio_card::trackCount(n);
}

// --- Scrubber --------------------------------------------------------------------

Scrubber::Scrubber(QWidget* parent) : QWidget(parent) {
  // The static makes the factory install once per process, with the first scrubber, however many
  // follow.
  static const bool installed = [] {
    QAccessible::installFactory(&scrubberFactory);
    return true;
  }();
  (void)installed;
  setObjectName(QStringLiteral("player-line"));
  setAccessibleName(tx("Position"));
  setFixedHeight(28);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Called from each PlayerView::_follow with a track. The callbacks are replaced every time because
// they hold the current message, but a repaint and the accessibility event follow only a changed
// value or drag state. An empty onChange makes the line ignore presses.
void Scrubber::set(double value, bool dragging, OnFraction onChange, OnFraction onChangeEnd) {
  const double v = std::clamp(value, 0.0, 1.0);
  const bool changed = v != _value || dragging != _dragging;
  _value = v;
  _dragging = dragging;
  _onChange = std::move(onChange);
  _onChangeEnd = std::move(onChangeEnd);
  if (changed) {
    update();
    QAccessibleValueChangeEvent e(this, valueText());
    QAccessible::updateAccessibility(&e);
  }
}

QString Scrubber::valueText() const {
  return QString::number(int(std::lround(_value * 100))) + QStringLiteral("%");
}

double Scrubber::_at(double x) const {
  // A drag may leave the widget, so x is clamped: at width 300, x 75 gives 0.25 and x 340 gives 1.
  // Before layout the width can be 0, which gives 0.
  return width() > 0 ? std::clamp(x / width(), 0.0, 1.0) : 0;
}

void Scrubber::mousePressEvent(QMouseEvent* e) {
  // Without onChange the track has no known length, so no press starts and the later move and
  // release return early.
  if (!_onChange || e->button() != Qt::LeftButton) return;
  _pressed = true;
  _moved = false;
  _pressX = e->position().x();
}

void Scrubber::mouseMoveEvent(QMouseEvent* e) {
  if (!_pressed || !_onChange) return;
  // Less than 3 pixels of travel still counts as a tap. Once passed, the drag stays a drag even
  // when the pointer comes back to where it began.
  if (!_moved && std::abs(e->position().x() - _pressX) < 3) return;
  _moved = true;
  // Copies: the action rebuilds the view, which sets new ones.
  const OnFraction change = _onChange;
  change(_at(e->position().x()));
}

void Scrubber::mouseReleaseEvent(QMouseEvent* e) {
  if (!_pressed) return;
  _pressed = false;
  if (!_onChange) return;
  const OnFraction change = _onChange;
  const OnFraction end = _onChangeEnd;
  if (_moved) {
    // change runs _follow, which calls set, so _value already holds the released point when end
    // reads it. It went through a whole position on the way: 0.25 of a length of 10 rounds to
    // position 3, thus 0.3.
    change(_at(e->position().x()));
    if (end) end(_value);
  } else if (end) {
    // A tap skips the preview and seeks straight to the tapped point.
    end(_at(e->position().x()));
  }
}

void Scrubber::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The line grows from 4 to 8 pixels during a drag and stays centred: in the height of 28 its top
  // moves from 12 to 10.
  const double h = _dragging ? 8 : 4;
  const QRectF track(0, (height() - h) / 2, width(), h);
  p.setPen(Qt::NoPen);
  p.setBrush(white(0.22));
  p.drawRoundedRect(track, h / 2, h / 2);
  if (_value <= 0) return;
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(track.x(), track.y(), track.width() * _value, h), h / 2, h / 2);
}

// --- the cover and the queue ----------------------------------------------------

class PlayerCover : public QWidget {
 public:
  explicit PlayerCover(QWidget* parent) : QWidget(parent), _scale(motionTime(this, kCoverScaleMs), this) {
    setObjectName(QStringLiteral("playerCover"));
    // Matches _target, which also starts at 1, so a cover that opens on a playing track stands at
    // full size without an animation.
    _scale.setValue(1);
    connect(&_scale, &Animation::ticked, this, [this] { update(); });
  }
  // The picture is taken over only together with a new key, so a caller with another picture must
  // pass another key. The scale animation starts only when playing flips, not at each call.
  void set(const QImage& picture, qint64 key, bool playing, QColor accent) {
    if (key != _key) {
      _key = key;
      _picture = picture;
      update();
    }
    _accent = accent;
    const double target = playing ? 1.0 : 0.0;
    if (_target != target) {
      _target = target;
      if (playing)
        _scale.forward();
      else
        _scale.reverse();
    }
  }
  // Runs from kPausedScale at animation value 0 to full size at 1.
  double scale() const { return kPausedScale + (1 - kPausedScale) * _scale.value(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    double side = std::clamp(double(width() - 56), double(kCoverMin), double(kCoverMax));
    // The height has the last word, even below kCoverMin, so the cover does not run out of a low
    // window. The pause scale comes after the limits and shrinks the box around its centre.
    side = std::min(side, double(height()));
    side *= scale();
    const QRectF box(QPointF((width() - side) / 2, (height() - side) / 2), QSizeF(side, side));
    QPainterPath path;
    path.addRoundedRect(box, 18, 18);
    p.setClipPath(path);
    if (!_picture.isNull()) {
      // The picture fills the square and its overhang is clipped: 400 x 200 in a box of 200 keeps
      // its size and loses 100 pixels on the left and right.
      const QSizeF drawn = QSizeF(_picture.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
      p.drawImage(QRectF(box.center() - QPointF(drawn.width() / 2, drawn.height() / 2), drawn), _picture);
    } else {
      QColor fill = _accent;
      fill.setAlphaF(0.35);
      p.fillRect(box, fill);
      icons::paint(p, box, QStringLiteral("music"), side * 0.36, white(0.9));
    }
  }

 private:
  Animation _scale;
  double _target = 1;
  // Differs from 0, the key of a track without a picture, so such a track is also taken as new at
  // the first set.
  qint64 _key = -2;
  QImage _picture;
  QColor _accent;
};

class PlayerQueue : public QWidget {
 public:
  PlayerQueue(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
    setObjectName(QStringLiteral("player-queue"));
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(16, 0, 16, 0);
    _caption = new QLabel(this);
    _caption->setObjectName(QStringLiteral("queueCaption"));
    setPixelFont(_caption, 14, 600);
    col->addWidget(_caption);
    _scroll = new QScrollArea(this);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    widgets::seeThroughScroll(_scroll);
    col->addWidget(_scroll, 1);
  }
  // Rebuilds the rows only when the queue or its order changed.
  void follow() {
    VoicePlayback& v = _app.voice();
    const QList<int>& order = v.playOrder();
    QList<qint64> ids;
    ids.reserve(order.size());
    for (int i : order)
      if (i >= 0 && i < v.queue().size()) ids.append(v.queue()[i].id);
    // The width counts too, since the rows are built for a fixed width and would not fit after a
    // resize.
    if (ids == _ids && width() == _builtWidth) return;
    _ids = ids;
    _builtWidth = width();
    _caption->setText(queueCaption(int(v.queue().size())));
    auto* body = new QWidget();
    auto* rows = new QVBoxLayout(body);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    TrackList::Options options;
    // The rows stand in play order, which shuffle may change, while each row gets the queue in its
    // own order.
    options.queue = v.queue();
    options.player = true;
    for (int i : order) {
      if (i < 0 || i >= v.queue().size()) continue;
      const Message& m = v.queue()[i];
      // 32 is the two side margins of 16. The floor of 200 covers a call before the layout has
      // given this widget a width.
      auto* row =
          new TrackList(_app, {m}, false, std::max(200, width() - 32), Qt::white, white(0.6), options, body);
      row->setObjectName(QStringLiteral("q") + QString::number(m.id));
      rows->addWidget(row);
    }
    rows->addStretch(1);
    // The scroll area deletes its former body here, and the old rows go with it.
    _scroll->setWidget(body);
  }
  const QList<qint64>& ids() const { return _ids; }

 private:
  AppState& _app;
  QLabel* _caption;
  QScrollArea* _scroll;
  // An id that stands for no row, so that even an empty queue differs at the first follow and sets
  // the caption.
  QList<qint64> _ids{-1};
  int _builtWidth = -1;
};

// --- PlayerView ------------------------------------------------------------------

PlayerView::PlayerView(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  setObjectName(QStringLiteral("playerView"));
  _fade = new Animation(motionTime(this, kFadeMs), this);
  _fade->setValue(1);
  // The fade value is part of the key in paintEvent, so this update composes a new frame at each
  // tick.
  connect(_fade, &Animation::ticked, this, [this] { update(); });
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, Qt::white);
  pal.setColor(QPalette::Text, Qt::white);
  pal.setColor(QPalette::ButtonText, Qt::white);
  // The artist label draws with this role, which makes it fainter than the title.
  pal.setColor(QPalette::PlaceholderText, white(0.6));
  setPalette(pal);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // Holds the controls in one widget, so _follow can hide them at once when nothing plays while
  // the view still paints its background.
  _content = new QWidget(this);
  outer->addWidget(_content);
  auto* col = new QVBoxLayout(_content);
  col->setContentsMargins(24, 0, 24, 16);
  col->setSpacing(10);

  // This button is transparent. The pill seen in its place is painted by _compose at y 10 to 15,
  // inside these 28 pixels.
  auto* handle = new QToolButton(_content);
  handle->setObjectName(QStringLiteral("playerHandle"));
  handle->setAccessibleName(tx("Close"));
  handle->setFixedHeight(28);
  handle->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  handle->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
  handle->setIcon(QIcon());
  connect(handle, &QToolButton::clicked, this, [this] { sheet::close(this); });
  col->addWidget(handle);

  _cover = new PlayerCover(_content);
  _queue = new PlayerQueue(app, _content);
  // The cover and the queue share one place with equal stretch; _follow shows one of them
  // according to _list.
  _queue->hide();
  col->addWidget(_cover, 1);
  col->addWidget(_queue, 1);

  auto* titleRow = new QHBoxLayout();
  auto* names = new QVBoxLayout();
  names->setSpacing(2);
  _title = new QLabel(_content);
  _title->setObjectName(QStringLiteral("playerTitle"));
  // Titles and artists come from files, so markup in them must show as text and not be rendered.
  _title->setTextFormat(Qt::PlainText);
  setPixelFont(_title, 22, 700);
  _artist = new QLabel(_content);
  _artist->setObjectName(QStringLiteral("playerArtist"));
  _artist->setTextFormat(Qt::PlainText);
  setPixelFont(_artist, 15);
  _artist->setForegroundRole(QPalette::PlaceholderText);
  for (QLabel* l : {_title, _artist})
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  names->addWidget(_title);
  names->addWidget(_artist);
  titleRow->addLayout(names, 1);
  _keepButton = iconButton(QStringLiteral("To my music"), QStringLiteral("plus"), 44, 24, _content);
  titleRow->addWidget(_keepButton);
  col->addLayout(titleRow);
  connect(_keepButton, &QToolButton::clicked, this, [this] {
    if (_app.voice().current()) detached(_keep(*_app.voice().current()));
  });

  _scrubber = new Scrubber(_content);
  col->addWidget(_scrubber);
  _left = new QLabel(_content);
  _left->setObjectName(QStringLiteral("playerElapsed"));
  _right = new QLabel(_content);
  _right->setObjectName(QStringLiteral("playerRemaining"));
  col->addLayout(mini_player::timeRow(_left, _right, 13, 500));

  auto* transport = new QHBoxLayout();
  transport->setSpacing(28);
  _previous = iconButton(QStringLiteral("Previous"), QStringLiteral("fast_rewind"), 56, 36, _content);
  _play = iconButton(QStringLiteral("Play"), QStringLiteral("play"), 72, 48, _content);
  _next = iconButton(QStringLiteral("Next"), QStringLiteral("fast_forward"), 56, 36, _content);
  _spinner = new Spinner(_content);
  auto* playBox = new QWidget(_content);
  // The fixed box keeps Previous and Next in place while the spinner takes the place of the play
  // button.
  playBox->setFixedSize(72, 72);
  auto* playLayout = new QHBoxLayout(playBox);
  playLayout->setContentsMargins(0, 0, 0, 0);
  _play->setParent(playBox);
  _spinner->setParent(playBox);
  playLayout->addWidget(_play, 0, Qt::AlignCenter);
  playLayout->addWidget(_spinner, 0, Qt::AlignCenter);
  transport->addStretch(1);
  transport->addWidget(_previous);
  transport->addWidget(playBox);
  transport->addWidget(_next);
  transport->addStretch(1);
  col->addLayout(transport);

  auto* bottom = new QHBoxLayout();
  _shuffle = iconButton(QStringLiteral("Shuffle"), QStringLiteral("shuffle"), 44, 24, _content);
  _album = iconButton(QStringLiteral("To an album"), QStringLiteral("playlist_add"), 44, 24, _content);
  _listButton = iconButton(QStringLiteral("Playing list"), QStringLiteral("queue_music"), 44, 24, _content);
  _repeat = iconButton(QStringLiteral("Repeat"), QStringLiteral("repeat"), 44, 24, _content);
  for (QToolButton* b : {_shuffle, _album, _listButton, _repeat}) {
    bottom->addStretch(1);
    bottom->addWidget(b);
    b->setCheckable(true);
  }
  // Undoes the loop above for this button, which opens a chooser and has no on state to show.
  _album->setCheckable(false);
  bottom->addStretch(1);
  col->addLayout(bottom);

  // Wraps an action so that the tap feedback starts first; the action does not wait for it to end.
  const auto select = [](auto action) {
    return [action] {
      detached(Haptics::play(Feel::select));
      action();
    };
  };
  connect(_previous, &QToolButton::clicked, this, select([this] { detached(_app.voice().previous()); }));
  connect(_next, &QToolButton::clicked, this, select([this] { detached(_app.voice().next()); }));
  connect(_play, &QToolButton::clicked, this, select([this] {
            if (_app.voice().current()) detached(_app.voice().toggle(*_app.voice().current()));
          }));
  connect(_shuffle, &QToolButton::clicked, this,
          select([this] { _app.voice().setShuffle(!_app.voice().shuffled()); }));
  connect(_album, &QToolButton::clicked, this, select([this] {
            if (_app.voice().current()) detached(_keep(*_app.voice().current(), true));
          }));
  connect(_listButton, &QToolButton::clicked, this, select([this] {
            _list = !_list;
            // _follow must come first: it swaps which of the two is visible and builds the queue's
            // rows, and the fade then runs on the one now shown.
            _follow();
            fadeIn(_list ? static_cast<QWidget*>(_queue) : static_cast<QWidget*>(_cover), kSwitchMs);
          }));
  connect(_repeat, &QToolButton::clicked, this, select([this] { _app.voice().cycleRepeat(); }));

  connect(&_app.voice(), &VoicePlayback::changed, this, [this] { _follow(); });
  // The store matters for the keep button, whose plus turns to a check when the track enters the
  // library.
  connect(&_app.music(), &MusicStore::changed, this, [this] { _follow(); });
  _follow();
}

QToolButton* PlayerView::button(const QString& name) const {
  // Looks up by object name and gives null for an unknown one. "Play" also finds the button while
  // it reads Pause, as only its tooltip changes, but the keep button goes by "To my music" or "In
  // my music" depending on its state.
  return _content->findChild<QToolButton*>(name);
}

QSize PlayerView::sizeHint() const {
  // A view that is still its own window asks its parent instead, and without a parent a height of
  // 800 is assumed.
  const QWidget* w = window() != this ? window() : parentWidget();
  const int h = w ? w->height() : 800;
  return {360, int(std::lround(h * kHeight))};
}

// Brings the widgets in line with playback and library. It runs at each changed signal, at a
// resize and at each step of a drag, so texts, icons, the backdrop and the queue's rows are
// compared with what is shown before they are redone.
void PlayerView::_follow() {
  VoicePlayback& v = _app.voice();
  // A current message that is no audio track counts as nothing playing.
  const bool empty = !v.current() || !track_info::isAudioTrack(*v.current());
  if (empty != _empty) {
    _empty = empty;
    _content->setVisible(!empty);
    update();
  }
  if (empty) {
    // Key -1 stands for no track: it drops the picture, and as a previous key it keeps _compose
    // from drawing an old layer.
    _backdrop(std::nullopt, -1);
    return;
  }
  const Message m = *v.current();
  const TrackInfo info = v.infoOf(m);
  const MusicStore& store = _app.music();
  const qint64 duration = durationOf(v.duration(), m.duration);
  // During a drag the times and the line follow the finger, not the playback: a fraction of 0.5
  // over a length of 200 shows position 100.
  const qint64 position = _drag ? qint64(std::llround(*_drag * double(duration))) : v.position();
  const double fraction = fractionOf(position, duration);
  const bool inLibrary = m.file && store.byFile(m.file->id).has_value();
  const bool canKeep = store.loaded() && m.file && !m.file->sealed;
  // Tracks without a picture share key 0, so going from one to the next starts no new fade.
  const qint64 key = info.picture && m.file ? m.file->id : 0;
  // Must run before the cover is set, because it decodes the picture into _picture, which the next
  // line passes on.
  _backdrop(info.picture, key);
  _cover->set(_picture, key, v.playing(), ChatTheme::chat(this).accent);
  _cover->setVisible(!_list);
  _queue->setVisible(_list);
  if (_list) _queue->follow();

  // The title is shortened again when either it or the label's width has changed; the property
  // remembers the width used last. The label's own text cannot be compared, as it may be the
  // shortened one.
  if (_titleFull != info.title || _title->property("w").toInt() != _title->width()) {
    _titleFull = info.title;
    _title->setProperty("w", _title->width());
    _title->setText(
        _title->fontMetrics().elidedText(info.title, Qt::ElideRight, std::max(60, _title->width())));
    _title->setToolTip(info.title);
  }
  const QString artist = info.artist.isEmpty() ? queueCaption(int(v.queue().size())) : info.artist;
  if (_artist->text() != artist) _artist->setText(artist);

  _keepButton->setVisible(canKeep);
  _keepButton->setEnabled(!inLibrary);
  const QString keepName = inLibrary ? QStringLiteral("In my music") : QStringLiteral("To my music");
  if (_keepButton->objectName() != keepName) {
    _keepButton->setObjectName(keepName);
    _keepButton->setToolTip(tx(keepName.toUtf8().constData()));
    _keepButton->setAccessibleName(_keepButton->toolTip());
  }
  setIcon(_keepButton, inLibrary ? QStringLiteral("check") : QStringLiteral("plus"));

  QPointer<PlayerView> self(this);
  Scrubber::OnFraction onChange;
  // With an unknown length onChange stays empty, which switches the scrubber off.
  if (duration > 0)
    onChange = [self](double f) {
      if (!self) return;
      // A drag does not seek. It stores the fraction and redraws; the seek comes at release.
      self->_drag = f;
      self->_follow();
    };
  _scrubber->set(fraction, _drag.has_value(), onChange, [self, m](double f) {
    if (!self) return;
    // Cleared before the seek, so that updates from then on show the playback's position again.
    self->_drag.reset();
    detached(self->_app.voice().seek(m, f));
    self->_follow();
  });

  const QString left = media::clock(std::max<qint64>(position, 0));
  if (_left->text() != left) _left->setText(left);
  const QString right = player_page::rightTime(v.loading(), v.progress(), position, duration);
  if (_right->text() != right) _right->setText(right);

  _spinner->setVisible(v.loading());
  _play->setVisible(!v.loading());
  const QString playName = v.playing() ? QStringLiteral("Pause") : QStringLiteral("Play");
  if (_play->toolTip() != tx(playName.toUtf8().constData())) {
    _play->setToolTip(tx(playName.toUtf8().constData()));
    _play->setAccessibleName(_play->toolTip());
  }
  setIcon(_play, v.playing() ? QStringLiteral("pause") : QStringLiteral("play"));
  setIcon(_previous, QStringLiteral("fast_rewind"));
  setIcon(_next, QStringLiteral("fast_forward"));
  // Previous is left enabled at the start of the queue; only Next depends on its neighbour.
  _next->setEnabled(v.hasNext());
  setIcon(_shuffle, QStringLiteral("shuffle"));
  _shuffle->setChecked(v.shuffled());
  setIcon(_album, QStringLiteral("playlist_add"));
  // Unlike the keep button this stays enabled for a track already in the library, since it can
  // still be put into an album.
  _album->setEnabled(canKeep);
  setIcon(_listButton, QStringLiteral("queue_music"));
  _listButton->setChecked(_list);
  // Mode 2 repeats one track and has its own icon, 0 is off, and other values show the plain icon
  // as checked.
  setIcon(_repeat, v.repeat() == 2 ? QStringLiteral("repeat_one") : QStringLiteral("repeat"));
  _repeat->setChecked(v.repeat() != 0);
}

void PlayerView::_backdrop(const std::optional<QByteArray>& picture, qint64 key) {
  // The key stands for the picture, so an unchanged one costs no decoding and does not restart the
  // fade.
  if (key == _backdropKey) return;
  _previousKey = _backdropKey;
  _backdropKey = key;
  _picture = picture ? mini_player::decodeCover(*picture, kCoverMax * 2) : QImage();
  // The old blur is saved before it is cleared, since the fade needs it as its lower layer. The
  // new one is made in _compose, where _blurKey of -1 forces it.
  _oldBlur = _blur;
  _blur = QImage();
  _blurKey = -1;
  _fade->forward(0);
  update();
}

void PlayerView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The shortened title and the queue's rows depend on the width.
  if (!_empty) _follow();
}

void PlayerView::paintEvent(QPaintEvent* event) {
  const double dpr = devicePixelRatioF();
  // While a fade runs its value changes the key, so each frame is composed anew; at rest a repaint
  // finds the same key and just copies.
  const ComposedKey key{_empty, _backdropKey, _previousKey, _fade->value(), size(), dpr};
  if (!(key == _composedFor) || _composed.isNull()) {
    _compose();
    _composedFor = key;
  }
  // A repaint copies the dirty part of the composed backdrop.
  QPainter p(this);
  const QRectF r = QRectF(event->rect()) & QRectF(rect());
  // The source rectangle is in the image's own pixels: at a ratio of 2, the area at 10, 20 of 30 x
  // 40 is read from 20, 40 at 60 x 80.
  p.drawImage(r, _composed, QRectF(r.topLeft() * dpr, r.size() * dpr));
}

void PlayerView::_compose() {
  const double dpr = devicePixelRatioF();
  _composed = QImage((QSizeF(size()) * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
  _composed.setDevicePixelRatio(dpr);
  _composed.fill(Qt::transparent);
  QPainter p(&_composed);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r(rect());
  // What lies outside the path stays transparent, so the window shows through at the rounded top
  // corners.
  p.setClipPath(sheetPath(r));
  const ChatColors dark = darkColors(this);
  p.fillRect(r, dark.background);
  if (_empty) return;
  // The blur is made once per cover and size.
  if (!_picture.isNull() && (_blurKey != _backdropKey || _blurSize != size())) {
    // Blurring at a quarter of the size with a quarter of the sigma looks much the same and costs
    // far less. For a view of 400 x 800 a square cover becomes 200 x 200, enough to cover 100 x
    // 200.
    const QImage small =
        _picture.scaled(size() / 4, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const QImage blurred = blur::gaussian(small, kBlurSigma / 4);
    const QSize device = (QSizeF(size()) * dpr).toSize();
    const QImage full = blurred.scaled(device, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    // Cuts the middle out of the enlarged blur: in that example, at ratio 1, it is 800 x 800 and
    // the cut starts at x 200.
    _blur =
        full.copy(QRect(QPoint((full.width() - device.width()) / 2, (full.height() - device.height()) / 2),
                        device))
            .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    _blur.setDevicePixelRatio(dpr);
    _blurKey = _backdropKey;
    _blurSize = size();
    ++_blurs;
  }
  const auto drawLayer = [&](const QImage& image, qint64 key, double opacity) {
    if (opacity <= 0) return;
    p.setOpacity(opacity);
    // Key 0 or a missing image gives a plain layer in the darkened accent colour.
    if (key == 0 || image.isNull())
      p.fillRect(r, dark.accent.darker(300));
    else
      p.drawImage(QPointF(0, 0), image);
  };
  const double t = _fade->value();
  // The old layer stays at full strength beneath the new one, so at t 0.25 it still makes up three
  // quarters and the background does not flash through. After key -1 there is none, and the new
  // layer rises from the plain background.
  if (t < 1 && _previousKey >= 0) drawLayer(_oldBlur, _previousKey, 1);
  drawLayer(_picture.isNull() ? QImage() : _blur, _picture.isNull() ? 0 : _backdropKey, t);
  p.setOpacity(1);
  // Darkens the layers so that the white texts stay readable on a bright cover.
  p.fillRect(r, QColor(0, 0, 0, int(255 * kVeil)));
  // The grab handle.
  const QRectF pill((width() - 36) / 2.0, 10, 36, 5);
  p.setPen(Qt::NoPen);
  p.setBrush(white(0.5));
  p.drawRoundedRect(pill, 2.5, 2.5);
}

QCoro::Task<> PlayerView::_keep(Message message, bool intoAlbum) {
  QPointer<PlayerView> self(this);
  // Taken before the first wait, because the view may be closed by the time the task resumes and
  // its members are then gone.
  AppState& app = _app;
  try {
    QCoro::Task<std::optional<MusicTrack>> keeping = app.music().keep(message);
    const std::optional<MusicTrack> track = co_await std::move(keeping);
    // Ends quietly when no track came back or the view has closed meanwhile.
    if (!track || !self) co_return;
    detached(Haptics::play(Feel::success));
    if (intoAlbum) {
      QCoro::Task<> choosing = addToAlbumSheet(self, app, {track->id});
      co_await std::move(choosing);
    }
  } catch (const std::exception& e) {
    // Errors end here as a notice, since the buttons start this task detached and nobody waits for
    // its result.
    if (self) widgets::toast(self, i18n::trError(QString::fromUtf8(e.what())));
  }
}

QCoro::Task<> showPlayer(QWidget* context, AppState& app) {
  if (!context) co_return;
  BottomSheet::Options options;
  // The view brings its own handle and background, so the sheet's are turned off, and the huge
  // maxWidth lets it span the window.
  options.dragHandle = false;
  options.maxHeightFactor = kHeight;
  options.maxWidth = 100000;
  options.background = false;
  auto* view = new PlayerView(app, context->window());
  // The height is fixed from the window as it is at opening, with the same share that the sheet
  // gets as its limit.
  view->setFixedHeight(int(std::lround(context->window()->height() * kHeight)));
  QCoro::Task<std::optional<QVariant>> showing = sheet::show(context, view, options);
  co_await std::move(showing);
}

}  // namespace lk
