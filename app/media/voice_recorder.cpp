/*
 * Runs the bar that records a voice message, lets the user listen to it, and then hands it over or
 * discards it. Construction launches _start, which asks for the microphone and races the
 * recorder's start against a time limit; after that the level signal feeds the live wave and a
 * timer repaints. What is shown derives from _error, _result and _recording through phase(), so
 * _rebuild has to follow a change to any of them. _finished marks the end of the bar's work and
 * keeps the done and cancel callbacks from running twice. The coroutines can outlive the widget,
 * which is why they hold QPointers and local copies across awaits.
 */
#include "media/voice_recorder.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStandardPaths>
#include <QUrl>

#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "base/audio_session.h"
#include "base/engines.h"
#include "base/haptics.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "kit/completer.h"
#include "kit/icons.h"
#include "kit/media.h"
#include "kit/theme.h"
#include "media/voice.h"

namespace lk {

double VoiceRecorder::levelOf(double dbfs) {
  // NaN would pass straight through std::clamp, so it is answered first. Otherwise -60 dB and
  // below give 0, -30 gives 0.5, and 0 and above give 1.
  if (std::isnan(dbfs)) return 0;
  return (std::clamp(dbfs, -60.0, 0.0) + 60) / 60;
}

namespace {

// A failure as the bar shows it: a missing input reads as the translated
// sentence of a microphone that did not start; other failures keep their own text.
QString failureText(const QString& error) {
  return error == QLatin1String(kNoMicrophone) ? i18n::tr("The microphone did not start") : error;
}

// A round button with a painted glyph; a tap runs onTap.
class BarButton : public QWidget {
 public:
  enum class Glyph { bin, pause, send, play };
  BarButton(Glyph glyph, int size, QString tip, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), _glyph(glyph), _onTap(std::move(onTap)) {
    setFixedSize(size, size);
    setToolTip(tip);
    setCursor(Qt::PointingHandCursor);
  }
  void setGlyph(Glyph g) {
    _glyph = g;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const Theme& theme = ChatTheme::of(this);
    const QColor error = QColor::fromRgba(theme.scheme.error);
    const QColor accent = theme.chat.accent;
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor ink = error;
    if (_glyph == Glyph::send) {
      p.setPen(Qt::NoPen);
      // While disabled, the send button keeps its shape but fades to an alpha of 90 out of 255.
      p.setBrush(isEnabled() ? accent : QColor(accent.red(), accent.green(), accent.blue(), 90));
      p.drawEllipse(box);
      icons::paint(p, rect(), QStringLiteral("send"), 22, Qt::white);
      return;
    }
    if (_glyph == Glyph::play) ink = accent;
    if (_glyph != Glyph::play) {
      p.setPen(QPen(theme.chat.border, 1));
      p.setBrush(theme.chat.bar);
      p.drawEllipse(box);
    }
    const QPointF c = box.center();
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    switch (_glyph) {
      case Glyph::bin:
        icons::paint(p, rect(), QStringLiteral("bin"), 20, ink);
        break;
      case Glyph::pause:
        p.drawRoundedRect(QRectF(c.x() - 5, c.y() - 6, 3.5, 12), 1, 1);
        p.drawRoundedRect(QRectF(c.x() + 1.5, c.y() - 6, 3.5, 12), 1, 1);
        break;
      case Glyph::play: {
        QPainterPath tri;
        tri.moveTo(c.x() - 4, c.y() - 7);
        tri.lineTo(c.x() + 7, c.y());
        tri.lineTo(c.x() - 4, c.y() + 7);
        tri.closeSubpath();
        p.drawPath(tri);
        break;
      }
      // Send has already returned above; the case is here so that the switch covers each glyph.
      case Glyph::send:
        break;
    }
  }
  // The tap counts on release and only inside the button, so sliding off before letting go calls
  // it off.
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && isEnabled() && _onTap)
      _onTap();
  }

 private:
  Glyph _glyph;
  std::function<void()> _onTap;
};

