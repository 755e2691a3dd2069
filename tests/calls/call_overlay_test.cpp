// The call screen and the keyboard wrapper, offscreen, on the real AppState's
// controller with the fake engine, against the test server: the root's own
// overlay in the app's window, and one of its own in a bare window narrower
// than the app's.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "calls/call_support.h"
#include "calls/video_view.h"
#include "common/app_window.h"
#include "common/shots.h"
#include "core/chat_support.h"
#include "kit/theme.h"
#include "root/main.h"
#include "server/call_routes.h"

using namespace lk;
using namespace lk::test;
using namespace std::chrono_literals;

namespace {

// A picture with a colour on each half, to tell a mirrored frame apart.
QImage pattern(QColor left, QColor right, const QString& label, QSize size = {640, 360}) {
  // QImage leaves the pixels of a new image uninitialised, so the two fills below have to cover
  // the whole of it.
  QImage img(size, QImage::Format_RGB32);
  QPainter p(&img);
  p.fillRect(QRect(0, 0, size.width() / 2, size.height()), left);
  // The right half takes what the integer division leaves: at a width of 641 the left is 320 wide
  // and the right 321, with no unpainted column between them.
  p.fillRect(QRect(size.width() / 2, 0, size.width() - size.width() / 2, size.height()), right);
  p.setPen(Qt::white);
  p.setFont(QFont("Sans", 18, QFont::Bold));
  p.drawText(img.rect().adjusted(12, 12, -12, -12), Qt::AlignTop | Qt::AlignLeft, label);
  return img;
}

// Hosts one CallOverlay over a page with a text field and a button, either in the app's window or,
// when inApp() is false, in a bare widget. The tests move a call along by feeding the controller
// events through ring() and connect(), let the screen catch up with settle(), and then read the
// overlay's labels, status text and views.
class CallOverlayTest : public ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    data = installCallRoutes(server);
    auto owned = std::make_unique<FakeEngine>();
    // The raw pointer is taken before the move, because owned is null afterwards. It lets a test
    // read what the controller asked of the engine.
    engine = owned.get();
    call_engine::install(std::move(owned));

