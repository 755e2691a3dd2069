/*
 * Shows one video on a black page that is loading, failed or playing, and lets the user pause,
 * replay and seek. A coroutine opens the player from a local file, a stream or a download, and
 * hands it to the page once it is open; until then the page shows its loading view. Each start
 * takes a new generation, and after every wait the coroutine checks that the page still exists and
 * that its generation is current, so an overtaken start changes nothing. The surface draws the
 * player's current image and turns mouse input into calls to the page.
 */
#include "media/video_page.h"

#include "base/audio_session.h"
#include "base/errors.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "core/state.h"
#include "kit/file_image.h"
#include "kit/icons.h"
#include "kit/media.h"
#include "kit/navigator.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "media/media_paint.h"
#include "media/video_player.h"
#include "media/voice.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStackedLayout>
#include <QTextLayout>
#include <QVBoxLayout>

namespace lk {

using namespace video_page;

namespace {

constexpr int kButton = 40;
constexpr int kSide = 12;
constexpr int kTimeWidth = 52;
constexpr double kTrack = 4;
constexpr double kKnob = 12;
constexpr int kRingSide = 48;
constexpr char kNoFile[] = "the message has no video file";

// The first lines of text that fit width, the last cut with an ellipsis.
QString firstLines(const QString& text, const QFont& font, int width, int lines) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  QStringList out;
  int end = 0;
  while (out.size() < lines) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    out.append(text.mid(line.textStart(), line.textLength()).trimmed());
    end = line.textStart() + line.textLength();
  }
  layout.endLayout();
  // Text is left over, so the last line gets an ellipsis; eliding the result keeps it within width
  // even when the added characters no longer fit.
  if (end < text.size() && !out.isEmpty())
    out.last() = QFontMetrics(font).elidedText(out.last() + QStringLiteral(" …"), Qt::ElideRight, width);
  return out.join(QLatin1Char('\n'));
}

// A spinner that turns, or a ring of the fraction done once above 0.
class LoadingRing : public QWidget {
 public:
  explicit LoadingRing(QWidget* parent) : QWidget(parent), _spinner(new Spinner(this)) {
    setFixedSize(kRingSide, kRingSide);
    _spinner->move((kRingSide - Spinner::kSize) / 2, (kRingSide - Spinner::kSize) / 2);
  }
  // No value and 0 both keep the spinner turning, so a download that has not yet reported anything
  // still looks alive; above 0 the arc replaces it.
  void setValue(std::optional<double> v) {
    _value = v;
    _spinner->setVisible(!v || *v <= 0);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!_value || *_value <= 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The inset of 4 keeps the 3 pixel pen inside the widget, as half of it lies outside the
    // ellipse's outline.
    const QRectF r = QRectF(rect()).adjusted(4, 4, -4, -4);
    p.setPen(QPen(QColor(255, 255, 255, 60), 3));
    p.drawEllipse(r);
    p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
    // Angles are in sixteenths of a degree, counted anticlockwise from three o'clock: 90 * 16 is
    // the top and the minus sign runs clockwise. A value of 0.25 gives -1440, a quarter turn.
    p.drawArc(r, 90 * 16, -int(std::lround(std::min(1.0, *_value) * 360 * 16)));
  }

 private:
  Spinner* _spinner;
  std::optional<double> _value;
};

// A crossed-out camera.
class NoCamera : public QWidget {
 public:
  explicit NoCamera(QWidget* parent) : QWidget(parent) { setFixedSize(56, 56); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink(255, 255, 255, 200);
    icons::paint(p, rect(), QStringLiteral("video"), 44, ink);
    p.setPen(QPen(ink, 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(10, 10), QPointF(46, 46));
  }
};

}  // namespace

// The picture at its own aspect above the control bar.
class VideoSurface : public QWidget {
 public:
  VideoSurface(VideoPage& page, QWidget* parent) : QWidget(parent), _page(page) {
    setObjectName(QStringLiteral("videoSurface"));
    setMouseTracking(false);
  }

