/*
 * Plays groups of stories page by page and publishes new ones. In the viewer, gestures and the end
 * of the bar move the group and story index and then run _show, which stops the old playback,
 * builds the chrome, loads the media and starts the bar. Loading is asynchronous, so a run of
 * _show that has been overtaken gives up when it wakes. The bar stands still while the pointer
 * holds, the reply field has focus or a video loads. The publish page previews the picked file,
 * uploads it, posts the story and reloads the list.
 */
#include "media/story_viewer.h"

#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>

#include "base/errors.h"
#include "base/i18n.h"
#include "base/json_writer.h"
#include "core/api.h"
#include "core/app_media.h"
#include "core/state.h"
#include "kit/avatar.h"
#include "kit/file_image.h"
#include "kit/icons.h"
#include "kit/glass.h"
#include "kit/navigator.h"
#include "kit/notices.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "media/stories_bar.h"
#include "media/video_player.h"

namespace lk {

using i18n::tr;
using namespace story_viewer;

namespace {

const QString kWhiteText = QStringLiteral("color: white; background: transparent;");

// Takes the Api by shared pointer and value: the coroutine's frame keeps it alive even if the
// viewer closes before the server answers.
QCoro::Task<> reportView(std::shared_ptr<Api> api, qint64 id) {
  if (!api) co_return;
  try {
    QCoro::Task<QJsonValue> posting =
        api->post(QStringLiteral("/stories/%1/view").arg(id), OrderedJson::object());
    co_await std::move(posting);
  } catch (...) {
    // Fire and forget: the local flag stays set.
  }
}

// The icon is tinted for the parent's pixel ratio, so the parent has to be given.
QPushButton* iconButton(const QString& icon, const QString& tip, QWidget* parent) {
  auto* b = new QPushButton(parent);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setToolTip(tip);
  b->setIcon(QIcon(icons::tinted(icon, 24, Qt::white, parent->devicePixelRatioF())));
  b->setIconSize(QSize(24, 24));
  b->setFixedSize(40, 40);
  b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
  return b;
}

// The rectangle of a picture of the aspect ratio fitted whole into box, centred.
QRectF fitted(const QRectF& box, double aspect) {
  // Tries the full width first and falls back to the full height. In a box of 400 x 300 an aspect
  // of 2 gives 400 x 200; an aspect of 1 would be 400 high, so it becomes 300 x 300 starting 50
  // from the left. An aspect of 0 or less fills the box and avoids the division.
  if (aspect <= 0 || box.isEmpty()) return box;
  QSizeF s(box.width(), box.width() / aspect);
  if (s.height() > box.height()) s = QSizeF(box.height() * aspect, box.height());
  return QRectF(box.center().x() - s.width() / 2, box.center().y() - s.height() / 2, s.width(), s.height());
}

// Pops the page only while it is the top one; otherwise a late callback would close whatever page
// lies above it. The answer tells whether the page really went.
bool popIfTop(QWidget* page) {
  Navigator* nav = Navigator::of(page);
  if (!nav || nav->top() != page) return false;
  return nav->pop();
}

// The segments of the current group: earlier full, later empty, the current one by the bar.
class Segments : public QWidget {
 public:
  // Count, index and value come as functions and are read at each paint, so moving to another
  // story of the group needs only an update().
  Segments(std::function<int()> count, std::function<int()> current, std::function<double()> value,
           QWidget* parent)
      : QWidget(parent), _count(std::move(count)), _current(std::move(current)), _value(std::move(value)) {
    setFixedHeight(kSegmentHeight);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const int n = _count();
    if (n <= 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    constexpr double gap = 4;
    // The gaps lie between the segments, one fewer than there are segments. Four stories in 412
    // pixels: (412 - 12) / 4 = 100 each, starting at 0, 104, 208 and 312.
    const double w = (width() - gap * (n - 1)) / n;
    const int current = _current();
    for (int i = 0; i < n; ++i) {
      const QRectF r(i * (w + gap), 0, w, height());
      p.setBrush(QColor(255, 255, 255, 80));
      p.drawRoundedRect(r, 1.5, 1.5);
      const double fill = i < current ? 1.0 : i > current ? 0.0 : std::clamp(_value(), 0.0, 1.0);
      if (fill <= 0) continue;
      p.setBrush(Qt::white);
      p.drawRoundedRect(QRectF(r.left(), 0, r.width() * fill, height()), 1.5, 1.5);
    }
  }

 private:
  std::function<int()> _count;
  std::function<int()> _current;
  std::function<double()> _value;
};

// The caption on a gradient that darkens toward the bottom.
class CaptionLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent* e) override {
    {
      // The inner block ends this painter before QLabel starts its own; two painters must not be
      // active on one widget at the same time.
      QPainter p(this);
      QLinearGradient g(0, 0, 0, height());
      g.setColorAt(0, QColor(0, 0, 0, 0));
      g.setColorAt(1, QColor(0, 0, 0, 200));
      p.fillRect(rect(), g);
    }
    QLabel::paintEvent(e);
  }
};

}  // namespace

