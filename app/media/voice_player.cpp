/*
 * Lays out, paints and handles the mouse for one voice message row. Playback state is read from
 * the shared VoicePlayback at paint time and counts only while that player's current message is
 * this one; otherwise the getters fall back to position zero and the message's own length. Presses
 * become toggle, seek or cycleSpeed calls, and their effect shows at the next repaint. Painting
 * and hit testing use the same box functions, so a change to a box moves both together.
 */
#include "media/voice_player.h"

#include "base/platform.h"
#include "core/state.h"
#include "kit/file_image.h"
#include "kit/media.h"
#include "kit/theme.h"
#include "media/media_paint.h"
#include "media/voice.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <utility>
#include <QPainter>

namespace lk {

using namespace voice_player;

namespace voice_player {

QString speedText(double speed) {
  if (speed == 1) return QStringLiteral("1×");
  return QString::number(speed, 'f', 1) + QStringLiteral("×");
}

}  // namespace voice_player

namespace {

QFont lineFont(const QFont& base) {
  QFont f = base;
  f.setPixelSize(12);
  return f;
}

constexpr double kChipPadX = 5;
constexpr double kChipHeight = 16;
constexpr double kChipGap = 6;

}  // namespace

VoicePlayer::VoicePlayer(AppState& app, Message message, bool mine, QWidget* trailing, QWidget* parent)
    : QWidget(parent),
      _app(app),
      _voice(app.voice()),
      _message(std::move(message)),
      _mine(mine),
      _trailing(trailing) {
  setObjectName(QStringLiteral("voicePlayer"));
  _levels = media::decodeWaveform(_message.waveform);
  // A message whose waveform decodes to nothing gets 40 equal bars of 0.3, so there is still a
  // wave to paint and seek on.
  if (_levels.isEmpty()) _levels = QList<double>(kBars, kFlatLevel);
  // From here the trailing widget is a child, deleted with the player; the QPointer turns null if
  // it goes earlier.
  if (_trailing) _trailing->setParent(this);
  _spinner = new Spinner(this);
  _spinner->hide();
  _place();
}

void VoicePlayer::followPlayback() {
  // The slot is a member pointer because UniqueConnection does not work with lambdas; a second
  // call adds no second repaint.
  connect(&_voice, &VoicePlayback::changed, this, qOverload<>(&QWidget::update), Qt::UniqueConnection);
}

bool VoicePlayer::current() const {
  return _voice.isCurrent(_message);
}

// The player's duration wins once it is known. The result is at least 1, which progress() relies
// on as its divisor.
qint64 VoicePlayer::lengthMs() const {
  if (current() && _voice.duration() >= 1) return _voice.duration();
  return std::max<qint64>(1, _message.duration);
}

qint64 VoicePlayer::positionMs() const {
  return current() ? _voice.position() : 0;
}

bool VoicePlayer::playing() const {
  return current() && _voice.playing();
}

bool VoicePlayer::loading() const {
  return current() && _voice.loading();
}

double VoicePlayer::progress() const {
  return std::clamp(double(positionMs()) / lengthMs(), 0.0, 1.0);
}

QString VoicePlayer::timeText() const {
  // Paused at the very start still shows the full length; the position appears once the message
  // plays or has moved.
  const bool moving = current() && (playing() || positionMs() >= 1);
  return media::clock(moving ? positionMs() : _message.duration);
}

QString VoicePlayer::speedText() const {
  return voice_player::speedText(_voice.speed());
}

QRectF VoicePlayer::buttonBox() const {
  // Centred on the whole height down to the end of the time line: (32 + 18 - 44) / 2 puts the top
  // at 3.
  return QRectF(0, (kLineTop + kLineHeight - kButton) / 2.0, kButton, kButton);
}

QRectF VoicePlayer::waveBox() const {
  return QRectF(kButton + kGap, kWaveTop, kWaveWidth, kWaveHeight);
}

// The chip starts where the time text ends, so it shifts as that text changes width. It must be
// measured in the font that paintEvent draws with.
QRectF VoicePlayer::chipBox() const {
  const QFontMetricsF fm(lineFont(font()));
  const double left = kButton + kGap + fm.horizontalAdvance(timeText()) + kChipGap;
  const double w = fm.horizontalAdvance(speedText()) + kChipPadX * 2;
  return QRectF(left, kLineTop + (kLineHeight - kChipHeight) / 2, w, kChipHeight);
}

QSize VoicePlayer::sizeHint() const {
  int h = kLineTop + kLineHeight;
  if (_trailing) h = std::max(h, kLineTop + _trailing->sizeHint().height());
  // Width is 44 + 10 + 180 + 4 = 238; without a taller trailing widget the height is 50 + 2 = 52.
  return {kButton + kGap + kWaveWidth + 4, h + 2};
}

void VoicePlayer::resizeEvent(QResizeEvent*) {
  _place();
}

void VoicePlayer::_place() {
  const QRectF b = buttonBox();
  _spinner->move(int(b.center().x()) - Spinner::kSize / 2, int(b.center().y()) - Spinner::kSize / 2);
  if (_trailing) {
    const QSize s = _trailing->sizeHint();
    // The right edge lines up with the end of the wave, at x 234.
    _trailing->setGeometry(kButton + kGap + kWaveWidth - s.width(), kLineTop + (kLineHeight - s.height()) / 2,
                           s.width(), s.height());
  }
}

void VoicePlayer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ChatColors& c = ChatTheme::chat(this);
  const QColor text = _mine ? QColor(Qt::white) : c.onTheirs;
  const QColor control = _mine ? QColor(Qt::white) : c.accent;
  const QColor icon = _mine ? c.mine : QColor(Qt::white);