  // Fits the picture to the room's width first and to its height when that is too tall. In a room
  // of 400x600, aspect 2 gives 400x200, while aspect 0.5 would need 400x800 and becomes 300x600 at
  // x 50. Without a known aspect the whole room is used.
  QRectF pictureBox() const {
    const QRectF room(0, 0, width(), height() - kBarHeight);
    VideoPlayer* player = _page.player();
    const double a = player ? player->aspectRatio() : 0;
    if (a <= 0 || room.isEmpty()) return room;
    QSizeF s(room.width(), room.width() / a);
    if (s.height() > room.height()) s = QSizeF(room.height() * a, room.height());
    return QRectF(room.center().x() - s.width() / 2, room.center().y() - s.height() / 2, s.width(),
                  s.height());
  }
  QRectF buttonBox() const {
    return QRectF(kSide, height() - kBarHeight + (kBarHeight - kButton) / 2.0, kButton, kButton);
  }
  // The track is as tall as the bar, which makes the thin line easy to hit. It lies between the
  // two time labels: on a 400 wide surface it runs from 112 to 336. A narrow surface gives width
  // 0, not a negative one.
  QRectF trackBox() const {
    const double left = kSide + kButton + 8 + kTimeWidth;
    const double right = width() - kSide - kTimeWidth;
    return QRectF(left, height() - kBarHeight, std::max(0.0, right - left), kBarHeight);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.fillRect(rect(), Qt::black);
    VideoPlayer* player = _page.player();
    if (!player) return;
    const QImage image = player->image();
    if (!image.isNull()) p.drawImage(pictureBox(), image);

    const QColor accent = ChatTheme::chat(this).accent;
    const QRectF button = buttonBox();
    if (player->isPlaying())
      media_paint::pauseSign(p, button, Qt::white);
    else
      media_paint::playSign(p, button, Qt::white);

    const qint64 length = player->duration();
    // The position is capped by the length once that is known, so the clock does not run past the
    // end; with length 0 it is shown as it is.
    const qint64 position = std::min(player->position(), length > 0 ? length : player->position());
    QFont f = font();
    f.setPixelSize(13);
    p.setFont(f);
    p.setPen(Qt::white);
    const double barTop = height() - kBarHeight;
    p.drawText(QRectF(button.right() + 8, barTop, kTimeWidth, kBarHeight), Qt::AlignVCenter | Qt::AlignLeft,
               media::clock(position));
    p.drawText(QRectF(width() - kSide - kTimeWidth, barTop, kTimeWidth, kBarHeight),
               Qt::AlignVCenter | Qt::AlignRight, media::clock(length));

    const QRectF track = trackBox();
    const double y = track.center().y();
    const QRectF line(track.left(), y - kTrack / 2, track.width(), kTrack);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 50));
    p.drawRoundedRect(line, kTrack / 2, kTrack / 2);
    p.setBrush(QColor(255, 255, 255, 110));
    p.drawRoundedRect(QRectF(line.left(), line.top(), line.width() * player->buffered(), kTrack), kTrack / 2,
                      kTrack / 2);
    const double played = length > 0 ? std::clamp(double(position) / length, 0.0, 1.0) : 0;
    p.setBrush(accent);
    p.drawRoundedRect(QRectF(line.left(), line.top(), line.width() * played, kTrack), kTrack / 2, kTrack / 2);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(line.left() + line.width() * played, y), kKnob / 2, kKnob / 2);
  }

  // The track is tested first, then the button with 6 pixels of slack around it or the whole area
  // above the bar. Presses elsewhere in the bar, such as on the times, do nothing.
  void mousePressEvent(QMouseEvent* e) override {
    const QPointF at = e->position();
    if (trackBox().contains(at)) {
      _dragging = true;
      // With a local file the video follows the press and the drag at once. While streaming
      // nothing moves until the release, because each seek there starts the video over from a
      // download.
      _seekAt(at.x(), !_page.streaming());
    } else if (buttonBox().adjusted(-6, -6, 6, 6).contains(at) || at.y() < height() - kBarHeight) {
      _page.toggle();
    }
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (_dragging && !_page.streaming()) _seekAt(e->position().x(), true);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (!_dragging) return;
    _dragging = false;
    if (_page.streaming()) _seekAt(e->position().x(), true);
  }

 private:
  // Maps x to a time by its share of the track: with a track from 112 to 336 and a length of 60000
  // ms, x 168 is a quarter and seeks to 15000. Points beyond the ends count as the ends.
  void _seekAt(double x, bool apply) {
    VideoPlayer* player = _page.player();
    if (!player || !apply) return;
    const QRectF track = trackBox();
    const double f = track.width() > 0 ? std::clamp((x - track.left()) / track.width(), 0.0, 1.0) : 0;
    _page.seekTo(qint64(std::llround(f * player->duration())));
  }

  VideoPage& _page;
  bool _dragging = false;
};