    // The page has no parent yet: it is handed to the app window or to the keyboard wrapper below,
    // depending on the host.
    auto* below = new QWidget;
    edit = new QLineEdit(below);
    edit->setGeometry(20, 600, 300, 40);
    underneath = new QPushButton("below", below);
    underneath->setGeometry(20, 660, 300, 40);
    QObject::connect(underneath, &QPushButton::clicked, [this] { ++clicksBelow; });
    if (inApp()) {
      // The root's own keyboard wrapper and call overlay, the page under them.
      appWindow = std::make_unique<AppWindow>(*app, kNarrowWindow,
                                              [this](std::chrono::milliseconds d) { clk.advance(d); });
      appWindow->show(below);
      away = appWindow->root()->findChild<KeyboardAwayWhile*>();
      overlay = appWindow->root()->findChild<CallOverlay*>();
      // findChild returns null when the root has no such widget, so a missing wrapper or overlay
      // stops the setup here instead of crashing a test later.
      ASSERT_TRUE(away && overlay);
      window()->activateWindow();
      // Qt gives keyboard focus to a widget only in an active window, so the focus checks mean
      // nothing until the activation has arrived.
      ASSERT_TRUE(waitUntil([&] { return window()->isActiveWindow(); }));
      return;
    }
    root = std::make_unique<QWidget>();
    root->resize(400, 760);
    themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    themes.attach(root.get());
    CallController& calls = app->calls();
    // The condition holds in each phase but idle. The ended phase counts too, so the field stays
    // out of reach until the last screen of the call is gone.
    away = new KeyboardAwayWhile(
        {&calls}, [&calls] { return calls.phase() != CallPhase::idle; }, root.get());
    away->setChild(below);
    away->setGeometry(root->rect());
    // Created after the wrapper under the same parent, so it stacks above the page. In the other
    // order the page would cover the call screen.
    overlay = new CallOverlay(calls, *app, root.get());
    root->show();
    root->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return root->isActiveWindow(); }));
  }
  void TearDown() override {
    // The windows go first, because their overlay was built on the controller of the app that the
    // base fixture looks after. The engine is taken out last, once that fixture has been torn
    // down.
    appWindow.reset();
    root.reset();
    ChatFixture::TearDown();
    call_engine::install(nullptr);
  }

  // The overlay in the app's window; a bare window takes sizes the app's cannot.
  virtual bool inApp() const { return true; }
  // Exactly one of appWindow and root is set after SetUp, and the helpers choose their host by
  // testing appWindow.
  QWidget* window() const { return appWindow ? appWindow->widget() : root.get(); }
  // The area the overlay covers: the root view's, or the bare window's.
  QRect coverArea() const { return appWindow ? appWindow->root()->rect() : root->rect(); }
  // In the bare window QTest hands the event straight to the given widget with no hit test, so a
  // click there cannot tell whether something covers the widget.
  void click(QWidget* w) {
    if (appWindow)
      appWindow->click(w);
    else
      QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
  }
  CallController& calls() { return app->calls(); }
  lk::User bobUser() { return lk::User::fromJson(server.store().user(bob)->toJson()); }
  // Gives the controller the incoming event directly, with bob as the caller. The call is not
  // started on the test server, so the id is the test's own choice.
  void ring(qint64 id, bool video) {
    calls().onIncoming(QJsonObject{{"call", QJsonObject{{"id", id}, {"video", video}}},
                                   {"caller", server.store().user(bob)->toJson()}});
    settle();
  }
  // The cast is unchecked: it relies on the FakeEngine installed in SetUp and on a call that
  // already has its peer connection. The pointer is borrowed from the controller.
  FakePeer* pc() { return static_cast<FakePeer*>(calls().peerConnection().get()); }
  // The call answered and connected, with the remote stream's tracks.
  void connect(bool video) {
    // The call is an outgoing one. start() must have finished before the next line, which reads
    // the call id it obtained and plays the peer's acceptance.
    run(calls().start(bobUser(), video));
    run(calls().accepted({{"call_id", *calls().callId()}}));
    auto stream = std::make_shared<rtc::MediaStream>("remote");
    auto voice = std::make_shared<FakeTrack>("audio", "voice");
    stream->addTrack(voice);
    if (video) {
      remoteCam = std::make_shared<FakeTrack>("video", "remote-cam");
      stream->addTrack(remoteCam);
    }
    // The signal names just the voice track, but its stream already holds the camera track as
    // well. That is why the stream is filled before the signal is sent.
    emit pc()->track({voice, {stream}});
    pc()->setState(rtc::ConnectionState::connected);
    if (video) {
      remoteCam->push(pattern(QColor(0x2F6FD6), QColor(0x1E9E6A), "remote"));
      // first() needs a camera track in the local stream, which a call started with video has by
      // now.
      auto cam = std::static_pointer_cast<FakeTrack>(calls().localStream()->videoTracks().first());
      // The local frame is portrait, 360 by 640, while the remote one is landscape, so the two
      // views get pictures of opposite shape.
      cam->push(pattern(QColor(0xD64545), QColor(0xE0A030), "local", {360, 640}));
    }
    settle();
  }
  // Delivers pending events, moves the test clock by 300 ms so that timers and animations started
  // by them can run, then delivers what those caused. The call's own time moves on as well, which
  // matters to tests that count milliseconds.
  void settle() {
    processEvents();
    clk.advance(300);
    processEvents();
  }
  QStringList labels() const {
    QStringList out;
    // Buttons hidden within the overlay are left out. isVisibleTo() asks about the overlay alone,
    // so the answer does not depend on whether the window itself is shown.
    for (CallRoundButton* b : overlay->buttons())
      if (b->isVisibleTo(overlay)) out << b->label();
    return out;
  }
  // Finds a button by its present label, hidden or not, and gives null when there is none. A label
  // can change with the state: after a tap on "Mute" the same control is found as "Unmute".
  CallRoundButton* button(const QString& label) const {
    for (CallRoundButton* b : overlay->buttons())
      if (b->label() == label) return b;
    return nullptr;
  }
  void tap(const QString& label) {
    CallRoundButton* b = button(label);
    // A failed assertion leaves this helper only; the calling test carries on with its next line.
    ASSERT_NE(b, nullptr) << label.toStdString();
    click(b->circle());
    settle();
  }
  // Both themes; in the app's window narrow and wide (as name-wide-…).
  void shot(const QString& name) {
    if (!appWindow) {
      for (Brightness b : {Brightness::light, Brightness::dark}) {
        themes.setMode(b == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
        settle();
        saveShot(root.get(), QStringLiteral(LK_CALL_SHOTS), name + (b == Brightness::dark ? "-dark" : "-light"));
      }
      return;
    }
    // Narrow comes last, so the window ends at the size it started with, though in the dark theme.
    // The wide pass can delete the page, so tests that use edit or underneath take no shots. Each
    // of the four pictures settles once, which puts 1200 ms on the clock.
    for (const QSize size : {kWideWindow, kNarrowWindow}) {
      appWindow->resize(size);
      for (Brightness b : {Brightness::light, Brightness::dark}) {
        appWindow->setTheme(b);
        settle();
        // The parts add up to names such as call-muted-wide-dark and, for the narrow window,
        // call-muted-dark.
        appWindow->saveShot(QStringLiteral(LK_CALL_SHOTS), name + (size == kWideWindow ? "-wide" : "") +
                                                               (b == Brightness::dark ? "-dark" : "-light"));
      }
    }
  }

  std::shared_ptr<CallData> data;
  FakeEngine* engine = nullptr;
  // Themes the bare window only; the app's window is switched through its own setTheme().
  ThemeController themes;
  std::unique_ptr<QWidget> root;
  std::unique_ptr<AppWindow> appWindow;
  KeyboardAwayWhile* away = nullptr;
  // On a page of the app's window: a wide window pops it, as the app does.
  QPointer<QLineEdit> edit;
  // Becomes null by itself when the page is deleted, where a plain pointer would dangle.
  QPointer<QPushButton> underneath;
  CallOverlay* overlay = nullptr;
  std::shared_ptr<FakeTrack> remoteCam;
  int clicksBelow = 0;
};