// The small progress of the busy Publish button: p when given, else turning.
class PublishProgress : public QWidget {
 public:
  explicit PublishProgress(QWidget* parent) : QWidget(parent) {
    setFixedSize(Spinner::kSize, Spinner::kSize);
    _spinner = new Spinner(this);
    _spinner->setGeometry(rect());
  }
  // Without a value the child spinner shows and paintEvent draws nothing; with one the spinner
  // hides and the ring is drawn.
  void setValue(std::optional<double> v) {
    _value = v;
    _spinner->setVisible(!v);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!_value) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
    p.setPen(QPen(QColor(255, 255, 255, 70), Spinner::kStroke));
    p.drawEllipse(r);
    p.setPen(QPen(Qt::white, Spinner::kStroke, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. So 90 * 16
    // starts at the top and the minus runs clockwise: 0.25 spans -1440, a quarter turn.
    p.drawArc(r, 90 * 16, -int(*_value * 360 * 16));
  }

 private:
  Spinner* _spinner;
  std::optional<double> _value;
};

// The media area: the picture, the video or the spinner, and the gestures.
class StoryMedia : public QWidget {
 public:
  explicit StoryMedia(StoryViewer* viewer) : QWidget(viewer), _viewer(viewer) {
    _hold.setSingleShot(true);
    // Fires when the press has lasted kHold without turning into a drag. _held then makes the
    // release end the pause instead of counting as a tap.
    connect(&_hold, &Timer::timeout, this, [this] {
      _held = true;
      _viewer->_holdStart();
    });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    VideoPlayer* player = _viewer->_player.get();
    if (player && player->initialised()) {
      const QImage frame = player->image();
      if (!frame.isNull()) {
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // The player's own ratio comes first; the frame's size serves when the player gives none,
        // with max() keeping a zero height out of the division.
        const double aspect = player->aspectRatio() > 0 ? player->aspectRatio()
                                                        : double(frame.width()) / std::max(1, frame.height());
        p.drawImage(fitted(rect(), aspect), frame);
      }
    }
  }
  void mousePressEvent(QMouseEvent* e) override {
    e->accept();
    if (e->button() != Qt::LeftButton) return;
    // A press starts undecided: it becomes a hold through the timer, a drag through movement, and
    // a tap if neither has happened by the release.
    _pressed = true;
    _held = false;
    _dragging = false;
    _start = e->position();
    _samples = {{clock::now(), e->position().y()}};
    _hold.start(kHold);
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    e->accept();
    if (!_pressed) return;
    const QPointF d = e->position() - _start;
    // A drag needs more than 8 pixels of vertical movement that also outweighs the horizontal: (3,
    // 12) is one, (20, 12) is not and can still be a hold or a tap. It stops the hold timer, so
    // the story runs on during a drag, and a hold that has begun does not turn into one.
    if (!_dragging && !_held && std::abs(d.y()) > 8 && std::abs(d.y()) > std::abs(d.x())) {
      _dragging = true;
      _hold.stop();
    }
    _samples.append({clock::now(), e->position().y()});
    // Keeps about the last 100 ms of movement, so the speed at release is that of the final flick
    // and not the average of the whole drag. Two samples stay in any case, since a speed needs a
    // pair.
    while (_samples.size() > 2 && _samples.last().first - _samples.first().first > 100)
      _samples.removeFirst();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    e->accept();
    if (!_pressed || e->button() != Qt::LeftButton) return;
    _pressed = false;
    _hold.stop();
    // The order matters: a finished hold or drag returns here and must not reach the tap below,
    // which would change the story.
    if (_held) {
      _held = false;
      _viewer->_holdEnd();
      return;
    }
    if (_dragging) {
      _samples.append({clock::now(), e->position().y()});
      const qint64 dt = _samples.last().first - _samples.first().first;
      // Pixels per second over the kept samples: 60 pixels in 80 ms give 750. Downward is positive
      // and upward negative, so the sign tells a closing flick from an upward one. Equal times
      // count as no speed.
      const double speed =
          dt > 0 ? (_samples.last().second - _samples.first().second) * 1000.0 / double(dt) : 0;
      if (speed > kCloseSpeed) _viewer->_close();
      return;
    }
    // The left third of the window goes back and the rest goes on: in 900 pixels, x below 300 is
    // back.
    const QWidget* w = window();
    const double x = mapTo(w, e->position().toPoint()).x();
    if (x < w->width() / 3.0)
      _viewer->_prev();
    else
      _viewer->_next();
  }

