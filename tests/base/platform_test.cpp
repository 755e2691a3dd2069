/*
 * Exercises platform calls, detached tasks, timers and staleness checks, running coroutines to
 * their end with test::run and polling with test::waitUntil where a result arrives later. Timers
 * are tested twice: on a ManualClock, where time moves only through advance() and exact due times
 * can be compared, and on the real clock, where only order and counts are checked. The channel
 * handler, uncaught handler, message handler and installed clock are shared by the whole process,
 * so the tests put them back at the end; several of them point at locals that would otherwise be
 * gone.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/platform.h"
#include "common/test_support.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>

using namespace lk;
using namespace std::chrono_literals;

namespace {

// Because this is a coroutine, the throw does not leave the call itself: it is kept in the task
// and comes out where the task is awaited.
QCoro::Task<QVariant> echo(QString method, QVariant args) {
  if (method == QLatin1String("fail")) throw PlatformException("boom", "refused");
  co_return QVariantMap{{"method", method}, {"args", args}};
}

class ManualClockTest : public testing::Test {
 protected:
  void SetUp() override { clock::install(&clk); }
  // Runs before clk is destroyed, so the clock code is not left holding a pointer to a dead
  // member.
  void TearDown() override { clock::install(nullptr); }
  ManualClock clk{1000};
};

}  // namespace

TEST(MethodChannel, CallsTheRegisteredHandlerAndReportsAMissingOne) {
  MethodChannel::setHandler("test/echo", echo);
  const auto answer = test::run(MethodChannel("test/echo").invoke("ping", QVariantList{1, "x"})).toMap();
  EXPECT_EQ(answer.value("method").toString(), "ping");
  EXPECT_EQ(answer.value("args").toList().size(), 2);

  try {
    test::run(MethodChannel("test/echo").invoke("fail"));
    FAIL() << "expected a refusal";
  } catch (const PlatformException& e) {
    EXPECT_EQ(e.code(), "boom");
  }

  // An empty handler takes the registration away. The name then behaves as if never registered,
  // which noHandler() tells apart from a refusal by the handler itself.
  MethodChannel::setHandler("test/echo", {});
  try {
    test::run(MethodChannel("test/echo").invoke("ping"));
    FAIL() << "expected no handler";
  } catch (const PlatformException& e) {
    EXPECT_TRUE(e.noHandler());
  }
}

TEST(Detached, RoutesWhatATaskThrowsToTheUncaughtHandler) {
  QString seen;
  setUncaughtHandler([&](std::exception_ptr e) { seen = describeException(e); });
  bool sleeping = true;
  // The flag is passed as a parameter, not captured. A coroutine keeps its parameters in its
  // frame, but captures stay in the closure, and this temporary closure is gone before the sleep
  // ends.
  detached([](bool& flag) -> QCoro::Task<> {
    co_await clock::sleep(1ms);
    flag = false;
    throw std::runtime_error("late failure");
  }(sleeping));
  EXPECT_TRUE(test::waitUntil([&] { return !seen.isEmpty(); }));
  EXPECT_FALSE(sleeping);
  EXPECT_EQ(seen, "late failure");
  // The handler refers to the local seen, so it must be cleared before the test returns.
  setUncaughtHandler({});
}

TEST(TestRunner, RethrowsAndTimesOut) {
  EXPECT_THROW(test::run([]() -> QCoro::Task<int> {
                 co_await clock::sleep(1ms);
                 throw std::logic_error("x");
               }()),
               std::logic_error);
  EXPECT_THROW(test::run(clock::sleep(10s), 50ms), test::TaskTimedOut);
}

TEST_F(ManualClockTest, FiresTimersInDueOrderOnlyWhenAdvanced) {
  QStringList fired;
  Timer a, b, rep;
  QObject::connect(&a, &Timer::timeout, [&] { fired << QString("a@%1").arg(clock::now()); });
  QObject::connect(&b, &Timer::timeout, [&] { fired << QString("b@%1").arg(clock::now()); });
  rep.setSingleShot(false);
  QObject::connect(&rep, &Timer::timeout, [&] { fired << QString("r@%1").arg(clock::now()); });
  a.start(300ms);
  b.start(100ms);
  rep.start(250ms);
  // The clock starts at 1000, so this reaches 1099, one short of b's due time of 1100.
  clk.advance(99);
  EXPECT_TRUE(fired.isEmpty());
  // Moves from 1099 to 1599 in one step. b is due at 1100, a at 1300, and rep at 1250 and 1500,
  // with its next turn at 1750 out of reach. Inside a callback now() reads that timer's own due
  // time, not the end of the step.
  clk.advance(500);
  EXPECT_EQ(fired, (QStringList{"b@1100", "r@1250", "a@1300", "r@1500"}));
  EXPECT_EQ(clock::now(), 1599);
  rep.stop();
  b.start(10ms);
  // A stop before the due time cancels the start, so the long advance below adds nothing to the
  // four entries.
  b.stop();
  clk.advance(1000);
  EXPECT_EQ(fired.size(), 4);
}

TEST_F(ManualClockTest, SleepResumesOnAdvanceAndDeadContextsAreSkipped) {
  bool woke = false;
  detached([](bool& w) -> QCoro::Task<> {
    co_await clock::sleep(2s);
    w = true;
  }(woke));
  clk.advance(1999);
  EXPECT_FALSE(woke);
  clk.advance(1);
  // Read straight after advance() with no event loop in between: the sleeping coroutine must be
  // resumed inside that call.
  EXPECT_TRUE(woke);

  bool called = false;
  {
    QObject ctx;
    Timer::singleShot(5ms, &ctx, [&] { called = true; });
  }
  clk.advance(10);
  EXPECT_FALSE(called);
}

// The real clock: timers fire in due order, a stopped or restarted one fires
// as the last start says, a dead context's never, and starting or stopping one
// leaves nothing in the event queue.
TEST(SystemClock, TimersFireAsStartedAndLeaveNothingQueued) {
  QStringList fired;
  Timer late, early, stopped, restarted, repeating;
  QObject::connect(&late, &Timer::timeout, [&] { fired << "late"; });
  QObject::connect(&early, &Timer::timeout, [&] { fired << "early"; });
  QObject::connect(&stopped, &Timer::timeout, [&] { fired << "stopped"; });
  QObject::connect(&restarted, &Timer::timeout, [&] { fired << "restarted"; });
  repeating.setSingleShot(false);
  QObject::connect(&repeating, &Timer::timeout, [&] {
    fired << "tick";
    // Stops the timer from inside its own timeout, on the third tick; a fourth must not follow.
    if (fired.count("tick") == 3) repeating.stop();
  });

  // Posted events to anything here: a timer started or stopped should post none.
  struct CountPosted : QObject {
    int deferredDeletes = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::DeferredDelete) ++deferredDeletes;
      // Counts only; returning false lets the event go on to its receiver.
      return false;
    }
  } posted;
  QCoreApplication::instance()->installEventFilter(&posted);

  bool deadCalled = false;
  {
    QObject context;
    Timer::singleShot(1ms, &context, [&] { deadCalled = true; });
  }
  late.start(60ms);
  early.start(5ms);
  stopped.start(2ms);
  stopped.stop();
  // Each start replaces the one before it, so fifty starts must still give a single timeout.
  for (int i = 0; i < 50; ++i)
    restarted.start(20ms);
  repeating.start(2ms);
  ASSERT_TRUE(test::waitUntil([&] { return fired.contains("late"); }));
  test::processEvents();
  QCoreApplication::instance()->removeEventFilter(&posted);

  // With stopped cancelled, the 2 ms period is the shortest wait, ahead of early at 5 ms.
  EXPECT_EQ(fired.first(), "tick");
  EXPECT_EQ(fired.count("tick"), 3) << "stopped from its own timeout";
  EXPECT_LT(fired.indexOf("early"), fired.indexOf("restarted"));
  EXPECT_EQ(fired.count("restarted"), 1);
  EXPECT_EQ(fired.last(), "late");
  EXPECT_FALSE(fired.contains("stopped"));
  EXPECT_FALSE(deadCalled);
  EXPECT_FALSE(repeating.isActive());
  EXPECT_EQ(posted.deferredDeletes, 0);

  // A timer started on another thread fires there.
  QThread thread;
  QObject worker;
  worker.moveToThread(&thread);
  thread.start();
  Timer* there = nullptr;
  // Written on the worker thread and polled on this one, hence atomic.
  std::atomic<bool> onThread{false};
  // The timer is created inside the call so that it belongs to the worker thread. Blocking until
  // the call returns means there is set before this thread goes on, and the captured locals stay
  // alive meanwhile.
  QMetaObject::invokeMethod(
      &worker,
      [&] {
        there = new Timer;
        QObject::connect(there, &Timer::timeout, [&] { onThread = QThread::currentThread() == &thread; });
        there->start(2ms);
      },
      Qt::BlockingQueuedConnection);
  EXPECT_TRUE(test::waitUntil([&] { return onThread.load(); }));
  // The timer is deleted on its own thread, and before quit(): a blocking call needs that thread's
  // event loop running to ever return.
  QMetaObject::invokeMethod(
      &worker, [&] { delete there; }, Qt::BlockingQueuedConnection);
  thread.quit();
  thread.wait();
}

TEST(StaleGuard, NoticesAChangedAccountOrClient) {
  QString account = "1@a";
  int clientA = 0, clientB = 0;
  const void* client = &clientA;
  StaleGuard g([&] { return StaleGuard::Identity{account, client}; });
  EXPECT_TRUE(g.current());
  // The client is compared by address, so pointing at another int is enough to make the guard
  // stale.
  client = &clientB;
  EXPECT_TRUE(g.stale());
  client = &clientA;
  account = "2@a";
  EXPECT_TRUE(g.stale());

  Generation gen;
  const auto t1 = gen.next();
  const auto t2 = gen.next();
  EXPECT_FALSE(gen.current(t1));
  EXPECT_TRUE(gen.current(t2));
}

TEST(StaleGuard, TellsWhenItsOwnerIsGoneWithoutAskingIt) {
  // The guard gets only a weak_ptr, so this is the sole owner and the reset further down really
  // ends it.
  auto owner = std::make_shared<const int>(0);
  QString account = "1@a";
  int probes = 0;
  StaleGuard g(std::weak_ptr<const void>(owner), [&] {
    ++probes;
    return StaleGuard::Identity{account, nullptr};
  });
  EXPECT_TRUE(g.alive());
  EXPECT_TRUE(g.current());
  account = "2@a";
  // alive() depends on the owner alone; a changed account makes the guard stale but not dead.
  EXPECT_TRUE(g.alive());
  EXPECT_FALSE(g.current());
  EXPECT_FALSE(g.sameAccount());
  account = "1@a";
  // The probe is asked afresh, so going back to the first account counts as the same again.
  EXPECT_TRUE(g.sameAccount());

  owner.reset();
  const int before = probes;
  EXPECT_FALSE(g.alive());
  EXPECT_FALSE(g.current());
  EXPECT_TRUE(g.stale());
  EXPECT_FALSE(g.sameAccount());
  EXPECT_EQ(probes, before) << "a gone owner is never probed";
}

TEST(BestEffort, LogsOneLineWithItsPrefixAndSwallowsTheError) {
  // Static because a message handler is a plain function pointer and its lambda cannot capture. It
  // outlives the test body, hence the clear.
  static QStringList lines;
  lines.clear();
  const auto previous = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& text) { lines.append(text); });
  test::run(bestEffort(QStringLiteral("step"), []() -> QCoro::Task<> {
    throw std::runtime_error("went wrong");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would happen while
    // the argument is being built, before bestEffort has a task to guard.
    co_return;
  }()));
  test::run(bestEffort(QStringLiteral("fine"), []() -> QCoro::Task<> { co_return; }()));
  try {
    throw 7;
  } catch (...) {
    // logFailure is given no exception, so it has to be called inside the catch. An int carries no
    // message, which gives the "unknown error" text.
    logFailure(QStringLiteral("odd"));
  }
  qInstallMessageHandler(previous);
  EXPECT_EQ(lines, (QStringList{"step: went wrong", "odd: unknown error"}));
}