// Clicks are counted on the button under the overlay before and after a call, and during the call
// a hit test at the same spot must find the overlay.
TEST_F(CallOverlayTest, IdleTakesNoSpaceAndLetsClicksThrough) {
  EXPECT_FALSE(overlay->isVisible());
  EXPECT_TRUE(overlay->size().isEmpty());
  EXPECT_TRUE(overlay->buttons().isEmpty());
  click(underneath);
  EXPECT_EQ(clicksBelow, 1);
  ring(5, false);
  EXPECT_TRUE(overlay->isVisible());
  EXPECT_EQ(overlay->geometry(), coverArea());
  // childAt() takes window coordinates, so the button's centre is mapped first. The topmost widget
  // there may be the overlay or one of its children, and either one counts as covered.
  const QPoint below = underneath->mapTo(window(), underneath->rect().center());
  QWidget* hit = window()->childAt(below);
  EXPECT_TRUE(hit == overlay || overlay->isAncestorOf(hit));
  run(calls().decline());
  // The ended screen stays up for kEndedHold. Moving the clock by that much takes the controller
  // back to idle, and the overlay gives up its space.
  clk.advance(CallController::kEndedHold);
  EXPECT_FALSE(overlay->isVisible());
  EXPECT_TRUE(overlay->size().isEmpty());
  click(underneath);
  EXPECT_EQ(clicksBelow, 2);
}