 private:
  StoryViewer* _viewer;
  Timer _hold;
  bool _pressed = false;
  bool _held = false;
  bool _dragging = false;
  QPointF _start;
  QList<std::pair<qint64, double>> _samples;
};

// ---- StoryViewer

StoryViewer::StoryViewer(AppState& app, QList<StoryGroup> groups, int index, QWidget* parent)
    : QWidget(parent), _app(app), _groups(std::move(groups)), _g(index), _bar(kPhoto, this) {
  setObjectName(QStringLiteral("storyViewer"));
  _media = new StoryMedia(this);
  // A file that is no picture shows the broken look.
  FileImageView::ErrorBuilder broken = [](QWidget* context, const QString&) -> QWidget* {
    auto* holder = new QWidget(context);
    auto* layout = new QVBoxLayout(holder);
    layout->addWidget(new LkIcon(QStringLiteral("broken_image"), 48, QColor(255, 255, 255, 140), holder), 0,
                      Qt::AlignCenter);
    return holder;
  };
  // Lies over the media area but lets the mouse through, so StoryMedia gets the gestures for
  // pictures too. Its file is empty until _show sets one.
  _picture = new FileImageView(app_media::of(app), FileRef{}, BoxFit::contain, std::move(broken), true, true,
                               std::nullopt, _media);
  _picture->setAttribute(Qt::WA_TransparentForMouseEvents);
  _picture->hide();
  _spinner = new Spinner(_media);
  _spinner->setAttribute(Qt::WA_TransparentForMouseEvents);
  _spinner->hide();
  _caption = new CaptionLabel(this);
  _caption->setWordWrap(true);
  _caption->setAttribute(Qt::WA_TransparentForMouseEvents);
  _caption->setStyleSheet(kWhiteText + QStringLiteral("font-size: 15px; padding: 28px 16px 12px 16px;"));
  _caption->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
  // The segments exist only once _buildChrome has run, hence the test.
  connect(&_bar, &Animation::ticked, this, [this] {
    if (_segments) _segments->update();
  });
  connect(&_bar, &Animation::finished, this, [this] { _next(); });
  widgets::closeOnEscape(this, [this] { _close(); });

  // A group without stories is passed over; with none left the viewer closes.
  _g = std::clamp(_g, 0, std::max(0, int(_groups.size()) - 1));
  // The start index was clamped to the list above, so the walk begins inside it, or at 0 when the
  // list is empty. It looks only forward from there.
  while (_g < _groups.size() && _groups[_g].stories.isEmpty())
    ++_g;
  if (_g >= _groups.size()) {
    // The page is still being constructed and is not the navigator's top yet, so _close could not
    // pop it. The timer waits for the event loop. Until then _closed keeps the steps and the bar
    // from acting, and it is cleared right before _close, which would otherwise return at once.
    _g = 0;
    _closed = true;
    Timer::singleShot(std::chrono::milliseconds(0), this, [this] {
      _closed = false;
      _close();
    });
    return;
  }
  const QList<Story>& list = _groups[_g].stories;
  // Starts at the first story not seen yet: seen, seen, unseen starts at index 2. A group seen to
  // the end starts over at 0.
  const auto unseen = std::find_if(list.begin(), list.end(), [](const Story& s) { return !s.seen(); });
  _i = unseen == list.end() ? 0 : int(unseen - list.begin());
  detached(_show());
}

// _closed is set first, so that anything set off while the player goes finds the viewer closed.
StoryViewer::~StoryViewer() {
  _closed = true;
  _releasePlayer();
}

bool StoryViewer::_mine() const {
  const std::optional<User> me = _app.me();
  return me && !_groups.isEmpty() && group().user.id == me->id;
}

// True only while the spinner is really on screen, so a viewer whose window is not shown does not
// count as loading.
bool StoryViewer::loading() const {
  return _spinner->isVisible() && !_spinner->isHidden();
}

QWidget* StoryViewer::mediaArea() const {
  return _media;
}

QString StoryViewer::nameText() const {
  return _name ? _name->text() : QString();
}
QString StoryViewer::viewsText() const {
  return _views ? _views->text() : QString();
}
// isHidden() is true only after an explicit hide, so the caption is answered even before the
// window is shown.
QString StoryViewer::captionText() const {
  return _caption->isVisible() || !_caption->isHidden() ? _caption->text() : QString();
}

// The player goes before the stream, because a video that is not a local file was opened through
// that stream.
void StoryViewer::_releasePlayer() {
  _player.reset();
  _stream.reset();
}

// _closed is set only after the pop has worked, so a call made while another page lies on top can
// be repeated later. It also has to be set before the reply field loses focus: the focus-out event
// leads to _resumeBar, which would start the bar of a closed viewer.
void StoryViewer::_close() {
  if (_closed) return;
  _bar.stop();
  if (!popIfTop(this)) return;
  _closed = true;
  _releasePlayer();
  if (_reply) _reply->clearFocus();
}

// Shows the story at _g and _i from the start. A picture goes through without waiting, while a
// video suspends the coroutine, and by then the user may have moved on or closed the page.
QCoro::Task<> StoryViewer::_show() {
  if (_groups.isEmpty() || group().stories.isEmpty()) co_return;
  // Taking a new token makes those of earlier runs stale. Two quick taps leave two runs loading,
  // and only the second may set the player and the bar.
  const Generation::Token token = _shows.next();
  const QPointer<StoryViewer> self(this);
  _bar.stop();
  _bar.setValue(0);
  _releasePlayer();
  _failed = false;
  const Story s = story();
  // The local flag is set without waiting for the server, so the rings can change at once. The
  // user's own stories are neither marked nor reported.
  if (!s.seen() && !_mine()) {
    s.setSeen(true);
    detached(reportView(_app.api, s.id));
  }
  _buildChrome();
  AppState& app = _app;
  // To be asked after each wait and before any member is touched. self comes first in the test:
  // once the viewer is destroyed, the rest must not be read. The references stay valid because the
  // lambda and the locals share the coroutine's frame.
  auto still = [&] { return self && !self->_closed && self->_shows.current(token); };
  if (!s.isVideo()) {
    _spinner->hide();
    _picture->setFile(s.file);
    _picture->show();
    _bar.setDuration(kPhoto);
  } else {
    _picture->hide();
    _spinner->show();
    _place();
    update();
    // Both stay local until the video is open, so a run that has gone stale cannot put its player
    // in place of the current one. Declared in this order, the player is destroyed before the
    // stream.
    std::unique_ptr<MediaStream> stream;
    std::unique_ptr<VideoPlayer> player;
    try {
      QCoro::Task<QUrl> getting = app.playable(s.file);
      const QUrl url = co_await std::move(getting);
      if (!still()) co_return;
      player = video_player::make();
      // A local file is opened directly; anything else is fed through a MediaStream, which needs
      // the Api and the file's extension.
      if (url.scheme() == QLatin1String("file")) {
        QCoro::Task<> opening = player->open(url, kOpenLimit);
        co_await std::move(opening);
      } else {
        if (!app.api) throw ApiException(0, QStringLiteral("Server is unreachable"));
        stream = std::make_unique<MediaStream>(*app.api, s.file.id);
        QCoro::Task<> opening = stream->openIn(*player, models::mediaExt(s.file), kOpenLimit);
        co_await std::move(opening);
      }
      if (!still()) co_return;  // the locals release this player
      _stream = std::move(stream);
      _player = std::move(player);
      connect(_player.get(), &VideoPlayer::frameChanged, _media, qOverload<>(&QWidget::update));
      const qint64 length = _player->duration();
      // A player that reports no length leaves the bar on kVideoUnknown; a duration of 0 would run
      // out at once.
      _bar.setDuration(length > 0 ? std::chrono::milliseconds(length) : kVideoUnknown);
      _spinner->hide();
      // The pointer may have gone down while the video was loading; _holdEnd starts the playback
      // then.
      if (!_holding) _player->play();
    } catch (const std::exception& e) {
      if (!still()) co_return;
      qWarning().noquote() << "story video failed:" << e.what();
      // A failed video keeps the bar for as long as a picture and then the viewer moves on.
      // _failed also tells _resumeBar that there is nothing left to wait for.
      _failed = true;
      _bar.setDuration(kPhoto);
    }
  }
  if (!still()) co_return;
  _media->update();
  update();
  _bar.setValue(0);
  // With the pointer held or the reply field focused the bar stays at 0, and _resumeBar starts it
  // when that ends.
  if (!_holding && !_replyFocus) _bar.forward(0);
}

void StoryViewer::_buildChrome() {
  const Story& s = story();
  const bool mine = _mine();
  // The title and bottom rows belong to the group and are rebuilt only when that changes. Within a
  // group the widgets stay, and with them a half-written reply and its focus; the time, views and
  // caption further down are set for each story.
  if (_chromeFor != _g) {
    _chromeFor = _g;
    delete _top;
    delete _bottom;
    _top = new QWidget(this);
    auto* column = new QVBoxLayout(_top);
    column->setContentsMargins(10, 8, 6, 4);
    column->setSpacing(8);
    _segments = new Segments([this] { return int(group().stories.size()); }, [this] { return _i; },
                             [this] { return _bar.value(); }, _top);
    column->addWidget(_segments);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    const User& user = group().user;
    auto* avatar = new Avatar(app_media::of(_app), user.displayName.isEmpty() ? user.login : user.displayName,
                              user.id, user.avatarFile, kAvatar, false, false, _top);
    row->addWidget(avatar);
    auto* names = new QVBoxLayout;
    names->setSpacing(0);
    _name = new QLabel(mine ? tr("My story") : (user.displayName.isEmpty() ? user.login : user.displayName),
                       _top);
    _name->setStyleSheet(kWhiteText + QStringLiteral("font-weight: 600; font-size: 14px;"));
    _time = new QLabel(_top);
    // White as the name: over a picture a dimmed white does not read.
    _time->setStyleSheet(kWhiteText + QStringLiteral("font-size: 12px;"));
    names->addWidget(_name);
    names->addWidget(_time);
    row->addLayout(names, 1);
    _deleteButton = nullptr;
    if (mine) {
      _deleteButton = iconButton(QStringLiteral("bin"), tr("Delete"), _top);
      connect(_deleteButton, &QPushButton::clicked, this, [this] { detached(_delete()); });
      row->addWidget(_deleteButton);
    }
    _closeButton = iconButton(QStringLiteral("close"), tr("Close"), _top);
    connect(_closeButton, &QPushButton::clicked, this, [this] { _close(); });
    row->addWidget(_closeButton);
    column->addLayout(row);

    _bottom = new QWidget(this);
    notices::keepAbove(_bottom);
    auto* bottom = new QHBoxLayout(_bottom);
    bottom->setContentsMargins(12, 10, 12, 12);
    bottom->setSpacing(10);
    // Their widgets went with the old bottom row, and the two branches each make only their own
    // pair. The code elsewhere tests _views and _reply for null to tell which row is there.
    _views = nullptr;
    _newStory = nullptr;
    _reply = nullptr;
    _send = nullptr;
    if (mine) {
      bottom->addWidget(new LkIcon(QStringLiteral("eye"), 22, QColor(Qt::white), _bottom));
      _views = new QLabel(_bottom);
      _views->setStyleSheet(kWhiteText + QStringLiteral("font-size: 14px;"));
      bottom->addWidget(_views);
      bottom->addStretch(1);
      _newStory = new QPushButton(tr("New story"), _bottom);
      _newStory->setCursor(Qt::PointingHandCursor);
      _newStory->setIcon(QIcon(icons::tinted(QStringLiteral("plus"), 18, Qt::white, devicePixelRatioF())));
      _newStory->setStyleSheet(
          QStringLiteral("QPushButton { color: white; background: transparent; border: none; font-size: 14px;"
                         " padding: 6px 8px; }"));
      connect(_newStory, &QPushButton::clicked, this, [this] { detached(_addStory()); });
      bottom->addWidget(_newStory);
    } else {
      _reply = new QLineEdit(_bottom);
      _reply->setPlaceholderText(tr("Reply…"));
      _reply->setFixedHeight(40);
      _reply->setStyleSheet(
          QStringLiteral("QLineEdit { color: white; background: rgba(255,255,255,30); border: 1px solid "
                         "rgba(255,255,255,90); border-radius: 20px; padding: 0 14px; font-size: 14px; }"));
      // Focus in the reply field has to stop the bar, or the story would change while the user
      // types; eventFilter sees to it.
      _reply->installEventFilter(this);
      connect(_reply, &QLineEdit::returnPressed, this, [this] { detached(_sendReply()); });
      bottom->addWidget(_reply, 1);
      _send = new QPushButton(_bottom);
      _send->setCursor(Qt::PointingHandCursor);
      _send->setFixedSize(40, 40);
      _send->setIcon(QIcon(icons::tinted(QStringLiteral("send"), 20, Qt::white, devicePixelRatioF())));
      _send->setIconSize(QSize(20, 20));
      _send->setStyleSheet(
          QStringLiteral("QPushButton { background: %1; border: none; border-radius: 20px; }")
              .arg(ChatTheme::chat(this).accent.name()));
      connect(_send, &QPushButton::clicked, this, [this] { detached(_sendReply()); });
      bottom->addWidget(_send);
    }
    _top->show();
    _bottom->show();
  }
  _time->setText(i18n::shortStamp(s.createdAt));
  if (_views) _views->setText(QString::number(std::max<qint64>(0, s.views)));
  // Elides the text as one line as long as kCaptionLines window widths, which the label then
  // wraps, so the number of lines is an approximation. The 320 serves a viewer that has no real
  // width yet.
  const QString caption = QFontMetrics(_caption->font())
                              .elidedText(s.caption, Qt::ElideRight, std::max(width(), 320) * kCaptionLines);
  _caption->setText(caption);
  _caption->setVisible(!s.caption.isEmpty());
  _segments->update();
  _place();
}

// Lays out by hand because the title and the caption overlap the media; both are raised, as they
// would otherwise lie beneath it. Runs on each resize and whenever the chrome or the caption
// changes.
void StoryViewer::_place() {
  const int bottomHeight = kBottomRow;
  const QRect media(0, 0, width(), std::max(0, height() - bottomHeight));
  _media->setGeometry(media);
  _picture->setGeometry(_media->rect());
  _spinner->move(_media->rect().center() - QPoint(Spinner::kSize / 2, Spinner::kSize / 2));
  // QRect's bottom() is the last row inside: media 740 high ends at 739, so the bottom row starts
  // at 740.
  if (_bottom) _bottom->setGeometry(0, media.bottom() + 1, width(), bottomHeight);
  if (_top) {
    _top->setGeometry(0, kTitleInset - 8, width(), _top->sizeHint().height());
    _top->raise();
  }
  // The caption grows upward from the lower edge of the media and takes at most half of its
  // height.
  const int captionHeight = std::min(media.height() / 2, _caption->heightForWidth(width()));
  _caption->setGeometry(0, media.bottom() + 1 - captionHeight, width(), captionHeight);
  _caption->raise();
}

void StoryViewer::resizeEvent(QResizeEvent*) {
  _place();
}

void StoryViewer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
}

