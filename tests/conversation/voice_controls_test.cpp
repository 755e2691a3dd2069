// The microphone button and the voice recorder bar in the composer, against
// the real AppState and the test server, with a fake microphone.

#include <gtest/gtest.h>
#include "common/shots.h"

#include <cmath>

#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include "base/i18n.h"
#include "common/fake_recorder.h"
#include "conversation/chat.h"
#include "conversation/chat_support.h"
#include "conversation/composer.h"
#include "conversation/mic_button.h"
#include "conversation/sending.h"
#include "media/voice_recorder.h"
#include "server/send_routes.h"

namespace lk::test {
namespace {

// Opens a chat whose composer records through a FakeRecorder into a temporary folder. A test
// drives the input levels, the clock and a failing start by hand, then reads from the server's log
// what was posted.
class VoiceControls : public ChatViewFixture {
 protected:
  void SetUp() override {
    ChatViewFixture::SetUp();
    sendData = installSendRoutes(server);
    // The probe is reached through a free function and not held by the fixture, so it is reset
    // before and after a test; otherwise what one test set there would reach the next.
    sending::probe() = {};
  }
  void TearDown() override {
    sending::probe() = {};
    ChatViewFixture::TearDown();
  }
  void openWithMic(int chat) {
    open(chat);
    // Both lambdas read the fixture when they are called, not now. A test may therefore assign a
    // new recorder after opening the chat, and the next recording takes that one.
    view->state().recCtl.makeRecorder = [this] { return recorder; };
    view->state().recCtl.folder = [this] { return folder.path(); };
  }
  QWidget* mic() const { return view->composer()->micButton(); }
  // Looked up anew on each call, because a bar comes and goes with its recording; null while there
  // is none.
  VoiceRecorderBar* bar() const { return view->composer()->findChild<VoiceRecorderBar*>(); }
  void click(QWidget* w, Qt::MouseButton button = Qt::LeftButton) {
    // Stops a null widget before rect() is read. The assertion leaves this helper only, and the
    // calling test goes on.
    ASSERT_TRUE(w);
    QTest::mouseClick(w, button, {}, w->rect().center());
    processEvents();
  }
  void hold(QWidget* w) {
    QTest::mousePress(w, Qt::LeftButton, {}, w->rect().center());
    // The clock moves by exactly the long-press limit while the button is down, so no real waiting
    // is needed. click() moves no time between press and release and so counts as a tap.
    clk.advance(MicButton::kLongPressMs);
    QTest::mouseRelease(w, Qt::LeftButton, {}, w->rect().center());
    processEvents();
  }
  QList<QJsonObject> posts(int chat) const {
    QList<QJsonObject> out;
    for (const Request& r : asked("POST", QStringLiteral("/chats/%1/messages").arg(chat)))
      out.append(r.json.toObject());
    return out;
  }

  int privateChat() {
    const int chat = addChat("private", {alice, bob});
    // One message from the other side, a minute old, gives the tests something to edit or reply
    // to.
    say(chat, bob, "hello", clk.now() - 60'000);
    return chat;
  }

  std::shared_ptr<SendData> sendData;
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
  QTemporaryDir folder;
};

}  // namespace

TEST_F(VoiceControls, ModeChangesShowTheirHintForThreeSeconds) {
  openWithMic(privateChat());
  ChatViewState& s = view->state();
  click(mic(), Qt::RightButton);  // the mode only, no recording
  EXPECT_TRUE(s.roundMode);
  EXPECT_FALSE(s.recording);
  EXPECT_EQ(s.micHint, QString::fromUtf8("Video — hold. Sound — tap."));
  EXPECT_TRUE(static_cast<MicButton*>(mic())->roundMode());
  clk.advance(2000);
  // The second change comes 2 s into the first hint. Had the first hint's 3 s kept running, the
  // new text would be gone well before the 2999 ms checked below.
  hold(mic());
  EXPECT_FALSE(s.roundMode);
  EXPECT_EQ(s.micHint, QString::fromUtf8("Sound — hold. Video — tap."));
  clk.advance(2999);
  processEvents();
  EXPECT_TRUE(s.micHint.has_value());
  clk.advance(1);
  processEvents();
  EXPECT_FALSE(s.micHint.has_value());
}

TEST_F(VoiceControls, DuringAnEditAHoldSwitchesButATapRecordsNothing) {
  const int chat = privateChat();
  openWithMic(chat);
  ChatViewState& s = view->state();
  s.editing = app->messages.value(chat).last();
  // An empty field is what puts the microphone on show during an edit; the assertion below guards
  // that before the button is pressed.
  view->composer()->field()->clear();
  processEvents();
  ASSERT_TRUE(mic()->isVisible());
  click(mic());
  EXPECT_FALSE(s.recording);
  hold(mic());
  EXPECT_TRUE(s.roundMode);
  EXPECT_FALSE(s.recording);
}

TEST_F(VoiceControls, ARecordingGoesWithTheReplyAndCancelKeepsIt) {
  const int chat = privateChat();
  openWithMic(chat);
  ChatViewState& s = view->state();
  // A copy, since its id is compared after the send, when the chat's message list may have
  // changed.
  const lk::Message reply = app->messages.value(chat).last();
  s.replyTo = reply;
  // The reply was written straight into the state, so the view has to be told to show it.
  view->rebuild();

  // Cancel: the input row returns and the reply stays.
  click(mic());
  ASSERT_TRUE(s.recording);
  ASSERT_TRUE(bar());
  EXPECT_EQ(VoiceRecorderBar::openBars, 1);
  click(bar()->findChild<QWidget*>("voiceCancel"));
  EXPECT_FALSE(s.recording);
  EXPECT_TRUE(s.replyTo.has_value());
  // The count falls when the bar object is destroyed. Pending deleteLater calls are delivered by
  // hand, because processing events outside a running event loop can leave them queued.
  ASSERT_TRUE(waitUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return VoiceRecorderBar::openBars == 0;
  }));