TEST_F(CallOverlayTest, AnswerControlsByKind) {
  struct Case {
    bool video;
    QStringList labels;
    QString acceptIcon;
    QString status;
  };
  const QList<Case> cases = {
      {false, {"Decline", "Accept"}, "calls", "Incoming call"},
      {true, {"Decline", "Audio", "Accept"}, "video", "Incoming video call"},
  };
  // Incremented before use, so the two calls ring as 11 and 12 and the second is not taken for the
  // first.
  qint64 id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.video ? "video" : "audio");
    ring(++id, c.video);
    EXPECT_EQ(labels(), c.labels);
    EXPECT_EQ(overlay->statusText(), c.status);
    EXPECT_EQ(button("Accept")->icon(), c.acceptIcon);
    EXPECT_EQ(button("Decline")->icon(), "end_call");
    EXPECT_EQ(button("Decline")->background(), QColor::fromRgba(CallOverlay::kRed));
    for (CallRoundButton* b : overlay->buttons())
      EXPECT_EQ(b->iconColor(), QColor(Qt::white));
    ASSERT_NE(overlay->pulse(), nullptr);
    EXPECT_TRUE(overlay->pulse()->ringing());
    shot(c.video ? "call-incoming-video" : "call-incoming-audio");
    // Decline: ended locally as "hangup", the server hears an empty reason.
    tap("Decline");
    EXPECT_EQ(calls().phase(), CallPhase::ended);
    EXPECT_TRUE(labels().isEmpty());
    EXPECT_EQ(overlay->statusText(), "Call ended");
    // The tap ends the call locally at once, while the request to the server travels on its own,
    // so the test has to wait for it.
    ASSERT_TRUE(waitUntil([&] { return !server.requests("POST", "/api/v1/calls/{id}/end").isEmpty(); }));
    EXPECT_EQ(server.requests("POST", "/api/v1/calls/{id}/end").last().object(),
              (QJsonObject{{"reason", ""}}));
    clk.advance(CallController::kEndedHold);
    EXPECT_FALSE(overlay->isVisible());
  }
}

TEST_F(CallOverlayTest, TheAudioButtonAnswersWithoutVideo) {
  ring(12, true);
  // ring() told the controller alone about call 12, so the accept request is given a ready reply.
  server.fault("/api/v1/calls/12/accept", Response::json(QJsonObject{{"ok", true}}), 1, "POST");
  tap("Audio");
  ASSERT_TRUE(waitUntil([&] { return !server.requests("POST", "/api/v1/calls/{id}/accept").isEmpty(); }));
  EXPECT_EQ(calls().phase(), CallPhase::connecting);
  EXPECT_FALSE(calls().video());
  // Answering with "Audio" must leave the camera alone: the latest request to the engine asks for
  // no video, although the call came in as a video call.
  EXPECT_EQ(engine->asked.last().value("video"), false);
  EXPECT_EQ(overlay->statusText(), "Connecting…");
  EXPECT_EQ(labels(), (QStringList{"Mute", "End"}));
  EXPECT_FALSE(overlay->pulse()->ringing());
  shot("call-connecting");
}

