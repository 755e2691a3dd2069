/*
 * Exercises the shell's haptics handler, window-size switch, title bar layout, main window, plugin
 * registration and font thread. The parsing and layout functions take plain values, so they run
 * through tables of cases or fixed numbers, while the window tests show a real MainWindow, let
 * events run and then read its geometry. Some state outlives a single object: the haptics handler
 * sits in a channel looked up by name, and the title bar's width is published through
 * host::windowControls(). The delayed window switch runs on a test clock, and the font test hands
 * its object to a second thread and must join it before measuring again.
 */
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>

#include <atomic>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/host.h"
#include "base/platform.h"
#include "common/scoped_clock.h"
#include "common/test_support.h"
#include "font_setup.h"
#include "haptics_channel.h"
#include "main_window.h"
#include "plugins.h"
#include "title_bar.h"

using namespace lk;
using namespace lk::shell;

namespace {

// Wraps every row in a QVariant before appending it, because streaming one QVariantList into
// another would append its elements and flatten the beats into a single list of numbers.
QVariantList beats(std::initializer_list<std::initializer_list<double>> rows) {
  QVariantList out;
  for (const auto& row : rows) {
    QVariantList beat;
    for (double v : row)
      beat << v;
    out << QVariant(beat);
  }
  return out;
}

}  // namespace