// "Cancel" in the accent colour.
class CancelText : public QWidget {
 public:
  CancelText(std::function<void()> onTap, QWidget* parent) : QWidget(parent), _onTap(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
    QFont f = font();
    f.setPixelSize(15);
    f.setWeight(QFont::DemiBold);
    setFont(f);
    // The width comes from the translated word in the font just set, plus 8 pixels on either side;
    // paintEvent draws with that same font.
    setFixedWidth(QFontMetrics(f).horizontalAdvance(i18n::tr("Cancel")) + 16);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(ChatTheme::chat(this).accent);
    p.drawText(rect(), Qt::AlignCenter, i18n::tr("Cancel"));
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }

 private:
  std::function<void()> _onTap;
};

// Falls back to the temp folder when the platform names no cache location. The folder may not
// exist yet; _start creates it.
QString defaultFolder() {
  QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  if (base.isEmpty()) base = QDir::tempPath();
  return base + QStringLiteral("/voice");
}

void dropFile(const QString& path) {
  if (!path.isEmpty()) QFile::remove(path);
}

}  // namespace

std::shared_ptr<VoiceRecorder> makeMicRecorder() {
  return makeGstRecorder(QString());
}

// The recorder lives in liblk_gst.so (media/voice_recorder_gst.cpp), loaded on the first recording.
std::shared_ptr<VoiceRecorder> makeGstRecorder(QString source) {
  // Looked up once per process. A null result is kept as well, so later calls throw in the same
  // way.
  static auto* make = engines::function<void(const QString*, std::shared_ptr<VoiceRecorder>*)>(
      "lk_gst_make_recorder", engines::Module::gst);
  if (!make) throw std::runtime_error("the GStreamer recorder (liblk_gst.so) is missing");
  std::shared_ptr<VoiceRecorder> made;
  make(&source, &made);
  return made;
}

// The field: spinner, blinking dot or play button, the time and the wave, or the error.
class VoiceRecorderBar::Field : public QWidget {
 public:
  explicit Field(VoiceRecorderBar& bar) : QWidget(&bar), _bar(bar) {
    setMinimumHeight(44);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* e) override {
    // The play sign occupies the first 40 pixels, up to where the time text starts; taps further
    // right do nothing.
    if (_bar.phase() == Phase::preview && e->position().x() < 40) detached(_bar._togglePlay());
  }

 private:
  VoiceRecorderBar& _bar;
};