  // Done: one POST of kind voice with the reply.
  recorder = std::make_shared<FakeRecorder>();
  click(mic());
  ASSERT_TRUE(bar());
  for (int i = 0; i < 10; ++i)
    Q_EMIT recorder->level(-12);
  // The length of the recording comes from the app's clock: these 800 ms are the duration expected
  // in the body.
  clk.advance(800);
  click(bar()->findChild<QWidget*>("voiceSend"));
  EXPECT_FALSE(s.recording);
  EXPECT_FALSE(s.replyTo.has_value());
  ASSERT_TRUE(waitUntil([&] { return !posts(chat).isEmpty(); }));
  const QJsonObject body = posts(chat).last();
  EXPECT_EQ(body.value("kind").toString(), "voice");
  EXPECT_EQ(body.value("duration").toInteger(), 800);
  EXPECT_EQ(body.value("waveform").toString().size(), 88);
  EXPECT_EQ(body.value("reply_to").toInteger(), reply.id);
  ASSERT_TRUE(waitUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return VoiceRecorderBar::openBars == 0;
  }));
}

// A machine without an input: the bar in the composer shows a sentence in
// the user's language, never the recorder's own code.
TEST_F(VoiceControls, NoMicrophoneReadsAsASentenceInTheUsersLanguage) {
  const int chat = privateChat();
  struct Case {
    const char* language;
    QString notice;
  } cases[] = {{"en", "The microphone did not start"}, {"ru", "Микрофон не включился"}};
  for (const Case& c : cases) {
    // The language is loaded before the chat is opened and the recorder fails, so the notice is
    // made in it.
    run(i18n::loadLanguage(c.language));
    recorder = std::make_shared<FakeRecorder>();
    recorder->startError = QString::fromLatin1(kNoMicrophone);
    openWithMic(chat);
    click(mic());
    ASSERT_TRUE(bar()) << c.language;
    ASSERT_TRUE(waitUntil([&] { return bar() && bar()->error().has_value(); })) << c.language;
    EXPECT_EQ(*bar()->error(), c.notice) << c.language;
  }
  // The language is not part of the fixture, so English is put back for the tests that follow.
  run(i18n::loadLanguage("en"));
}

// The microphone in both modes with its hint, and the bar in the composer.
TEST_F(VoiceControls, Screens) {
  const QString shots = QStringLiteral(LK_CONVERSATION_SHOTS);
  QDir().mkpath(shots);
  const int chat = privateChat();
  run(app->refreshChats());
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    const QString theme = b == Brightness::dark ? "dark" : "light";
    auto shoot = [&](const QString& name) {
      // Events run first so that pending changes take hold, then 300 ms pass on the clock, then
      // events run again to draw the result. A name such as "mic" becomes voice-mic-light.png.
      processEvents();
      clk.advance(300);
      processEvents(20ms);
      saveShot(root.get(), shots + "/voice-" + name + "-" + theme + ".png");
    };
    recorder = std::make_shared<FakeRecorder>();
    open(chat, b, {720, 420}, false);
    view->state().recCtl.makeRecorder = [this] { return recorder; };
    view->state().recCtl.folder = [this] { return folder.path(); };
    shoot("mic");
    click(mic(), Qt::RightButton);
    shoot("round-hint");
    // A second right click returns to sound mode, so the tap after it starts a voice recording.
    click(mic(), Qt::RightButton);
    click(mic());
    ASSERT_TRUE(bar());
    // The levels swing around -30 by 20 either way, from -50 to -10, to give the bar a visible
    // wave.
    for (int i = 0; i < 60; ++i)
      Q_EMIT recorder->level(-30 + 20 * std::sin(i / 2.0));
    clk.advance(2400);
    shoot("recording");
    // Ends the recording before the next theme opens the chat again with a new recorder.
    click(bar()->findChild<QWidget*>("voiceCancel"));
  }
}

}  // namespace lk::test