TEST_F(CallOverlayTest, OutgoingAndActiveAudio) {
  run(calls().start(bobUser(), false));
  settle();
  EXPECT_EQ(overlay->statusText(), "Calling…");
  EXPECT_EQ(labels(), (QStringList{"Mute", "End"}));
  EXPECT_TRUE(overlay->pulse()->ringing());
  shot("call-outgoing");
  run(calls().hangUp());
  // The first call has to pass through its ended hold, so that connect() starts the next one from
  // idle.
  clk.advance(CallController::kEndedHold);

  connect(false);
  EXPECT_EQ(calls().phase(), CallPhase::active);
  EXPECT_EQ(overlay->statusText(), "00:00");
  EXPECT_FALSE(overlay->pulse()->ringing());
  // The remote stream stays on screen in a view of one point.
  ASSERT_NE(overlay->remoteView(), nullptr);
  EXPECT_EQ(overlay->remoteView()->size(), QSize(1, 1));
  EXPECT_EQ(overlay->remoteView()->fit(), VideoFit::contain);
  EXPECT_EQ(overlay->localView(), nullptr);
  // connect() has settled once, so the call is about 300 ms old and reads 00:00. Another 1000 ms
  // makes 1.3 s, shown as 00:01.
  clk.advance(1000);
  EXPECT_EQ(overlay->statusText(), "00:01");
  EXPECT_EQ(overlay->statusLine()->text(), "00:01");
  // This brings the call to about 65 seconds, so the picture shows a time with a minute in it.
  clk.advance(64'000);
  shot("call-active-audio");
  tap("Mute");
  EXPECT_FALSE(calls().micOn());
  EXPECT_EQ(labels(), (QStringList{"Unmute", "End"}));
  // A control that is switched off is drawn inverted, black on white. The camera button follows
  // the same rule in the video test.
  EXPECT_EQ(button("Unmute")->background(), QColor(Qt::white));
  EXPECT_EQ(button("Unmute")->iconColor(), QColor(Qt::black));
  shot("call-muted");
  tap("End");
  EXPECT_EQ(calls().phase(), CallPhase::ended);
  EXPECT_TRUE(labels().isEmpty());
  shot("call-ended");
}

// The caller sees themselves while it rings, as soon as the camera opens.
TEST_F(CallOverlayTest, ACallerSeesTheirPreviewWhileItRings) {
  run(calls().start(bobUser(), true));
  settle();
  EXPECT_EQ(overlay->statusText(), "Calling…");
  // The preview depends on a local stream, which exists here before the peer has answered.
  ASSERT_TRUE(calls().localSurface().source());
  ASSERT_NE(overlay->localView(), nullptr);
  EXPECT_EQ(overlay->localView()->size(), CallOverlay::kPreview);
}

TEST_F(CallOverlayTest, ActiveVideoFillsTheWindowWithAMirroredPreview) {
  connect(true);
  EXPECT_EQ(labels(), (QStringList{"Camera", "Mute", "Flip", "End"}));
  ASSERT_NE(overlay->remoteView(), nullptr);
  EXPECT_EQ(overlay->remoteView()->geometry(), overlay->rect());
  EXPECT_EQ(overlay->remoteView()->fit(), VideoFit::cover);
  ASSERT_NE(overlay->localView(), nullptr);
  EXPECT_TRUE(overlay->localView()->mirror());
  EXPECT_EQ(overlay->localView()->size(), CallOverlay::kPreview);
  // QRect::right() is the last column inside the rectangle, left + width - 1. In an overlay 400
  // wide the preview ends at column 383, which leaves columns 384 to 399, a margin of 16.
  EXPECT_EQ(overlay->localView()->geometry().right(), overlay->width() - 17);
  EXPECT_EQ(button("Camera")->iconColor(), QColor(Qt::white));
  shot("call-active-video");

  tap("Flip");
  EXPECT_FALSE(calls().frontCamera());
  ASSERT_NE(overlay->localView(), nullptr);
  // Only the front camera is shown mirrored; after the flip the preview shows the picture as it
  // is.
  EXPECT_FALSE(overlay->localView()->mirror());

  tap("Camera");
  EXPECT_FALSE(calls().cameraOn());
  EXPECT_EQ(overlay->localView(), nullptr);
  EXPECT_EQ(button("Camera")->background(), QColor(Qt::white));
  EXPECT_EQ(button("Camera")->iconColor(), QColor(Qt::black));
  shot("call-camera-off");

  // The end arrives as an event from the other side. The text follows the reason given, even
  // though this call was already active.
  calls().onEnded({{"call_id", *calls().callId()}, {"reason", "declined"}});
  settle();
  EXPECT_TRUE(labels().isEmpty());
  EXPECT_EQ(overlay->localView(), nullptr);
  EXPECT_EQ(overlay->statusText(), "Call declined");
  shot("call-ended-declined");
}

// Remote video that brings no frame for a second (the peer's camera off, a
// stalled link) gives way to the peer's avatar; the next frame brings the
// picture back.
TEST_F(CallOverlayTest, StalledRemoteVideoShowsTheAvatarUntilFramesComeAgain) {
  connect(true);
  const QImage frame = pattern(QColor(0x2F6FD6), QColor(0x1E9E6A), "remote");
  // connect() pushed its frame before settling, so some of the stall time has already run. A fresh
  // frame restarts the count at a known moment.
  remoteCam->push(frame);
  processEvents();
  // One millisecond short of the limit the picture must still fill the overlay; the single
  // millisecond further down tips it over.
  clk.advance(CallController::kRemoteStall - 1ms);
  processEvents();
  EXPECT_FALSE(calls().remoteStalled());
  ASSERT_NE(overlay->remoteView(), nullptr);
  EXPECT_EQ(overlay->remoteView()->geometry(), overlay->rect());
  EXPECT_EQ(overlay->avatarOpacity(), 0);

  clk.advance(1ms);
  // Besides delivering the change, settling gives the avatar's fade the time to reach full
  // opacity.
  settle();
  EXPECT_TRUE(calls().remoteStalled());
  ASSERT_NE(overlay->remoteView(), nullptr);
  // The view is kept at one point instead of being removed, the same size it has in an audio call.
  EXPECT_EQ(overlay->remoteView()->size(), QSize(1, 1));
  EXPECT_EQ(overlay->avatarOpacity(), 1);
  ASSERT_NE(overlay->pulse(), nullptr);
  EXPECT_TRUE(overlay->pulse()->isVisibleTo(overlay));
  EXPECT_EQ(labels(), (QStringList{"Camera", "Mute", "Flip", "End"}));

  remoteCam->push(frame);
  settle();
  EXPECT_FALSE(calls().remoteStalled());
  EXPECT_EQ(overlay->remoteView()->geometry(), overlay->rect());
  EXPECT_EQ(overlay->avatarOpacity(), 0);
}

// Runs each end reason through a fresh call. A reason the overlay does not know, here "server
// gone", falls back to "Call ended".
TEST_F(CallOverlayTest, EndTexts) {
  const QList<std::pair<QString, QString>> cases = {
      {"busy", "Busy"},          {"declined", "Call declined"}, {"missed", "No answer"},
      {"failed", "Call failed"}, {"hangup", "Call ended"},      {"server gone", "Call ended"},
  };
  for (const auto& [reason, text] : cases) {
    run(calls().start(bobUser(), false));
    calls().onEnded({{"call_id", *calls().callId()}, {"reason", reason}});
    settle();
    EXPECT_EQ(overlay->statusText(), text);
    EXPECT_EQ(overlay->statusLine()->text(), text);
    clk.advance(CallController::kEndedHold);
    // onEnded() reached the controller alone, so the call that start() opened on the server is
    // cleared by hand before the next round.
    data->live.clear();
  }
}

TEST_F(CallOverlayTest, ThePeersNameIsPlainText) {
  // The name is changed before ring(), which copies the user into the event.
  server.store().user(bob)->name = "<b>Bob</b> <img src=x>";
  ring(14, false);
  bool found = false;
  for (QLabel* l : overlay->findChildren<QLabel*>())
    if (l->text() == "<b>Bob</b> <img src=x>") {
      found = true;
      // QLabel's default format guesses from the text and would render these tags as markup, so
      // plain text has to be set explicitly.
      EXPECT_EQ(l->textFormat(), Qt::PlainText);
    }
  EXPECT_TRUE(found);
}

// Growth is 90 times a ring's phase and opacity is 0.35 times what remains of it. At 0.25 the
// first ring has grown 22.5 with opacity 0.35 * 0.75 = 0.2625. The second runs half a turn ahead,
// at 0.75, which gives 67.5 and 0.0875. At 0.75 the second reaches 1.25 and wraps to 0.25, so it
// is back at 22.5.
TEST_F(CallOverlayTest, PulseRings) {
  const auto rings = pulseRings(0.25);
  EXPECT_DOUBLE_EQ(rings[0].grow, 22.5);
  EXPECT_DOUBLE_EQ(rings[1].grow, 67.5);
  EXPECT_DOUBLE_EQ(rings[0].opacity, 0.2625);
  EXPECT_NEAR(rings[1].opacity, 0.0875, 1e-12);
  const auto wrapped = pulseRings(0.75);
  EXPECT_DOUBLE_EQ(wrapped[1].grow, 22.5);
  EXPECT_DOUBLE_EQ(pulseRings(0)[0].opacity, 0.35);
}

TEST_F(CallOverlayTest, TheKeyboardStaysAwayWhileACallCovers) {
  // The field must hold the focus first, or losing it to the call would prove nothing.
  edit->setFocus();
  ASSERT_TRUE(edit->hasFocus());
  ring(15, false);
  EXPECT_FALSE(edit->hasFocus());
  EXPECT_TRUE(away->away());
  // Focus is tried again by code, by Tab and by a click, since each could bring the field back
  // under the call screen.
  edit->setFocus();
  EXPECT_FALSE(edit->hasFocus());
  QTest::keyClick(window(), Qt::Key_Tab);
  EXPECT_FALSE(edit->hasFocus());
  // A click where the field lies lands on the call screen.
  appWindow->click(appWindow->pointOf(edit));
  EXPECT_FALSE(edit->hasFocus());
  // The keys go to the window, which would pass them to the field if it still had the focus.
  QTest::keyClicks(window(), "typed");
  EXPECT_TRUE(edit->text().isEmpty());

  run(calls().decline());
  clk.advance(CallController::kEndedHold);
  EXPECT_EQ(calls().phase(), CallPhase::idle);
  EXPECT_FALSE(away->away());
  EXPECT_FALSE(edit->hasFocus()) << "focus is not handed back";
  edit->setFocus();
  EXPECT_TRUE(edit->hasFocus());
}

}  // namespace