// Only watches: the event goes on to the base class, so the field still handles its focus itself.
bool StoryViewer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _reply && _reply) {
    if (event->type() == QEvent::FocusIn) {
      _replyFocus = true;
      _bar.stop();
    } else if (event->type() == QEvent::FocusOut) {
      _replyFocus = false;
      _resumeBar();
    }
  }
  return QWidget::eventFilter(watched, event);
}

// The single way to let the bar run on after an interruption. Several reasons to stand still can
// overlap, such as a hold while the reply has focus, so each one is checked here and the last to
// end starts the bar.
void StoryViewer::_resumeBar() {
  if (_closed || _holding || _replyFocus || _bar.isAnimating()) return;
  // While a video loads the bar stands at 0.
  if (story().isVideo() && !_player && !_failed) return;
  _bar.forward();
}

// Works during loading too: there is no player to pause then, but _holding keeps _show from
// starting the video or the bar.
void StoryViewer::_holdStart() {
  _holding = true;
  _bar.stop();
  if (_player) _player->pause();
}

// _holding has to be cleared first, since _resumeBar returns while it is set.
void StoryViewer::_holdEnd() {
  _holding = false;
  if (_player) _player->play();
  _resumeBar();
}

// Goes to the next story, or to the first one of the next group that has any. With groups of 2, 0
// and 3 stories, the step from the second story of group 0 leads to group 2, story 0. After the
// last story the viewer closes. Called by taps and by the end of the bar.
void StoryViewer::_next() {
  if (_closed || _groups.isEmpty()) return;
  if (_i < group().stories.size() - 1) {
    ++_i;
  } else {
    int g = _g + 1;
    while (g < _groups.size() && _groups[g].stories.isEmpty())
      ++g;
    if (g >= _groups.size()) {
      _close();
      return;
    }
    _g = g;
    _i = 0;
  }
  detached(_show());
}