VideoPage::VideoPage(AppState& app, Message message, QWidget* parent)
    : QWidget(parent), _app(app), _message(std::move(message)) {
  setObjectName(QStringLiteral("videoPage"));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  pal.setColor(QPalette::WindowText, Qt::white);
  setPalette(pal);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  QPushButton* back = widgets::backBar(this, outer);
  back->setIcon(
      QIcon(icons::tinted(QStringLiteral("back"), widgets::kBackIcon, Qt::white, devicePixelRatioF())));
  auto* bar = back->parentWidget();
  auto* heading = new QLabel(title(), bar);
  heading->setObjectName(QStringLiteral("videoTitle"));
  QFont hf = heading->font();
  hf.setPixelSize(16);
  hf.setWeight(QFont::DemiBold);
  heading->setFont(hf);
  heading->setStyleSheet(QStringLiteral("color: white;"));
  // The cast relies on the back bar having a box layout; the title goes after its first item and
  // takes the spare width.
  static_cast<QBoxLayout*>(bar->layout())->insertWidget(1, heading, 1);

  auto* body = new QWidget(this);
  _stack = new QStackedLayout(body);
  outer->addWidget(body, 1);

  _loading = new QWidget(body);
  {
    auto* col = new QVBoxLayout(_loading);
    col->addStretch(1);
    auto* ring = new LoadingRing(_loading);
    ring->setObjectName(QStringLiteral("loadingRing"));
    col->addWidget(ring, 0, Qt::AlignHCenter);
    _loadingLabel = new QLabel(_loading);
    _loadingLabel->setObjectName(QStringLiteral("loadingText"));
    _loadingLabel->setStyleSheet(QStringLiteral("color: rgba(255,255,255,200); font-size: 14px;"));
    col->addSpacing(12);
    col->addWidget(_loadingLabel, 0, Qt::AlignHCenter);
    col->addStretch(1);
  }
  _stack->addWidget(_loading);

  _errorView = new QWidget(body);
  {
    auto* col = new QVBoxLayout(_errorView);
    col->setContentsMargins(32, 0, 32, 0);
    col->addStretch(1);
    col->addWidget(new NoCamera(_errorView), 0, Qt::AlignHCenter);
    col->addSpacing(12);
    auto* headline = new QLabel(i18n::tr(QStringLiteral("The video could not be played.")), _errorView);
    headline->setObjectName(QStringLiteral("errorTitle"));
    headline->setStyleSheet(QStringLiteral("color: white; font-size: 16px; font-weight: 600;"));
    headline->setAlignment(Qt::AlignCenter);
    headline->setWordWrap(true);
    col->addWidget(headline);
    col->addSpacing(6);
    _errorText = new QLabel(_errorView);
    _errorText->setObjectName(QStringLiteral("errorText"));
    _errorText->setStyleSheet(QStringLiteral("color: rgba(255,255,255,160); font-size: 13px;"));
    _errorText->setAlignment(Qt::AlignCenter);
    col->addWidget(_errorText);
    col->addSpacing(18);
    _again = new QPushButton(i18n::tr(QStringLiteral("Try again")), _errorView);
    _again->setObjectName(QStringLiteral("video-again"));
    _again->setCursor(Qt::PointingHandCursor);
    const Theme& theme = ChatTheme::of(this);
    _again->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: "
                       "%3px; padding: 10px 22px; font-size: 14px; font-weight: 600; }")
            .arg(theme.components.filledBackground.name(), theme.components.filledForeground.name())
            .arg(theme.components.filledRadius));
    connect(_again, &QPushButton::clicked, this, &VideoPage::retry);
    col->addWidget(_again, 0, Qt::AlignHCenter);
    col->addStretch(1);
  }
  _stack->addWidget(_errorView);

  // All three views must exist before _show() runs, as it touches each of them whatever the look.
  _surface = new VideoSurface(*this, body);
  _stack->addWidget(_surface);

  // A voice message that is playing is paused before the video starts, so that the two do not
  // sound together.
  detached(_app.voice().pause());
  _show();
  detached(_start(true));
}