  const QRectF button = buttonBox();
  p.setPen(Qt::NoPen);
  p.setBrush(control);
  p.drawEllipse(button);
  const bool busy = loading();
  // Painting is where the spinner learns of loading; it takes the place of the play or pause sign.
  if (_spinner->isVisible() != busy) _spinner->setVisible(busy);
  if (!busy) {
    const QRectF mark = button.adjusted(12, 12, -12, -12);
    if (playing())
      media_paint::pauseSign(p, mark, icon);
    else
      media_paint::playSign(p, mark, icon);
  }

  QColor unplayed = text;
  unplayed.setAlphaF(kUnplayedAlpha);
  const QRectF wave = waveBox();
  p.save();
  p.translate(wave.topLeft());
  _wave.paint(p, wave.size(), media::Wave(_levels, progress(), control, unplayed));
  p.restore();

  p.setFont(lineFont(font()));
  QColor timeColor = text;
  timeColor.setAlphaF(0.75);
  p.setPen(timeColor);
  p.drawText(QRectF(kButton + kGap, kLineTop, kWaveWidth, kLineHeight), Qt::AlignLeft | Qt::AlignVCenter,
             timeText());
  const QRectF chip = chipBox();
  QColor faint = control;
  faint.setAlphaF(0.16);
  p.setPen(Qt::NoPen);
  p.setBrush(faint);
  p.drawRoundedRect(chip, kChipHeight / 2, kChipHeight / 2);
  p.setPen(control);
  p.drawText(chip, Qt::AlignCenter, speedText());
}

void VoicePlayer::_seekAt(double x) {
  // A press at x 144 gives (144 - 54) / 180 = 0.5, the middle of the message.
  const double fraction = (x - waveBox().left()) / kWaveWidth;
  detached(_voice.seek(_message, fraction));
}

// The keys and the wave take a left press; every other press and its release
// go on to the bubble, whose long press and right-click open the menu.
void VoicePlayer::mousePressEvent(QMouseEvent* e) {
  _pressTaken = false;
  if (e->button() != Qt::LeftButton) {
    e->ignore();
    return;
  }
  const QPointF at = e->position();
  // Tested before the wave because the enlarged areas overlap: the chip reaches up to y 30 and the
  // wave down to y 32. The speed belongs to the player, so the chip also works on a pending
  // message.
  if (chipBox().adjusted(-3, -3, 3, 3).contains(at)) {
    _pressTaken = true;
    _voice.cycleSpeed();
    update();
    return;
  }
  if (!_message.pending && buttonBox().contains(at)) {
    _pressTaken = true;
    detached(_voice.toggle(_message));
    return;
  }
  if (!_message.pending && waveBox().adjusted(0, -4, 0, 4).contains(at)) {
    _pressTaken = true;
    _dragging = true;
    _seekAt(at.x());
    return;
  }
  e->ignore();
}

void VoicePlayer::mouseMoveEvent(QMouseEvent* e) {
  // A message that is not current starts on the press; moves seek once it is.
  if (_dragging && current()) _seekAt(e->position().x());
  if (!_pressTaken) e->ignore();
}

void VoicePlayer::mouseReleaseEvent(QMouseEvent* e) {
  _dragging = false;
  // The flag is cleared as it is read, so a release goes to the same taker as its press.
  if (!std::exchange(_pressTaken, false)) e->ignore();
}

}  // namespace lk