// The mirror of _next, except that it enters an earlier group at its last story: from group 2,
// story 0, with sizes 2, 0 and 3, it goes to group 0, story 1. At the very beginning the indexes
// stay and the same story starts again.
void StoryViewer::_prev() {
  if (_closed || _groups.isEmpty()) return;
  if (_i > 0) {
    --_i;
  } else {
    int g = _g - 1;
    while (g >= 0 && _groups[g].stories.isEmpty())
      --g;
    if (g >= 0) {
      _g = g;
      _i = int(_groups[g].stories.size()) - 1;
    }
  }
  detached(_show());
}

// The publish page over the viewer; the bar runs on once it has closed.
QCoro::Task<> StoryViewer::_addStory() {
  _bar.stop();
  const QPointer<StoryViewer> self(this);
  QCoro::Task<> adding = addStory(this, _app);
  co_await std::move(adding);
  if (self) self->_resumeBar();
}

QCoro::Task<> StoryViewer::_sendReply() {
  if (!_reply) co_return;
  const QString text = _reply->text().trimmed();
  if (text.isEmpty()) co_return;
  // Cleared before the first wait, so a second Enter finds no text and sends nothing. Dropping the
  // focus lets the bar run on while the reply is under way.
  _reply->clear();
  _reply->clearFocus();
  const QPointer<StoryViewer> self(this);
  AppState& app = _app;
  // Read before waiting: the bar runs on meanwhile, and group() may be another user's by the time
  // the chat is open.
  const qint64 userId = group().user.id;
  try {
    QCoro::Task<Chat> opening = app.openPrivate(userId);
    const Chat chat = co_await std::move(opening);
    SendArgs args;
    // send can report an error through this pointer instead of throwing it. Rethrowing it below
    // brings both kinds to the same handler, and "Sent" shows only when neither has happened.
    const auto failure = std::make_shared<std::exception_ptr>();
    args.failure = failure;
    QCoro::Task<> sending =
        app.send(chat.id, tr("Reply to your story") + QStringLiteral(": ") + text, std::move(args));
    co_await std::move(sending);
    if (*failure) std::rethrow_exception(*failure);
    if (self && !self->_closed) widgets::toast(self, tr("Sent"));
  } catch (const std::exception& e) {
    if (self && !self->_closed) widgets::toast(self, errorText(e));
  }
}