namespace {

// Narrower than the app's window can be: an overlay of its own in a bare window.
class CallOverlayBare : public CallOverlayTest {
 protected:
  // SetUp runs after construction, so its call to inApp() reaches this override and builds the
  // bare window.
  bool inApp() const override { return false; }
};

TEST_F(CallOverlayBare, ControlsWrapInANarrowWindow) {
  root->resize(300, 640);
  connect(true);
  // The test sets the overlay's geometry itself after each resize of the bare window.
  overlay->setGeometry(root->rect());
  settle();
  // Collects the distinct top edges of the buttons, so its size is the number of rows: the four
  // video controls need two at a width of 300 and fit in one at 400.
  QSet<int> rows;
  for (CallRoundButton* b : overlay->buttons()) {
    const QRect r(b->mapTo(overlay, QPoint(0, 0)), b->size());
    EXPECT_TRUE(overlay->rect().contains(r)) << b->label().toStdString();
    rows.insert(r.top());
  }
  EXPECT_EQ(rows.size(), 2);
  shot("call-narrow");
  root->resize(400, 760);
  overlay->setGeometry(root->rect());
  settle();
  rows.clear();
  for (CallRoundButton* b : overlay->buttons())
    rows.insert(b->mapTo(overlay, QPoint(0, 0)).y());
  EXPECT_EQ(rows.size(), 1);
}

}  // namespace