TEST(HapticsChannel, PlaysOneFeedbackByTheStrongestBeat) {
  struct Case {
    const char* name;
    QVariant args;
    std::optional<Feedback> expected;
  };
  // The second number of a beat is its strength, and the largest one decides: 0.8 is above 0.7 and
  // gives levelChange, while 0.5 with 0.7 peaks at exactly 0.7 and gives generic. A strength of 0,
  // a beat too short to have one and a text such as "0.9" play nothing.
  const Case cases[] = {
      {"strong", beats({{0, 0.8, 1, 10}}), Feedback::levelChange},
      {"0.7 is not above 0.7", beats({{0, 0.5, 1, 10}, {60, 0.7, 1, 10}}), Feedback::generic},
      {"silent beat", beats({{0, 0, 1, 10}}), std::nullopt},
      {"empty", QVariantList{}, std::nullopt},
      {"not a list", QString("oops"), std::nullopt},
      {"short beat counts 0", beats({{0}}), std::nullopt},
      {"a text inside", QVariantList{QVariant(QVariantList{0, "0.9"})}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new performer per case keeps performed() free of feedback from the cases before it.
    HapticPerformer performer;
    const QVariant answer = handleHaptics("play", c.args, performer);
    EXPECT_FALSE(answer.isValid()) << c.name;
    if (c.expected) {
      // Checked with ASSERT because first() below needs a list that is not empty.
      ASSERT_EQ(performer.performed().size(), 1) << c.name;
      EXPECT_EQ(performer.performed().first(), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(performer.performed().isEmpty()) << c.name;
    }
  }
}

TEST(HapticsChannel, AnswersSupportedAndRefusesOtherMethodsOverTheChannel) {
  HapticPerformer performer;
  registerHapticsChannel(performer);
  MethodChannel channel(kHapticsChannel);
  // From here the calls go by channel name and not straight to handleHaptics, so the registration
  // is tested too.
  EXPECT_EQ(test::run(channel.invoke("supported")), QVariant(true));
  EXPECT_FALSE(test::run(channel.invoke("play", beats({{0, 0.9, 1, 10}}))).isValid());
  EXPECT_EQ(performer.performed(), QList<Feedback>{Feedback::levelChange});
  try {
    test::run(channel.invoke("vibrate"));
    FAIL() << "vibrate must not be implemented";
  } catch (const PlatformException& e) {
    EXPECT_EQ(e.code(), "not implemented");
  }
  // The performer is local to this test, so the handler is replaced by an empty one before it goes
  // out of scope.
  MethodChannel::setHandler(kHapticsChannel, {});
}

TEST(WindowSwitch, TakesOnlyTwoFiniteNumbersCutToTheScreen) {
  const QSize screen(1920, 1080);
  struct Case {
    const char* value;
    std::optional<QSize> expected;
  };
  // The text is split at a lowercase x with empty pieces dropped, so "x1280x800x" still holds two
  // numbers. Values are rounded (600.6 becomes 601) and cut to the screen, so the finite 1e300
  // becomes 1920 while inf is refused. Anything under 420x560 is refused, and a generous other
  // side does not help: "419x5000" fails on its width.
  const Case cases[] = {
      {"1280x800", QSize(1280, 800)},
      {"x1280x800x", QSize(1280, 800)},
      {"1280X800", std::nullopt},
      {"1280", std::nullopt},
      {"1280x800x600", std::nullopt},
      {"wide", std::nullopt},
      {"", std::nullopt},
      {"0x0", std::nullopt},
      {"-5x800", std::nullopt},
      {"nanx800", std::nullopt},
      {"1e9x1e9", QSize(1920, 1080)},
      {"1e300x600", QSize(1920, 600)},
      {"419x800", std::nullopt},
      {"420x560", QSize(420, 560)},
      {"1920x1080", QSize(1920, 1080)},
      {"1920x1081", QSize(1920, 1080)},
      {"1920.4x1080.4", QSize(1920, 1080)},
      {"2560x1440", QSize(1920, 1080)},
      {"419x5000", std::nullopt},
      {"infx800", std::nullopt},
      {"800.4x600.6", QSize(800, 601)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseWindowSize(c.value, screen), c.expected) << c.value;

  // The two sides are cut separately: 1280 fits into 1366 and stays, 800 comes down to 768.
  EXPECT_EQ(parseWindowSize("1280x800", QSize(1366, 768)), QSize(1280, 768));
  EXPECT_EQ(parseWindowSize("1280x800", QSize(1366, 500)), std::nullopt);  // a screen below the minimum
  // A default QSize is -1 by -1, which stands for no usable screen.
  EXPECT_EQ(parseWindowSize("1280x800", QSize()), std::nullopt);
}

TEST(WindowSwitch, LandsEightyPixelsFromTheLeftAndBottom) {
  // The top edge follows from the bottom margin: 1080 - 80 - 800 = 200.
  const QRect frame = windowSwitchFrame(QSize(1280, 800), QRect(0, 0, 1920, 1080));
  EXPECT_EQ(frame, QRect(80, 200, 1280, 800));
  // QRect::bottom() is top + height - 1 on both sides, so the ones cancel out: 1079 - 999 = 80.
  EXPECT_EQ(QRect(0, 0, 1920, 1080).bottom() - frame.bottom(), 80);
}

TEST(TitleBarLayout, FollowsTheBreakpointAndSkipsFullScreen) {
  // 719 is the last narrow width and 720 the first wide one. Buttons are centred in the bar, (40 -
  // 12) / 2 = 14 here and (64 - 12) / 2 = 26 in the wide layout, and start 20 pixels apart.
  const auto narrow = titleBarLayout(719, false);
  EXPECT_TRUE(narrow.placed);
  EXPECT_EQ(narrow.barHeight, 40);
  EXPECT_EQ(narrow.buttons[0], QRect(16, 14, 12, 12));
  EXPECT_EQ(narrow.buttons[1].x(), 36);
  EXPECT_EQ(narrow.buttons[2].x(), 56);

  const auto wide = titleBarLayout(720, false);
  EXPECT_EQ(wide.barHeight, 64);
  EXPECT_EQ(wide.buttons[0], QRect(28, 26, 12, 12));
  EXPECT_EQ(wide.buttons[1].x(), 48);
  EXPECT_EQ(wide.buttons[2].x(), 68);
  // The last button ends at 68 + 12 = 80, and the left margin of 28 is repeated on the right: 108.
  EXPECT_EQ(wide.controlsWidth(), 108);

  const auto full = titleBarLayout(2000, true);
  EXPECT_FALSE(full.placed);
  EXPECT_EQ(full.controlsWidth(), 0);
}

TEST(MainWindow, SetsItselfUpAndRelaysTheBarOnResize) {
  MainWindow w;
  EXPECT_EQ(w.minimumSize(), QSize(420, 560));
  EXPECT_EQ(w.size(), QSize(1180, 780));
  EXPECT_EQ(w.splitBreakpoint(), 720.0);
  w.show();
  test::processEvents();
  EXPECT_EQ(w.titleBar()->button(0)->geometry(), QRect(28, 26, 12, 12));
  EXPECT_EQ(host::windowControls().value(), 108.0);

  w.resize(719, 700);
  test::processEvents();
  EXPECT_EQ(w.titleBar()->height(), 40);
  EXPECT_EQ(w.titleBar()->button(2)->geometry().topLeft(), QPoint(56, 14));
  // The narrow sum is 56 + 12 + 16 = 84, so the published width has followed the resize.
  EXPECT_EQ(host::windowControls().value(), 84.0);
}

TEST(MainWindow, AppliesTheWindowSwitchAfterADelay) {
  test::ScopedClock clk;
  {
    MainWindow w;
    w.show();
    const QRect area = w.screen()->availableGeometry();
    w.scheduleWindowSwitch("800x600");
    clk.advance(799);
    // One step short of 800 nothing has moved yet; the next step applies the switch.
    EXPECT_EQ(w.size(), QSize(1180, 780));
    clk.advance(1);
    EXPECT_EQ(w.geometry(), windowSwitchFrame(QSize(800, 600), area));

    // A value that does not parse leaves the size from the switch before it, even long after the
    // delay.
    w.scheduleWindowSwitch("wide");
    clk.advance(2000);
    EXPECT_EQ(w.size(), QSize(800, 600));
  }
}

TEST(ShellPlugins, StartInTheirFixedOrder) {
  // List equality includes order, so a swapped, added or dropped plugin fails here.
  const QStringList expected{"deep_links",    "audio_session",       "camera_capture", "native_crypto",
                             "file_picker",   "local_notifications", "secure_storage", "webrtc",
                             "geolocation",   "audio_player",        "local_auth",     "barcode_scanner",
                             "photo_library", "audio_recorder",      "share_sheet",    "key_value_prefs",
                             "bluetooth_le",  "url_launcher",        "video_player"};
  EXPECT_EQ(registerPlugins(), expected);
}

// The start's font thread reads Qt's font database once Qt is up, while the
// UI thread lays text out: that text measures as it does with the thread
// gone. Without Qt (a second start that hands its links on and leaves) it
// ends after fontconfig alone; waited for or only destroyed, it ends.
TEST(FontSetup, ReadsQtsFontsBesideTheUiThreadOrEndsWithoutQt) {
  const QString text = QStringLiteral("Waiting for network\u2026 Select a chat to start messaging");
  // Measures 15 fonts, five pixel sizes by three weights, so that a change in font matching shows
  // up as a different width.
  const auto widths = [&text] {
    QList<double> out;
    for (int px : {12, 13, 15, 17, 22}) {
      for (QFont::Weight weight : {QFont::Normal, QFont::DemiBold, QFont::Bold}) {
        QFont f = QGuiApplication::font();
        f.setPixelSize(px);
        f.setWeight(weight);
        out << QFontMetricsF(f).horizontalAdvance(text);
      }
    }
    return out;
  };
  struct Case {
    const char* name;
    bool qt;
    bool waited;
  };
  for (const Case& c : {Case{"Qt up, waited for", true, true}, Case{"Qt up, destroyed", true, false},
                        Case{"no Qt, waited for", false, true}, Case{"no Qt, destroyed", false, false}}) {
    SCOPED_TRACE(c.name);
    auto fonts = std::make_unique<FontSetup>();
    if (c.qt) fonts->qtReady();
    fonts->waitForConfig();
    // Taken while the FontSetup is still alive, to be compared with the same measurement after it
    // has been destroyed.
    const QList<double> during = widths();
    // Ended on a thread of the test's: a thread that never ends fails the wait instead of hanging.
    std::atomic<bool> ended = false;
    std::thread ender([&fonts, &ended, waited = c.waited] {
      if (waited) fonts->wait();
      fonts.reset();
      ended = true;
    });
    const bool done = lk::test::waitUntil([&ended] { return ended.load(); });
    if (!done) {
      ender.detach();
      (void)fonts.release();
      FAIL() << "the font thread did not end";
    }
    // The thread uses fonts and ended by reference, so it is joined before they go out of scope
    // and before the second measurement.
    ender.join();
    EXPECT_EQ(during, widths());
    EXPECT_FALSE(QFontDatabase::families().isEmpty());
  }
}
