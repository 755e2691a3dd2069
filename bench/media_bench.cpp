// Media bubbles: one voice position notification in a chat of 300 voice
// messages (against the test server) (only the rows of the current message repaint), and one new frame
// of a playing round video bubble (480 × 480, NV12, I420 and AYUV) next to a bare
// QVideoFrame::toImage plus drawImage of the same frame into the disc's box.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <climits>
#include <cstring>
#include <memory>

#include "base/errors.h"
#include "base/prefs.h"
#include "base/secrets.h"
#include "bench_main.h"
#include "bench_state.h"
#include "conversation/chat.h"
#include "conversation/chat_state.h"
#include "core/api.h"
#include "core/state.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "media/video_bubble.h"
#include "media/video_frame.h"
#include "media/video_player.h"
#include "media/voice.h"
#include "media/voice_player.h"
#include "server/chat_routes.h"
#include "server/test_server.h"

namespace {

// The voice benchmark builds a VoiceWorld, which fills a test server, signs an AppState in to it
// and shows the chat; it then emits the playback's changed() by hand while Paints counts what the
// voice players repaint. The two video benchmarks take their frames from freshFrame(), with the
// pixel format looked up in kFormats by the benchmark argument. One passes each frame through
// FramePlayer into a VideoBubble, the other converts and draws it directly. Setup stays outside
// the timed loops, or between PauseTiming and ResumeTiming.
constexpr int kWidth = 1180;
constexpr int kHeight = 780;
constexpr int kVoices = 300;
constexpr int kFrameSide = 480;
constexpr qint64 kEpoch = 1'718'000'000'000;

// A mono 8 kHz WAV of silence.
QByteArray silence(int ms) {
  // 8 kHz is 8 samples per millisecond, so 3,000 ms give 24,000 samples and, at two bytes each,
  // 48,000 bytes of data.
  const int samples = 8 * ms;
  QByteArray out("RIFF");
  // WAV numbers are little-endian; writing them byte by byte gives that order on any host.
  auto u32 = [&](quint32 v) {
    for (int i = 0; i < 4; ++i)
      out.append(char((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](quint16 v) {
    out.append(char(v & 0xff));
    out.append(char(v >> 8));
  };
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for
  // the data header make 36, plus the samples.
  u32(36 + samples * 2);
  out.append("WAVEfmt ");
  // The fmt chunk is 16 bytes: PCM, one channel, 8,000 samples and 16,000 bytes a second, 2 bytes
  // per sample frame, 16 bits per sample. The byte rate and frame size follow from the others and
  // must change with them.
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
    // Returning false lets the event go on to the widget, so counting does not suppress the paint
    // being measured.
    return false;
  }
};

// Members are destroyed in reverse order, so the view goes before its parent widget, and both go
// before the theme controller, the app state, the server and the directory they were built on.
// Keep that order when adding members.
struct VoiceWorld {
  QTemporaryDir dir;
  lk::test::TestServer server;
  std::unique_ptr<lk::AppState> app;
  lk::ThemeController themes;
  std::unique_ptr<QWidget> root;
  std::unique_ptr<lk::ChatView> view;
  Paints paints;

  VoiceWorld() {
    lk::test::installChatRoutes(server);
    server.installFileRoutes();
    lk::test::Store& store = server.store();
    const int me = store.addUser("me", "pw", "Me").id;
    const int anna = store.addUser("anna", "pw", "Anna").id;
    const int chat = store.addChat("private", {me, anna}).id;
    const QByteArray clip = silence(3000);
    for (int i = 0; i < kVoices; ++i) {
      // Each message gets a file record of its own, although the bytes are the same clip.
      const lk::test::File& f = store.addFile(clip, "voice.wav", "audio/wav", anna);
      lk::test::Message& m = store.addMessage(chat, i % 3 == 0 ? me : anna, QString());
      m.kind = "voice";
      // Steps of 61 s put each message in a different minute from the one before.
      m.createdAt = kEpoch + i * 61'000;
      m.extra.insert("file", f.toJson());
      m.extra.insert("duration", 3000);
    }
    app = std::make_unique<lk::AppState>(std::make_unique<lk::SecretStore>(nullptr, dir.path()),
                                         std::make_unique<lk::Prefs>(dir.filePath("prefs.json")));
    // The account and the Api are filled in directly from the store's user and token, so no login
    // request is needed before refreshChats().
    lk::Account account;
    account.server = server.url();
    account.token = store.user(me)->token;
    account.user = lk::User::fromJson(store.user(me)->toJson());
    app->account = account;
    app->api = std::make_shared<lk::Api>(account.server, account.token);
    app->users.insert(me, account.user);
    settle(app->refreshChats());
    root = std::make_unique<QWidget>();
    root->resize(kWidth, kHeight);
    themes.setThemes(lk::theme::buildTheme(lk::Brightness::light, 0, 0),
                     lk::theme::buildTheme(lk::Brightness::dark, 0, 0));
    themes.setMode(lk::ThemeMode::dark);
    themes.attach(root.get());
    root->show();
    view = std::make_unique<lk::ChatView>(*app, chat, true, root.get());
    view->setGeometry(root->rect());
    view->show();
    QElapsedTimer waited;
    waited.start();
    // Loading runs on this thread's event loop, so the wait has to pump events. It ends when the
    // view has stopped loading and the app holds the chat's messages, or after 30 s, when setup
    // carries on with whatever has arrived.
    while ((view->state().loading || !app->messages.contains(chat)) && waited.elapsed() < 30'000)
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    // A few more rounds let work queued by the load run before anything is measured.
    for (int i = 0; i < 10; ++i)
      QApplication::processEvents();
  }

  // Runs a task to its end on the event loop.
  static void settle(QCoro::Task<> task) {
    bool done = false;
    // The lambda captures nothing: its closure dies at the end of this statement while the
    // coroutine may still be suspended, so the task and the flag travel as parameters. An
    // exception is swallowed and the flag is still set, so a failed task ends the wait just as a
    // finished one does.
    [](QCoro::Task<> t, bool& d) -> QCoro::Task<> {
      try {
        co_await std::move(t);
      } catch (...) {
      }
      d = true;
    }(std::move(task), done);
    while (!done)
      QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
};

void BM_VoicePositionNotification(benchmark::State& state) {
  const bool paint = state.range(0) != 0;
  VoiceWorld w;
  lk::VoicePlayback& playback = w.app->voice();
  // A message on screen plays, then pauses: the player sends nothing more.
  lk::Message current;
  // Picks the visible player whose centre is nearest the middle of the window, so that the current
  // message is one whose row can actually repaint.
  int best = INT_MAX;
  for (lk::VoicePlayer* p : w.view->findChildren<lk::VoicePlayer*>()) {
    const int off = std::abs(p->mapTo(w.root.get(), p->rect().center()).y() - kHeight / 2);
    if (p->isVisible() && off < best) {
      best = off;
      current = p->message();
    }
  }
  VoiceWorld::settle([](lk::VoicePlayback& p, lk::Message m) -> QCoro::Task<> {
    co_await p.toggle(m);
    co_await p.pause();
  }(playback, current));
  for (int i = 0; i < 10; ++i)
    QApplication::processEvents();
  // Filters go on after the play and pause above have settled, so the repaints those caused are
  // not counted. Only players that exist now are watched.
  for (lk::VoicePlayer* p : w.view->findChildren<lk::VoicePlayer*>())
    p->installEventFilter(&w.paints);
  w.paints.count = 0;
  for (auto _ : state) {
    Q_EMIT playback.changed();
    // Widget updates are delivered as events, so without this call the loop times the signal and
    // its slots alone.
    if (paint) QApplication::processEvents();
  }
  state.counters["voice paints/notification"] = double(w.paints.count) / double(state.iterations());
  // -1 reports that playback had no current message.
  state.counters["current"] = playback.current() ? double(playback.current()->id) : -1;
  state.counters["voice rows realised"] = double(w.view->findChildren<lk::VoicePlayer*>().size());
  VoiceWorld::settle(playback.stop());
}

// A player whose frames the benchmark hands in, converted as the real one does.
class FramePlayer : public lk::VideoPlayer {
 public:
  // Opening completes at once and ignores the source, because the frames arrive through deliver().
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
  QSize frameSize() const override { return _frame.isValid() ? _frame.size() : QSize(); }
  bool sampleFrame(const QRectF& source, QSize size, QImage& out,
                   const lk::video_frame::DiscMask* mask) const override {
    // Samples straight from the video frame into the caller's image, without the full conversion
    // that image() makes.
    return lk::video_frame::sample(_frame, source, size, out, mask);
  }
  QImage image() const override {
    // The conversion is put off until someone asks for the image and is then kept, so several
    // calls for one frame convert it once.
    if (_stale) {
      _image = _frame.toImage();
      _stale = false;
    }
    return _image;
  }
  void deliver(const QVideoFrame& frame) {
    _frame = frame;
    _stale = true;
    // Emitted last, so that a slot asking for the picture already gets the new frame and not the
    // cached image of the old one.
    Q_EMIT frameChanged();
  }

 private:
  QVideoFrame _frame;
  mutable QImage _image;
  // False at the start, so image() returns a null QImage before the first frame instead of
  // converting an invalid one.
  mutable bool _stale = false;
  bool _playing = false;
  bool _looping = false;
  double _volume = 1;
};

// The layouts of the frames: NV12 and I420, what decoders hand over most, and
// AYUV, what the player's sink takes here without a GPU.
constexpr QVideoFrameFormat::PixelFormat kFormats[] = {
    QVideoFrameFormat::Format_NV12, QVideoFrameFormat::Format_YUV420P, QVideoFrameFormat::Format_AYUV};

// A new frame as a decoder hands it over: a frame converts its picture once
// and keeps it, so every pass takes a fresh one (made outside the timing).
QVideoFrame freshFrame(int k, QVideoFrameFormat::PixelFormat format) {
  QVideoFrame f(QVideoFrameFormat(QSize(kFrameSide, kFrameSide), format));
  // The planes can be reached through bits() only while the frame is mapped.
  f.map(QVideoFrame::WriteOnly);
  // Even k gives luma 60 and odd k 140, so consecutive frames differ in brightness.
  const uchar luma = uchar(60 + 80 * (k & 1));
  if (format == QVideoFrameFormat::Format_AYUV) {
    for (int y = 0; y < kFrameSide; ++y) {
      uchar* line = f.bits(0) + y * f.bytesPerLine(0);
      for (int x = 0; x < kFrameSide; ++x) {
        // Byte order is alpha, luma, then the two chroma values; 128 is neutral chroma, so the
        // picture is opaque grey.
        const uchar pixel[] = {255, luma, 128, 128};
        std::memcpy(line + 4 * x, pixel, 4);
      }
    }
  } else {
    std::memset(f.bits(0), luma, size_t(f.bytesPerLine(0)) * kFrameSide);
    // NV12 has one interleaved chroma plane and I420 two; looping over planeCount() fills either
    // with neutral grey.
    for (int plane = 1; plane < f.planeCount(); ++plane)
      std::memset(f.bits(plane), 128, size_t(f.mappedBytes(plane)));
  }
  f.unmap();
  return f;
}

void BM_RoundBubbleFrame(benchmark::State& state) {
  const auto format = kFormats[state.range(0)];
  QTemporaryDir dir;
  auto app = offlineState(dir.path());
  FramePlayer* player = nullptr;
  // The bubble gets its player from this maker, which keeps a raw pointer so that the loop can
  // hand it frames. The bubble side owns the player, so the pointer is good only while the bubble
  // lives.
  lk::video_player::setMaker([&] {
    auto p = std::make_unique<FramePlayer>();
    player = p.get();
    return std::unique_ptr<lk::VideoPlayer>(std::move(p));
  });
  lk::Message m;
  m.id = -1;
  m.kind = QStringLiteral("round");
  m.duration = 8000;
  // Only a name: no file is written there, and FramePlayer would not read it.
  m.localPath = dir.filePath("round.mp4");
  lk::VideoBubble bubble(*app, m, true, lk::video_bubble::kRoundSide, true);
  bubble.resize(bubble.sizeHint());
  for (int i = 0; i < 5; ++i)
    QApplication::processEvents();
  QImage target(bubble.size(), QImage::Format_ARGB32_Premultiplied);
  int k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const QVideoFrame frame = freshFrame(k++, format);
    state.ResumeTiming();
    // deliver() signals the new frame and render() paints at once, so no event loop pass is part
    // of the timing.
    player->deliver(frame);
    bubble.render(&target);
  }
  // The maker refers to this call's local pointer, so it must be removed before the function
  // returns.
  lk::video_player::setMaker({});
}

void BM_BareFrameToImage(benchmark::State& state) {
  const auto format = kFormats[state.range(0)];
  QImage target(lk::video_bubble::kRoundSide, lk::video_bubble::kRoundSide,
                QImage::Format_ARGB32_Premultiplied);
  // Half the difference on each side centres the picture's box in the bubble's square.
  const double inset = (lk::video_bubble::kRoundSide - lk::video_bubble::kRoundPicture) / 2.0;
  const QRectF box(inset, inset, lk::video_bubble::kRoundPicture, lk::video_bubble::kRoundPicture);
  int k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const QVideoFrame frame = freshFrame(k++, format);
    state.ResumeTiming();
    const QImage image = frame.toImage();
    QPainter p(&target);
    p.drawImage(box, image);
  }
}

}  // namespace

// Arg 0: the notification alone; 1: with the repaint it causes.
BENCHMARK(BM_VoicePositionNotification)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
// Arg: the frame's layout, 0 NV12, 1 I420, 2 AYUV.
BENCHMARK(BM_RoundBubbleFrame)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_BareFrameToImage)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

int main(int argc, char** argv) {
  return runWidgetBenchmarks(argc, argv);
}