// Stops the bar so that the viewer does not move on by itself while the request runs. The id is
// taken before the wait for the same reason: story() follows the current index.
QCoro::Task<> StoryViewer::_delete() {
  _bar.stop();
  const QPointer<StoryViewer> self(this);
  AppState& app = _app;
  const qint64 id = story().id;
  try {
    const std::shared_ptr<Api> api = app.api;
    if (!api) throw ApiException(0, QStringLiteral("Server is unreachable"));
    QCoro::Task<QJsonValue> deleting = api->del(QStringLiteral("/stories/%1").arg(id));
    co_await std::move(deleting);
    // With the viewer gone the app may be gone as well, so the reload is left out.
    if (!self) co_return;
    QCoro::Task<> loading = app.loadStories();
    co_await std::move(loading);
  } catch (const std::exception& e) {
    if (self && !self->_closed) widgets::toast(self, errorText(e));
  }
  // Reached after a failure too: the toast shows the error and the viewer closes all the same.
  if (self) self->_close();
}

// ---- StoryPublish

bool story_publish::_looksVideo(const QString& name) {
  // Goes by the ending alone, in any case: "Clip.MOV" is a video, "clip.mp4.jpg" is not. The
  // pattern is compiled once and kept.
  static const QRegularExpression pattern(QStringLiteral("\\.(mp4|mov|m4v|webm|mkv|3gp)$"),
                                          QRegularExpression::CaseInsensitiveOption);
  return pattern.match(name).hasMatch();
}

namespace {

// The preview: the ready video, else the picture, else the video placeholder.
class PublishPreview : public QWidget {
 public:
  // The player comes as a function because it does not exist yet when the preview is made;
  // paintEvent asks for it anew each time. A picture is read right here, before the page first
  // shows.
  PublishPreview(std::function<VideoPlayer*()> player, bool video, QString path, QWidget* parent)
      : QWidget(parent), _player(std::move(player)), _video(video) {
    if (!video && !path.isEmpty()) {
      QImageReader reader(path);
      // Applies the orientation stored in the file, without which many phone photos would lie on
      // their side.
      reader.setAutoTransform(true);
      _picture = reader.read();
      if (_picture.isNull()) {
        // A format that Qt's reader cannot decode gets a second chance as a PNG made from the
        // file's bytes. If that gives nothing either, the picture stays null and the broken icon
        // is painted.
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) {
          if (const std::optional<QByteArray> png = widgets::pngOf(f.readAll())) _picture.loadFromData(*png);
        }
      }
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::Antialiasing);
    VideoPlayer* player = _player();
    // Until a first frame is there a video falls through to its icon and label below.
    if (player && player->initialised() && !player->image().isNull()) {
      const QImage frame = player->image();
      const double aspect = player->aspectRatio() > 0 ? player->aspectRatio()
                                                      : double(frame.width()) / std::max(1, frame.height());
      p.drawImage(fitted(rect(), aspect), frame);
      return;
    }
    if (!_video && !_picture.isNull()) {
      // A picture that is not null has a height above 0, so the division holds.
      p.drawImage(fitted(rect(), double(_picture.width()) / _picture.height()), _picture);
      return;
    }
    const QPointF c = rect().center();
    const QString icon = _video ? QStringLiteral("video") : QStringLiteral("broken_image");
    icons::paint(p, QRectF(c.x() - 28, c.y() - 40, 56, 56), icon, 56, QColor(255, 255, 255, 160));
    if (_video) {
      p.setPen(QColor(255, 255, 255, 160));
      QFont f = font();
      f.setPixelSize(15);
      p.setFont(f);
      p.drawText(QRectF(0, c.y() + 22, width(), 24), Qt::AlignHCenter | Qt::AlignTop, tr("Video"));
    }
  }

