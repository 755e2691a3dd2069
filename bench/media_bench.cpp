// Media bubbles: one voice position notification in a chat of 300 voice
// messages (only the rows of the current message repaint), and one frame of a
// playing round video bubble next to a bare QVideoFrame::toImage plus
// drawImage of the same frame.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <cstring>
#include <memory>

#include "base/errors.h"
#include "bench_main.h"
#include "bench_state.h"
#include "conversation/chat.h"
#include "core/state.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "media/video_bubble.h"
#include "media/video_player.h"
#include "media/voice.h"
#include "media/voice_player.h"

namespace {

constexpr int kWidth = 1180;
constexpr int kHeight = 780;
constexpr int kVoices = 300;
constexpr int kFrameSide = 480;
constexpr qint64 kEpoch = 1'718'000'000'000;

// A mono 8 kHz WAV of silence.
QByteArray silence(int ms) {
  const int samples = 8 * ms;
  QByteArray out("RIFF");
  auto u32 = [&](quint32 v) {
    for (int i = 0; i < 4; ++i)
      out.append(char((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](quint16 v) {
    out.append(char(v & 0xff));
    out.append(char(v >> 8));
  };
  u32(36 + samples * 2);
  out.append("WAVEfmt ");
  u32(16);
  u16(1);
  u16(1);
  u32(8000);
  u32(16000);
  u16(2);
  u16(16);
  out.append("data");
  u32(samples * 2);
  out.append(QByteArray(samples * 2, '\0'));
  return out;
}

// Counts paints of the voice players.
class Paints : public QObject {
 public:
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++count;
    return false;
  }
};

struct VoiceWorld {
  QTemporaryDir dir;
  std::unique_ptr<lk::AppState> app;
  lk::ThemeController themes;
  std::unique_ptr<QWidget> root;
  std::unique_ptr<lk::ChatView> view;
  Paints paints;

  VoiceWorld() {
    app = offlineState(dir.path());
    lk::User other;
    other.id = 2;
    other.displayName = "Anna";
    app->users.insert(2, other);
    const QString clip = dir.filePath("clip.wav");
    QFile f(clip);
    f.open(QIODevice::WriteOnly);
    f.write(silence(3000));
    f.close();
    lk::Chat c;
    c.id = 1;
    c.peer = other;
    c.title = other.displayName;
    QList<lk::Message> list;
    for (int i = 0; i < kVoices; ++i) {
      lk::Message m;
      m.id = i + 1;
      m.chatId = 1;
      m.senderId = i % 3 == 0 ? 1 : 2;
      m.createdAt = kEpoch + i * 61'000;
      m.kind = QStringLiteral("voice");
      m.duration = 3000;
      // Each its own clip name, so that only one is current.
      m.audioPath = dir.filePath(QStringLiteral("v%1.wav").arg(i));
      QFile::copy(clip, *m.audioPath);
      list.append(m);
    }
    c.lastMessage = list.last();
    app->chats.append(c);
    app->messages.insert(1, list);
    app->chatsLoaded = true;
    root = std::make_unique<QWidget>();
    root->resize(kWidth, kHeight);
    themes.setThemes(lk::theme::buildTheme(lk::Brightness::light, 0, 0),
                     lk::theme::buildTheme(lk::Brightness::dark, 0, 0));
    themes.setMode(lk::ThemeMode::dark);
    themes.attach(root.get());
    root->show();
    view = std::make_unique<lk::ChatView>(*app, 1, true, root.get());
    view->setGeometry(root->rect());
    view->show();
    for (int i = 0; i < 10; ++i)
      QApplication::processEvents();
    for (lk::VoicePlayer* p : view->findChildren<lk::VoicePlayer*>())
      p->installEventFilter(&paints);
  }
};

void BM_VoicePositionNotification(benchmark::State& state) {
  VoiceWorld w;
  lk::VoicePlayback& playback = w.app->voice();
  // The newest message plays, then pauses: the player sends nothing more.
  const lk::Message current = w.app->messages.value(1).last();
  bool done = false;
  [](lk::VoicePlayback& p, lk::Message m, bool& d) -> QCoro::Task<> {
    try {
      co_await p.toggle(m);
      co_await p.pause();
    } catch (...) {
    }
    d = true;
  }(playback, current, done);
  while (!done)
    QApplication::processEvents();
  for (int i = 0; i < 10; ++i)
    QApplication::processEvents();
  w.paints.count = 0;
  for (auto _ : state) {
    Q_EMIT playback.changed();
    QApplication::processEvents();
  }
  state.counters["voice paints/notification"] = double(w.paints.count) / double(state.iterations());
  state.counters["voice rows realised"] = double(w.view->findChildren<lk::VoicePlayer*>().size());
  [](lk::VoicePlayback& p) -> QCoro::Task<> { co_await p.stop(); }(playback);
  QApplication::processEvents();
}

// A player whose frames the benchmark hands in, converted as the real one does.
class FramePlayer : public lk::VideoPlayer {
 public:
  QCoro::Task<> open(QUrl, std::chrono::milliseconds) override { co_return; }
  QCoro::Task<> openDevice(QIODevice*, QString, std::chrono::milliseconds) override { co_return; }
  void play() override { _playing = true; }
  void pause() override { _playing = false; }
  void seek(qint64) override {}
  void setVolume(double v) override { _volume = v; }
  void setLooping(bool l) override { _looping = l; }
  bool initialised() const override { return true; }
  bool isPlaying() const override { return _playing; }
  bool looping() const override { return _looping; }
  double volume() const override { return _volume; }
  qint64 position() const override { return 1200; }
  qint64 duration() const override { return 8000; }
  double buffered() const override { return 1; }
  double aspectRatio() const override { return 1; }
  QVideoFrame videoFrame() const override { return _frame; }
  QImage image() const override {
    if (_stale) {
      _image = _frame.toImage();
      _stale = false;
    }
    return _image;
  }
  void deliver(const QVideoFrame& frame) {
    _frame = frame;
    _stale = true;
    Q_EMIT frameChanged();
  }

 private:
  QVideoFrame _frame;
  mutable QImage _image;
  mutable bool _stale = false;
  bool _playing = false;
  bool _looping = false;
  double _volume = 1;
};

// Two NV12 frames, so that every pass converts anew.
QList<QVideoFrame> frames() {
  QList<QVideoFrame> out;
  for (int k = 0; k < 2; ++k) {
    QVideoFrame f(QVideoFrameFormat(QSize(kFrameSide, kFrameSide), QVideoFrameFormat::Format_NV12));
    f.map(QVideoFrame::WriteOnly);
    std::memset(f.bits(0), 60 + 80 * k, size_t(f.bytesPerLine(0)) * kFrameSide);
    std::memset(f.bits(1), 128, size_t(f.bytesPerLine(1)) * kFrameSide / 2);
    f.unmap();
    out.append(f);
  }
  return out;
}

void BM_RoundBubbleFrame(benchmark::State& state) {
  QTemporaryDir dir;
  auto app = offlineState(dir.path());
  FramePlayer* player = nullptr;
  lk::video_player::setMaker([&] {
    auto p = std::make_unique<FramePlayer>();
    player = p.get();
    return std::unique_ptr<lk::VideoPlayer>(std::move(p));
  });
  lk::Message m;
  m.id = -1;
  m.kind = QStringLiteral("round");
  m.duration = 8000;
  m.localPath = dir.filePath("round.mp4");
  lk::VideoBubble bubble(*app, m, true, lk::video_bubble::kRoundSide, true);
  bubble.resize(bubble.sizeHint());
  for (int i = 0; i < 5; ++i)
    QApplication::processEvents();
  const QList<QVideoFrame> list = frames();
  QImage target(bubble.size(), QImage::Format_ARGB32_Premultiplied);
  int k = 0;
  for (auto _ : state) {
    player->deliver(list[k++ & 1]);
    bubble.render(&target);
  }
  lk::video_player::setMaker({});
}

void BM_BareFrameToImage(benchmark::State& state) {
  const QList<QVideoFrame> list = frames();
  QImage target(lk::video_bubble::kRoundSide, lk::video_bubble::kRoundSide,
                QImage::Format_ARGB32_Premultiplied);
  const double inset = (lk::video_bubble::kRoundSide - lk::video_bubble::kRoundPicture) / 2.0;
  const QRectF box(inset, inset, lk::video_bubble::kRoundPicture, lk::video_bubble::kRoundPicture);
  int k = 0;
  for (auto _ : state) {
    const QImage image = list[k++ & 1].toImage();
    QPainter p(&target);
    p.drawImage(box, image);
  }
}

}  // namespace

BENCHMARK(BM_VoicePositionNotification)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_RoundBubbleFrame)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_BareFrameToImage)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

int main(int argc, char** argv) {
  return runWidgetBenchmarks(argc, argv);
}