void VoiceRecorderBar::Field::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const Theme& theme = ChatTheme::of(this);
  const ChatColors& c = theme.chat;
  const QColor text = QColor::fromRgba(theme.scheme.onSurface);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(c.accent, 1));
  p.setBrush(c.bar);
  p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
  QFont f = font();
  f.setPixelSize(14);
  const Phase phase = _bar.phase();
  // An error takes the whole field: the text is cut to the width inside 16 pixel margins, and
  // neither time nor wave is drawn.
  if (phase == Phase::error) {
    p.setFont(f);
    p.setPen(QColor::fromRgba(theme.scheme.error));
    const QRectF line = box.adjusted(16, 0, -16, 0);
    p.drawText(
        line, Qt::AlignVCenter | Qt::AlignLeft,
        QFontMetrics(f).elidedText(_bar._error.value_or(QString()), Qt::ElideRight, int(line.width())));
    return;
  }
  const double mid = box.center().y();
  if (phase == Phase::starting) {
    p.setPen(QPen(c.accent, 2, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // The angle follows the clock, one full turn in 1440 ms. drawArc counts sixteenths of a degree
    // counter-clockwise, so the minus sign makes the gap move clockwise.
    const int turn = int((clock::now() / 4) % 360);
    p.drawArc(QRectF(16, mid - 7, 14, 14), -turn * 16, 270 * 16);
  } else if (phase == Phase::recording) {
    // A red dot swinging between 0.25 and 1 in 700 ms each way.
    const qint64 t = clock::now() % 1400;
    const double swing = t < 700 ? double(t) / 700 : double(1400 - t) / 700;
    QColor red(0xE5, 0x39, 0x35);
    // At 350 ms and again at 1050 ms the swing is 0.5, which gives an alpha of 0.625.
    red.setAlphaF(1 - 0.75 * swing);
    p.setPen(Qt::NoPen);
    p.setBrush(red);
    p.drawEllipse(QPointF(23, mid), 5, 5);
  } else {
    QPainterPath tri;
    p.setPen(Qt::NoPen);
    p.setBrush(c.accent);
    if (_bar._previewPlaying) {
      p.drawRoundedRect(QRectF(16, mid - 7, 4, 14), 1, 1);
      p.drawRoundedRect(QRectF(24, mid - 7, 4, 14), 1, 1);
    } else {
      tri.moveTo(17, mid - 8);
      tri.lineTo(30, mid);
      tri.lineTo(17, mid + 8);
      tri.closeSubpath();
      p.drawPath(tri);
    }
  }
  QFont digits = f;
  digits.setStyleHint(QFont::Monospace);  // figures of equal width
  digits.setFamily(QStringLiteral("monospace"));
  p.setFont(digits);
  p.setPen(text);
  const QString time = _bar.timeText();
  // Measured on a fixed sample rather than on the current time, so the wave's left edge stays put
  // while the digits change.
  const int timeWidth = QFontMetrics(digits).horizontalAdvance(QStringLiteral("00:00"));
  p.drawText(QRectF(40, 0, timeWidth, height()), Qt::AlignVCenter | Qt::AlignLeft, time);
  // In a field too narrow for the wave the width stops at zero instead of going negative.
  const QRectF wave(40 + timeWidth + 10, mid - 12, std::max(0.0, box.right() - 16 - (40 + timeWidth + 10)),
                    24);
  p.save();
  p.translate(wave.topLeft());
  if (phase == Phase::preview) {
    // The preview phase exists only while _result is set, so the dereference holds.
    const VoiceRecording& r = *_bar._result;
    const double progress =
        std::clamp(double(_bar._previewPosition) / double(std::max<qint64>(r.durationMs, 1)), 0.0, 1.0);
    QColor unplayed = text;
    unplayed.setAlphaF(0.3);
    // Decoded from the same encoded waveform that goes to the done callback, so the preview shows
    // the wave as it is handed on.
    media::Wave(media::decodeWaveform(r.waveform), progress, c.accent, unplayed).paint(p, wave.size());
  } else {
    paintLiveWave(p, wave.size(), _bar._levels, c.accent);
  }
  p.restore();
}

void VoiceRecorderBar::paintLiveWave(QPainter& p, QSizeF size, const QList<double>& levels,
                                     const QColor& accent) {
  // Each bar takes 5 pixels, a 3 pixel pen and a 2 pixel gap, so a width of 200 fits 40 bars. With
  // fewer levels than that the wave grows from the left.
  const qsizetype shown = std::min<qsizetype>(levels.size(), qsizetype(std::floor(size.width() / 5)));
  QPen pen(accent, 3, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  const double h = size.height();
  for (qsizetype j = 0; j < shown; ++j) {
    // Reads the newest levels: with 100 stored and 40 shown, the first bar is level 60 and the
    // last is 99, so a full wave scrolls left.
    const double level = levels[levels.size() - shown + j];
    // Silence still draws a mark 3 pixels tall.
    const double tall = std::max(level * h, 3.0);
    const double x = double(j) * 5 + 2;
    p.drawLine(QPointF(x, h / 2 - tall / 2), QPointF(x, h / 2 + tall / 2));
  }
}

// The controller must outlive the bar, whose destructor still writes to its level. A factory in
// the controller replaces the microphone recorder.
VoiceRecorderBar::VoiceRecorderBar(std::function<void(VoiceRecording)> onDone, std::function<void()> onCancel,
                                   VoiceRecController& controller, bool radio, QWidget* parent)
    : QWidget(parent),
      _onDone(std::move(onDone)),
      _onCancel(std::move(onCancel)),
      _controller(controller),
      _radio(radio),
      _recorder(controller.makeRecorder ? controller.makeRecorder() : makeMicRecorder()) {
  setObjectName(QStringLiteral("voiceRecorderBar"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  _delete = new BarButton(
      BarButton::Glyph::bin, 44, i18n::tr("Delete"), [this] { detached(_finish(false)); }, this);
  _delete->setObjectName(QStringLiteral("voiceDelete"));
  _field = new Field(*this);
  _field->setObjectName(QStringLiteral("voiceField"));
  _cancel = new CancelText([this] { detached(_finish(false)); }, this);
  _cancel->setObjectName(QStringLiteral("voiceCancel"));
  _stop = new BarButton(
      BarButton::Glyph::pause, 44, i18n::tr("Stop and listen"), [this] { detached(_stopToListen()); }, this);
  _stop->setObjectName(QStringLiteral("voiceStop"));
  _send = new BarButton(
      BarButton::Glyph::send, 48, i18n::tr("Send"), [this] { detached(_finish(true)); }, this);
  _send->setObjectName(QStringLiteral("voiceSend"));
  row->addWidget(_delete);
  row->addWidget(_field, 1);
  row->addWidget(_cancel);
  row->addWidget(_stop);
  row->addWidget(_send);
  _tick.setSingleShot(false);
  connect(&_tick, &Timer::timeout, this, [this] {
    _rebuild();
    // A radio recording that reaches its limit goes to the preview by itself. _stopRecorder stops
    // this timer first, so the limit does not fire again while the file is being closed.
    if (_radio && _recording && clock::now() - _startedAt >= kRadioLimitMs) detached(_stopToListen());
  });
  // This function stays in the controller after the bar is gone, so it holds a QPointer and then
  // does nothing.
  _controller.finish = [self = QPointer<VoiceRecorderBar>(this)](bool send) {
    if (self) detached(self->_finish(send));
  };
  ++openBars;
  _rebuild();
  // Must come last: the coroutine runs at once up to its first suspension, and an early failure
  // already calls _rebuild on the child widgets.
  detached(_start());
}

VoiceRecorderBar::~VoiceRecorderBar() {
  --openBars;
  _controller.level.set(0.0);
  _tick.stop();
  disconnect(_amplitude);
  _preview.reset();
  // Covers a bar destroyed in the middle of a recording. When _finished is set, _finish or
  // _stopToListen has already dealt with the recorder.
  if (_recorder && _recording && !_finished) {
    // The recording goes with the bar; its file is not kept.
    auto recorder = _recorder;
    // The recorder is a parameter, not a capture: parameters are copied into the coroutine's
    // frame, while captures would die with the temporary lambda. That copy keeps the recorder
    // alive until its stop completes.
    detached([](std::shared_ptr<VoiceRecorder> r) -> QCoro::Task<> {
      try {
        const auto path = co_await r->stop();
        if (path) dropFile(*path);
      } catch (...) {
      }
    }(recorder));
  }
}

// The order matters. An error hides everything else, and _result has to be tested before
// _recording, which stays true after the recorder has stopped.
VoiceRecorderBar::Phase VoiceRecorderBar::phase() const {
  if (_error) return Phase::error;
  if (_result) return Phase::preview;
  return _recording ? Phase::recording : Phase::starting;
}

QString VoiceRecorderBar::timeText() const {
  if (_result) {
    // A preview that is idle at zero shows the full length; once it plays or has moved it shows
    // the position.
    const bool moved = _previewPlaying || _previewPosition > 0;
    return media::clock(moved ? _previewPosition : _result->durationMs);
  }
  if (!_recording) return media::clock(0);
  // _stoppedAt freezes the time while the recorder is still closing its file.
  return media::clock(_stoppedAt.value_or(clock::now()) - _startedAt);
}

void VoiceRecorderBar::_rebuild() {
  const Phase now = phase();
  _delete->setVisible(now == Phase::error || now == Phase::preview);
  _cancel->setVisible(now == Phase::starting || now == Phase::recording);
  _stop->setVisible(now == Phase::recording);
  _send->setVisible(now != Phase::error);
  // During the start the send button is visible but disabled, so the row keeps its layout when
  // recording begins.
  _send->setEnabled(now == Phase::recording || now == Phase::preview);
  _field->update();
}

QCoro::Task<> VoiceRecorderBar::_start() {
  QPointer<VoiceRecorderBar> self(this);
  // The local copy keeps the recorder alive across the awaits even if the bar is destroyed.
  auto recorder = _recorder;
  const RecordMode mode = _radio ? RecordMode::radio : RecordMode::normal;
  try {
    const qint64 asked = clock::now();
    const bool allowed = co_await recorder->permission();
    if (!self) co_return;
    if (!allowed) {
      _error = i18n::tr("Microphone access is needed for voice messages");
      _rebuild();
      co_return;
    }
    // A late answer ends the bar as a cancel even when access was granted, so recording does not
    // begin long after it was asked for.
    if (clock::now() - asked > kSlowPermissionMs) {
      if (!_finished) {
        _finished = true;
        // Copied before the call because the callback may delete the bar, and _onCancel with it.
        auto cancel = _onCancel;
        if (cancel) cancel();
      }
      co_return;
    }
    QString folder = _controller.folder ? _controller.folder() : defaultFolder();
    QDir().mkpath(folder);
    // Only the owner may enter or read the folder. It has to exist before its permissions can be
    // set, hence mkpath first.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString path = folder + QStringLiteral("/voice-") + QString::number(clock::now()) +
                         (_radio ? QStringLiteral(".wav") : QStringLiteral(".m4a"));

    // The start races a 6 s limit on the app clock.
    struct Race {
      int outcome = 0;  // 0 pending, 1 started, 2 failed, 3 timed out
      QString error;
      qint64 startedAt = 0;
      QPointer<Timer> gate;
    };
    const qint64 began = clock::now();
    auto race = std::make_shared<Race>();
    // The gate's timeout is the one signal that ends the wait: it fires by itself at the limit, or
    // the start task emits it early on success or failure.
    race->gate = new Timer(this);
    race->gate->setSingleShot(true);
    race->gate->start(kStartLimitMs);
    detached([](std::shared_ptr<VoiceRecorder> r, QString path, RecordMode mode,
                std::shared_ptr<Race> race) -> QCoro::Task<> {
      try {
        co_await r->start(path, mode);
        race->startedAt = clock::now();
        if (race->outcome == 0) race->outcome = 1;
        // The waiter has given up and shown an error by now, so this task stops the recorder and
        // deletes the file itself.
        if (race->outcome == 3) {  // too late: nobody records
          const auto made = co_await r->stop();
          if (made) dropFile(*made);
        }
      } catch (const std::exception& e) {
        if (race->outcome == 0) {
          race->outcome = 2;
          race->error = QString::fromUtf8(e.what());
        }
      }
      // The waiter deletes the gate once it has an outcome, so after a timeout there is nothing
      // left to signal here.
      if (race->gate) {
        race->gate->stop();
        Q_EMIT race->gate->timeout();
      }
    }(recorder, path, mode, race));
    // A start that completed without suspending has already stopped the gate and emitted its
    // signal. Waiting then would never end, so the outcome is checked first.
    if (race->outcome == 0) co_await qCoro(race->gate.data(), &Timer::timeout);
    // A start can finish past the limit and still resume before the timer does. With a limit of
    // 6000 ms, a start that took 6100 counts as timed out although its outcome is 1.
    if (race->outcome == 0 || (race->outcome == 1 && race->startedAt - began > kStartLimitMs)) {
      // With outcome 1 the start task is past its own late check, so the recorder is stopped here.
      // With outcome 0 that task will see the 3 set below and clean up itself.
      if (race->outcome == 1)
        detached([](std::shared_ptr<VoiceRecorder> r) -> QCoro::Task<> {
          const auto made = co_await r->stop();
          if (made) dropFile(*made);
        }(recorder));
      race->outcome = 3;
    }
    delete race->gate.data();
    if (!self) co_return;
    if (race->outcome == 3) {
      _error = i18n::tr("The microphone did not start");
      _rebuild();
      co_return;
    }
    if (race->outcome == 2) {
      _error = failureText(race->error);
      _rebuild();
      co_return;
    }
    // A cancel during the start has already gone through _finish, which asks the recorder to stop,
    // so the bar must not enter the recording phase.
    if (_finished) co_return;
    _recording = true;
    // The time counts from here, so the wait for permission and for the microphone is not part of
    // the length.
    _startedAt = clock::now();
    detached(Haptics::play(Feel::press));
    _amplitude = connect(recorder.get(), &VoiceRecorder::level, this, [this](double dbfs) {
      const double level = VoiceRecorder::levelOf(dbfs);
      _levels << level;
      _controller.level.set(level);
    });
    _tick.start(100);
    _rebuild();
  } catch (const std::exception& e) {
    if (!self) co_return;
    _error = failureText(QString::fromUtf8(e.what()));
    _rebuild();
  }
}

// Stops the recorder and yields the recording, or nothing when it failed, never started or is too
// short. After the await only locals are used, because the bar may have been destroyed meanwhile.
QCoro::Task<std::optional<VoiceRecording>> VoiceRecorderBar::_stopRecorder() {
  _tick.stop();
  disconnect(_amplitude);
  // Taken before the await, so the time the recorder needs to close its file does not add to the
  // length.
  if (_recording && !_stoppedAt) _stoppedAt = clock::now();
  const qint64 elapsed = _recording ? *_stoppedAt - _startedAt : 0;
  const QList<double> levels = _levels;
  const bool started = _recording;
  auto recorder = _recorder;
  std::optional<QString> path;
  try {
    path = co_await recorder->stop();
  } catch (...) {
    // A failed stop is treated as having no recording.
    path.reset();
  }
  // Switched back to playback whatever the outcome, before a preview can be played.
  audio_session::set(audio_session::kPlayback);
  if (!path || path->isEmpty() || !started || elapsed < kShortestMs) {
    if (path) dropFile(*path);  // a recording not sent is not kept
    co_return std::nullopt;
  }
  // The length is the bar's own clock reading, not read from the file, and the waveform is built
  // from the levels gathered while recording.
  co_return VoiceRecording{*path, elapsed, media::encodeWaveform(levels)};
}

QCoro::Task<> VoiceRecorderBar::_stopToListen() {
  if (_result || _finished) co_return;
  QPointer<VoiceRecorderBar> self(this);
  const std::optional<VoiceRecording> r = co_await _stopRecorder();
  // _finish may have run during the await; it then decides what happens, and no preview is opened.
  if (!self || _finished) co_return;
  if (!r) {
    // A failed or too short recording closes the bar as a cancel rather than showing an error.
    _finished = true;
    auto cancel = _onCancel;
    if (cancel) cancel();
    co_return;
  }
  detached(Haptics::play(Feel::select));
  _result = r;
  _rebuild();
}

QCoro::Task<> VoiceRecorderBar::_finish(bool send) {
  if (_finished) co_return;
  // Set before the first await, so a second tap on send or delete returns at once.
  _finished = true;
  QPointer<VoiceRecorderBar> self(this);
  auto done = _onDone;
  auto cancel = _onCancel;
  // The preview has the file open, so it is stopped before the file is handed over or deleted.
  if (_preview) {
    try {
      co_await _preview->stop();
    } catch (...) {
    }
  }
  std::optional<VoiceRecording> rec = self ? _result : std::nullopt;
  const bool hadError = self && _error.has_value();
  // Without a preview the recorder may still be running, as when send is tapped while recording;
  // it is stopped here and the result used directly.
  if (self && !rec) rec = co_await _stopRecorder();
  if (send && !hadError && rec) {
    // From here the file belongs to the receiver of the callback; the bar does not delete it.
    if (done) done(*rec);
    co_return;
  }
  if (rec) dropFile(rec->path);
  // Also reached with send set, when the recording was too short or an error was showing; the bar
  // then closes through the cancel callback.
  detached(Haptics::play(send ? Feel::release : Feel::delete_));
  if (cancel) cancel();
}

QCoro::Task<> VoiceRecorderBar::_togglePlay() {
  if (!_result) co_return;
  QPointer<VoiceRecorderBar> self(this);
  // The player is made and the file opened on the first tap; later taps switch between play and
  // pause on the same player.
  if (!_preview) {
    _preview = _controller.makePlayer ? _controller.makePlayer() : makeMediaPlayer();
    connect(_preview.get(), &AudioPlayer::positionChanged, this, [this](qint64 ms) {
      _previewPosition = ms;
      _field->update();
    });
    connect(_preview.get(), &AudioPlayer::stateChanged, this, [this](bool playing, bool completed) {
      // Going back to zero at the end makes the next tap play from the start, and timeText shows
      // the full length again. GstPlayer clears its playing flag before it reports the end, so
      // this pause does not emit a second state change.
      if (completed) {
        _preview->pause();
        _preview->seek(0);
      }
      _previewPlaying = playing && !completed;
      _field->update();
    });
    try {
      co_await _preview->open(_result->path);
    } catch (const std::exception& e) {
      qDebug().noquote() << "voice: " + QString::fromUtf8(e.what());
      co_return;
    }
    // The bar may have been destroyed while the file was opening, and _preview with it.
    if (!self) co_return;
  }
  if (_previewPlaying)
    _preview->pause();
  else
    _preview->play();
}

}  // namespace lk