VideoPage::~VideoPage() {
  // A QPointer to the page is still set while this body runs, so the new generation is what turns
  // away a start or progress report that arrives during the release.
  _generation.next();
  _release();
  // The ambient session is restored unless voice playback holds the sound, which it would
  // otherwise lose.
  if (!_app.voice().holdsSound()) audio_session::set(audio_session::kAmbient);
}

// The look is derived, not stored: a player wins over an error, and with neither the page is
// loading. _start() clears both, which is what brings the loading view back.
VideoPage::Look VideoPage::look() const {
  if (_player) return Look::playing;
  if (_error) return Look::error;
  return Look::loading;
}

QString VideoPage::title() const {
  if (_message.file) return _message.file->name;
  return _message.fileName;
}

QString VideoPage::loadingText() const {
  const QString base = i18n::tr(QStringLiteral("Loading…"));
  if (!_progress) return base;
  // Rounds down, so 100% appears only when the fraction reaches 1: 0.427 reads 42% and 0.999 reads
  // 99%.
  return base + QLatin1Char(' ') + QString::number(int(std::floor(std::clamp(*_progress, 0.0, 1.0) * 100))) +
         QLatin1Char('%');
}

void VideoPage::_release() {
  // Disconnecting first keeps signals sent during the player's teardown from reaching the page.
  // The player goes before the stream it was opened through.
  if (_player) _player->disconnect(this);
  _player.reset();
  _stream.reset();
}

void VideoPage::_show() {
  _loadingLabel->setText(loadingText());
  // The ring is found by the object name given in the constructor; the two must stay equal, as the
  // result is used without a null check.
  static_cast<LoadingRing*>(_loading->findChild<QWidget*>(QStringLiteral("loadingRing")))
      ->setValue(_progress);
  // The 64 pixels are the error view's two side margins of 32; the minimum of 200 gives usable
  // lines while the page has no real width yet.
  if (_error)
    _errorText->setText(firstLines(*_error, _errorText->font(), std::max(200, width() - 64), kErrorLines));
  switch (look()) {
    case Look::loading:
      _stack->setCurrentWidget(_loading);
      break;
    case Look::error:
      _stack->setCurrentWidget(_errorView);
      break;
    case Look::playing:
      _stack->setCurrentWidget(_surface);
      break;
  }
  _surface->update();
  Q_EMIT lookChanged();
}

void VideoPage::_onTick() {
  _surface->update();
}