 private:
  std::function<VideoPlayer*()> _player;
  bool _video;
  QImage _picture;
};

}  // namespace

StoryPublish::StoryPublish(AppState& app, QString path, QString name, QWidget* parent)
    : QWidget(parent), _app(app), _path(std::move(path)), _name(std::move(name)) {
  setObjectName(QStringLiteral("storyPublish"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, kTitleInset - 8, 0, 0);
  outer->setSpacing(0);
  // The title bar keeps clear of the window's own buttons.
  auto* titleBar = new QWidget(this);
  auto* title = new QHBoxLayout(titleBar);
  title->setContentsMargins(6, 0, 12, 0);
  QPushButton* close = iconButton(QStringLiteral("close"), tr("Close"), titleBar);
  close->setObjectName(QStringLiteral("publishClose"));
  connect(close, &QPushButton::clicked, this, [this] { popIfTop(this); });
  title->addWidget(close);
  auto* heading = new QLabel(tr("New story"), titleBar);
  heading->setStyleSheet(kWhiteText + QStringLiteral("font-size: 17px; font-weight: 600;"));
  title->addWidget(heading, 1);
  auto* corner = new WindowCorner(titleBar, this);
  corner->setFixedHeight(titleBar->sizeHint().height());
  outer->addWidget(corner);
  widgets::closeOnEscape(this, [this] { popIfTop(this); });
  _preview = new PublishPreview([this] { return _player.get(); }, _video(), _path, this);
  outer->addWidget(_preview, 1);
  auto* bottomBar = new QWidget(this);
  bottomBar->setObjectName(QStringLiteral("publishBottom"));
  notices::keepAbove(bottomBar);
  auto* bottom = new QHBoxLayout(bottomBar);
  bottom->setContentsMargins(12, 10, 12, 12);
  bottom->setSpacing(10);
  _caption = new QLineEdit(this);
  _caption->setPlaceholderText(tr("Add a caption…"));
  _caption->setMaxLength(story_publish::kCaptionMax);
  _caption->setFixedHeight(40);
  _caption->setStyleSheet(
      QStringLiteral("QLineEdit { color: white; background: rgba(255,255,255,30); border: 1px solid "
                     "rgba(255,255,255,90); border-radius: 20px; padding: 0 14px; font-size: 14px; }"));
  bottom->addWidget(_caption, 1);
  _publishButton = new QPushButton(this);
  _publishButton->setCursor(Qt::PointingHandCursor);
  _publishButton->setFixedHeight(40);
  _publishButton->setMinimumWidth(104);
  _publishButton->setStyleSheet(
      QStringLiteral(
          "QPushButton { color: white; background: %1; border: none; border-radius: 20px; font-size: "
          "14px; font-weight: 600; padding: 0 18px; } QPushButton:disabled { background: %2; }")
          .arg(ChatTheme::chat(this).accent.name(), ChatTheme::chat(this).accent.darker(140).name()));
  // The button has no text of its own; the progress and the label lie on it in a layout. Both let
  // the mouse through, or a click on the label would not reach the button.
  auto* inside = new QHBoxLayout(_publishButton);
  inside->setContentsMargins(14, 0, 14, 0);
  inside->setSpacing(6);
  inside->addStretch(1);
  _buttonSpinner = new PublishProgress(_publishButton);
  _buttonSpinner->setAttribute(Qt::WA_TransparentForMouseEvents);
  inside->addWidget(_buttonSpinner);
  _buttonLabel = new QLabel(_publishButton);
  _buttonLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
  _buttonLabel->setStyleSheet(kWhiteText + QStringLiteral("font-size: 14px; font-weight: 600;"));
  inside->addWidget(_buttonLabel);
  inside->addStretch(1);
  connect(_publishButton, &QPushButton::clicked, this, [this] { detached(_publish()); });
  bottom->addWidget(_publishButton);
  outer->addWidget(bottomBar);
  _showFraction();
  // Detached, so the page appears at once with the placeholder and the video joins it when it is
  // open.
  if (_video() && !_path.isEmpty()) detached(_openPreview());
}

StoryPublish::~StoryPublish() = default;

// The path decides when there is one; the name serves only without it.
bool StoryPublish::_video() const {
  return story_publish::_looksVideo(!_path.isEmpty() ? _path : _name);
}

QString StoryPublish::buttonText() const {
  return _buttonLabel->text();
}

void StoryPublish::_showFraction() {
  _publishButton->setEnabled(!_busy);
  if (!_busy) {
    _buttonSpinner->hide();
    _buttonLabel->setText(tr("Publish"));
  } else {
    const bool partial = _shown > 0 && _shown < 1;
    _buttonSpinner->show();
    _buttonSpinner->setValue(partial ? std::optional<double>(_shown) : std::nullopt);
    _buttonLabel->setText(partial ? QStringLiteral("%1%").arg(int(_shown * 100)) : QString());
    _buttonLabel->setVisible(partial);
  }
  // A busy state without a percentage has hidden the label; after a failure it has to come back.
  if (!_busy) _buttonLabel->show();
  update();
}

// Skips steps smaller than kProgressStep, so a stream of tiny reports does not repaint the button
// each time. Reaching 1 passes whatever the step, or the button could stay at the last percentage
// after the upload.
void StoryPublish::_progress(double v) {
  if (v - _shown >= story_publish::kProgressStep || (v >= 1 && _shown < 1)) {
    _shown = std::clamp(v, 0.0, 1.0);
    _showFraction();
  }
}

// The preview is an extra: a failure is logged, the placeholder stays and publishing still works.
// The player stays local while it opens and is released with the coroutine if the page has gone by
// then.
QCoro::Task<> StoryPublish::_openPreview() {
  const QPointer<StoryPublish> self(this);
  std::unique_ptr<VideoPlayer> player = video_player::make();
  try {
    QCoro::Task<> opening = player->open(QUrl::fromLocalFile(_path), story_publish::kPreviewLimit);
    co_await std::move(opening);
  } catch (const std::exception& e) {
    qWarning().noquote() << "story preview failed:" << e.what();
    co_return;
  }
  if (!self) co_return;
  _player = std::move(player);
  connect(_player.get(), &VideoPlayer::frameChanged, _preview, qOverload<>(&QWidget::update));
  // The preview runs silent and in a loop, for as long as the user writes the caption.
  _player->setVolume(0);
  _player->setLooping(true);
  _player->play();
  _preview->update();
}

// Runs in steps: convert if needed, upload, post the story with the file's id, reload the stories,
// close the page. Any exception on the way ends in the handler, which makes the button usable
// again.
QCoro::Task<> StoryPublish::_publish() {
  // Keeps a second publish from starting while one runs; _showFraction also disables the button.
  if (_busy) co_return;
  _busy = true;
  _shown = 0;
  _showFraction();
  const QPointer<StoryPublish> self(this);
  AppState& app = _app;
  // Path, name and caption are copied before the first wait, so what is sent does not depend on
  // the page or on later typing.
  const QString path = _path;
  QString name = !_name.isEmpty() ? _name : path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
  const QString caption = _caption->text().trimmed();
  try {
    std::optional<QByteArray> bytes;
    // Checked up front, so a file that was moved or deleted after the pick gives a clear error
    // before anything is sent.
    if (!path.isEmpty() && !QFileInfo::exists(path)) throw ApiException(0, QStringLiteral("not found"));
    if (!path.isEmpty() && widgets::isAppleOnlyImage(path)) {
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly)) throw ApiException(0, QStringLiteral("not found"));
      QCoro::Task<std::optional<QByteArray>> converting = widgets::toPng(file.readAll());
      std::optional<QByteArray> png = co_await std::move(converting);
      if (!self) co_return;
      // The converted bytes go up under a PNG name to match their content. Without a conversion
      // the original file is uploaded under its own name.
      if (png) {
        bytes = std::move(*png);
        name = QStringLiteral("story.png");
      }
    }
    const std::shared_ptr<Api> api = app.api;
    if (!api) throw ApiException(0, QStringLiteral("Server is unreachable"));
    const QString source = !path.isEmpty() ? path : !name.isEmpty() ? name : QStringLiteral("story");
    UploadOptions options;
    options.bytes = std::move(bytes);
    if (!name.isEmpty()) options.name = name;
    // The upload may still report after the page has closed, hence the guarded pointer instead of
    // this.
    options.onProgress = [self](double v) {
      if (self) self->_progress(v);
    };
    QCoro::Task<FileRef> uploading = api->upload(source, std::move(options));
    const FileRef file = co_await std::move(uploading);
    // The story comes into being only with the post below, so a page closed during the upload
    // publishes nothing.
    if (!self) co_return;
    OrderedJson body = OrderedJson::object();
    body.insert(QStringLiteral("file_id"), file.id);
    body.insert(QStringLiteral("caption"), caption);
    QCoro::Task<QJsonValue> posting = api->post(QStringLiteral("/stories"), std::move(body));
    co_await std::move(posting);
    if (!self) co_return;  // the page went, and may have taken the app with it
    // Reloads before closing, so that the list is up to date when the page gives way to the one
    // beneath.
    QCoro::Task<> loading = app.loadStories();
    co_await std::move(loading);
    if (self) popIfTop(self);
  } catch (const std::exception& e) {
    // The page may have gone while the failing request ran; its members are touched only after
    // this test.
    if (!self) co_return;
    _busy = false;
    _showFraction();
    widgets::toast(this, errorText(e));
  }
}

void StoryPublish::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
}

}  // namespace lk
