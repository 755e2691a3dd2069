/*
 * Plays call tones through a CallRing whose players only write to a log, on a clock moved by hand.
 * Players are numbered as they are made, so "1 dispose" and "2 play lk_busy" tell two tones apart.
 * Tones start detached and the freshSounds hook sleeps 10 ms, which leaves a gap where a stop or a
 * second tone can overtake the first; settle() passes that gap. Vibration is recorded as the clock
 * times at which it fired.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include "base/clock.h"
#include "base/platform.h"
#include "calls/call_ring.h"
#include "common/test_support.h"

using namespace lk;
using namespace std::chrono_literals;

namespace {

struct Events {
  QStringList log;
  QSet<QString> missing;
  int made = 0;
};

class FakePlayer : public RingPlayer {
 public:
  FakePlayer(Events& e, int n) : _e(e), _n(QString::number(n)) {}
  QCoro::Task<> load(QString asset) override {
    // Thrown before anything is logged, so a missing asset leaves no load line; the exception
    // reaches whoever awaits the task.
    if (_e.missing.contains(asset)) throw std::runtime_error(("no sound asset " + asset).toStdString());
    _asset = QFileInfo(asset).completeBaseName();
    _e.log.append(_n + " load " + _asset);
    co_return;
  }
  void setLoop(bool loop) override { _e.log.append(_n + (loop ? " loop" : " once")); }
  void play() override { _e.log.append(_n + " play " + _asset); }
  void stop() override { _e.log.append(_n + " stop"); }
  void dispose() override { _e.log.append(_n + " dispose"); }

 private:
  Events& _e;
  QString _n;
  QString _asset;
};

// Qt's message handler is a plain function and can't capture the fixture, so it reaches the
// current test's lines through this pointer.
QStringList* gLines = nullptr;
void capture(QtMsgType, const QMessageLogContext&, const QString& msg) {
  if (gLines) gLines->append(msg);
}

struct Ring : ::testing::Test {
  ManualClock manual;
  Events events;
  QList<qint64> feels;
  QStringList lines;
  std::unique_ptr<CallRing> ring;

  void SetUp() override {
    clock::install(&manual);
    gLines = &lines;
    qInstallMessageHandler(capture);
    CallRing::Hooks h;
    h.player = [this] { return std::make_unique<FakePlayer>(events, ++events.made); };
    h.freshSounds = []() -> QCoro::Task<> { co_await clock::sleep(10ms); };
    h.ringFeel = [this] { feels.append(manual.now()); };
    h.ambient = [this] { events.log.append("ambient"); };
    ring = std::make_unique<CallRing>(h, nullptr);
  }
  // The ring goes first, while the clock, the log and the message handler it may still use are in
  // place.
  void TearDown() override {
    ring.reset();
    qInstallMessageHandler(nullptr);
    gLines = nullptr;
    clock::install(nullptr);
  }
  // Starts a tone without waiting, as the controllers do.
  void start(QCoro::Task<> t) { detached(std::move(t)); }
  // The 10 ms match the sleep in freshSounds; the event loop then runs what was waiting for it.
  void settle() {
    manual.advance(10);
    test::processEvents();
  }
};

TEST_F(Ring, StopBeforeReadyDisposesUnplayedWithoutPulse) {
  const qint64 t0 = manual.now();
  start(ring->incoming(true, true));
  EXPECT_EQ(feels, QList<qint64>{t0});
  start(ring->stop());
  settle();
  manual.advance(5000);
  // There is no "1 play" and no "1 stop": the stop came before the tone was ready, so the player
  // is only disposed.
  EXPECT_EQ(events.log, (QStringList{"ambient", "1 load lk_ring", "1 loop", "1 dispose"}));
  EXPECT_EQ(feels.size(), 1);
  EXPECT_FALSE(ring->pulsing());
  EXPECT_EQ(ring->player(), nullptr);
}

TEST_F(Ring, VibrateOnlyPulsesEveryTwoSeconds) {
  const qint64 t0 = manual.now();
  start(ring->incoming(false, true));
  // Pulses fall at 0, 2000 and 4000 ms; the next would be due at 6000, well inside the 10 seconds
  // passed after the stop.
  manual.advance(4500);
  EXPECT_EQ(feels, (QList<qint64>{t0, t0 + 2000, t0 + 4000}));
  EXPECT_EQ(events.made, 0);
  start(ring->stop());
  manual.advance(10000);
  EXPECT_EQ(feels.size(), 3);
}

TEST_F(Ring, BothOffPlaysNothingButStopsTheEarlierTone) {
  start(ring->outgoing());
  settle();
  ASSERT_TRUE(events.log.contains("1 play lk_ringback_desktop"));
  // With sound and vibration both off the call makes no player, yet it must still silence the
  // ringback.
  start(ring->incoming(false, false));
  settle();
  EXPECT_EQ(events.log.last(), "1 dispose");
  EXPECT_EQ(events.made, 1);
  EXPECT_TRUE(feels.isEmpty());
}

TEST_F(Ring, BusyOverRingbackPlaysOnce) {
  start(ring->outgoing());
  settle();
  start(ring->busy());
  settle();
  // The old player is stopped and disposed before the new one loads, so two tones never overlap.
  EXPECT_EQ(events.log, (QStringList{"1 load lk_ringback_desktop", "1 loop", "1 play lk_ringback_desktop",
                                     "1 stop", "1 dispose", "2 load lk_busy", "2 once", "2 play lk_busy"}));
  manual.advance(10000);
  EXPECT_EQ(events.log.count("2 play lk_busy"), 1);
  EXPECT_NE(ring->player(), nullptr);
}

TEST_F(Ring, TwoQuickOutgoingPlayOnlyTheSecond) {
  start(ring->outgoing());
  start(ring->outgoing());
  settle();
  EXPECT_FALSE(events.log.contains("1 play lk_ringback_desktop"));
  EXPECT_TRUE(events.log.contains("1 dispose"));
  EXPECT_TRUE(events.log.contains("2 play lk_ringback_desktop"));
}

TEST_F(Ring, AMissingAssetLogsOneLine) {
  struct Row {
    QString asset;
    std::function<QCoro::Task<>(CallRing&)> start;
    QString prefix;
  };
  const QList<Row> rows{
      {CallRing::kRing, [](CallRing& r) { return r.incoming(true, false); }, "ring: "},
      {CallRing::kRingback, [](CallRing& r) { return r.outgoing(); }, "ringback: "},
      {CallRing::kBusy, [](CallRing& r) { return r.busy(); }, "busy tone: "},
  };
  for (const auto& row : rows) {
    // Assigning replaces the set, so the asset missing in the row before can load again.
    events.missing = {row.asset};
    lines.clear();
    start(row.start(*ring));
    settle();
    // The handler collects every Qt message, so an unrelated warning would also break this count.
    ASSERT_EQ(lines.size(), 1) << row.prefix.toStdString();
    EXPECT_TRUE(lines[0].startsWith(row.prefix)) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains("no sound asset")) << lines[0].toStdString();
    EXPECT_EQ(ring->player(), nullptr);
  }
}

TEST(RingAssets, AllThreeShip) {
  for (const QString& a : {CallRing::kRing, CallRing::kRingback, CallRing::kBusy})
    EXPECT_TRUE(QFile::exists(":/" + a)) << a.toStdString();
}

}  // namespace