// Opens the message's video and plays it, replacing whatever the page had. Player and stream stay
// local until the opening succeeds, so a failed or overtaken start destroys them without the page
// having seen them.
QCoro::Task<> VideoPage::_start(bool streamAllowed) {
  const Generation::Token g = _generation.next();
  const QPointer<VideoPage> self(this);
  _release();
  _error.reset();
  _progress.reset();
  _shownProgress = 0;
  _show();
  // Copies held by the coroutine: after a wait the page may be gone, and its members with it.
  const Message m = _message;
  AppState& app = _app;
  // Declared before the player, so that on an early return the player is destroyed first.
  std::unique_ptr<MediaStream> stream;
  std::unique_ptr<VideoPlayer> player;
  try {
    // A message not yet sent has no server file and plays from its local path; lacking that too,
    // it ends in the error view.
    if (!m.file) {
      if (!m.localPath) throw ApiException(0, QString::fromLatin1(kNoFile));
      player = video_player::make();
      const QUrl local = QUrl::fromLocalFile(*m.localPath);
      co_await player->open(local, kLocalLimit);
    } else {
      // Sealed files are not streamed, and neither is a start after a seek or a retry; these go
      // straight to the download.
      if (streamAllowed && !m.file->sealed && app.api) {
        try {
          stream = std::make_unique<MediaStream>(*app.api, m.file->id);
          player = video_player::make();
          const QString ext = models::mediaExt(*m.file);
          co_await stream->openIn(*player, ext, kStreamLimit);
        } catch (const std::exception& e) {
          qWarning().noquote() << "video stream failed:" << e.what();
          // A failed stream is not shown as an error: the empty player makes the download below
          // run instead.
          player.reset();
          stream.reset();
        }
        // The page is tested before the generation, which is a member of it and must not be read
        // once the page is gone.
        if (!self || !_generation.current(g)) co_return;
      }
      if (!player) {
        _progress = 0;
        _show();
        // The download may report after the page has closed or started again, so the callback
        // carries its own guard and token.
        std::function<void(double)> report = [self, g](double v) {
          if (!self || !self->_generation.current(g)) return;
          // Small advances are skipped to save relayouts and repaints; the end is let through
          // however small the last step is.
          if (v - self->_shownProgress >= kProgressStep || v >= 1) {
            self->_shownProgress = v;
            self->_progress = std::clamp(v, 0.0, 1.0);
            self->_show();
          }
        };
        const FileRef file = *m.file;
        const QString path = co_await app.videoFile(file, std::move(report));
        if (!self || !_generation.current(g)) co_return;
        player = video_player::make();
        const QUrl local = QUrl::fromLocalFile(path);
        co_await player->open(local, kLocalLimit);
      }
    }
  } catch (const ApiException& e) {
    // An overtaken start must not put its error over the view of the newer one.
    if (!self || !_generation.current(g)) co_return;
    _progress.reset();
    _error = e.toString();
    _show();
    co_return;
  } catch (const std::exception& e) {
    if (!self || !_generation.current(g)) co_return;
    _progress.reset();
    _error = QString::fromUtf8(e.what());
    _show();
    co_return;
  }
  if (!self || !_generation.current(g)) co_return;
  _stream = std::move(stream);
  _player = std::move(player);
  connect(_player.get(), &VideoPlayer::changed, this, &VideoPage::_onTick);
  connect(_player.get(), &VideoPlayer::frameChanged, this, &VideoPage::_onTick);
  _progress.reset();
  // The session is switched before playing starts; the destructor sets it back.
  audio_session::set(audio_session::kPlayback);
  _player->setVolume(1);
  // The exchange clears the saved position, so it is applied once and a later start does not jump
  // there again.
  if (_seekAfter) _player->seek(*std::exchange(_seekAfter, std::nullopt));
  _player->play();
  _show();
}

void VideoPage::toggle() {
  if (!_player) return;
  if (_player->isPlaying()) {
    _player->pause();
    return;
  }
  const qint64 length = _player->duration();
  // At the end, play means replay. A stream cannot go back, so seekTo() starts over from the
  // download, which plays by itself when open; a local file is rewound and played here.
  if (length > 0 && _player->position() >= length) {
    if (_stream) {
      seekTo(0);
      return;
    }
    _player->seek(0);
  }
  _player->play();
}

void VideoPage::seekTo(qint64 ms) {
  if (!_player) return;
  if (_stream) {
    // A stream cannot seek: the download takes over there.
    _seekAfter = ms;
    detached(_start(false));
    return;
  }
  _player->seek(ms);
}

void VideoPage::retry() {
  // The pending seek is dropped, so a retry plays from the beginning.
  _seekAfter.reset();
  detached(_start(false));
}

QCoro::Task<> openVideo(QWidget* context, AppState& app, Message message) {
  Navigator* nav = Navigator::of(context);
  // Without a navigator around the context there is nowhere to push the page, and the call ends
  // quietly.
  if (!nav) co_return;
  AppState* state = &app;
  // The builder keeps its own copy of the message but just a pointer to the app state, which must
  // outlive the route.
  Route route = widgets::macRoute([state, message] { return new VideoPage(*state, message); }, true);
  co_await nav->push(std::move(route));
}

}  // namespace lk
