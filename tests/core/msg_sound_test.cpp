/*
 * Drives MsgSound through a fake host, whose flags and preferences the tests flip, and a fake
 * output that records the names loaded, rewound and played. Time comes from a manual clock, so the
 * gaps between sounds are checked to the millisecond without waiting. A typical test sets the host
 * state, reports an event such as received() or radioOn(), and compares the recorded names. The
 * last three tests put the fake output aside: they read the bundled WAV files, clean a real cache
 * folder and play through Qt.
 */
#include "core/msg_sound.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/clock.h"
#include "base/haptics.h"
#include "base/platform.h"
#include "base/prefs.h"
#include "common/test_support.h"

namespace lk {
namespace {

using namespace std::chrono_literals;

// The defaults describe a host where nothing holds a sound back, so a test changes only the
// condition it is about.
struct FakeHost : SoundHost {
  Prefs store;
  bool active = true;
  bool idle = true;
  bool voice = false;
  bool recorder = false;
  std::optional<User> user;
  QList<Message> loaded;

  FakeHost() {
    store.load("en");
    User u;
    // The Mentions test depends on these two values: a message from sender 7 is my own, and
    // "@anna" names me.
    u.id = 7;
    u.login = "anna";
    user = u;
  }
  const Prefs& prefs() const override { return store; }
  bool appActive() const override { return active; }
  bool callIdle() const override { return idle; }
  bool voiceBusy() const override { return voice; }
  bool recorderOpen() const override { return recorder; }
  std::optional<User> me() const override { return user; }
  // Both the chat and the message id must match. The empty result stands for a reply to a message
  // that is not loaded.
  std::optional<Message> loadedMessage(qint64 chatId, qint64 id) const override {
    for (const Message& m : loaded) {
      if (m.chatId == chatId && m.id == id) return m;
    }
    return std::nullopt;
  }
  // Runs the change to its end, so the next sound call already reads the new value.
  void set(const QString& key, const QVariant& value) { test::run(store.setPref(key, value)); }
};

// Loads, rewinds and plays are kept in separate lists, so a test can tell a reused player from one
// loaded again.
struct FakeOutput : SoundOutput {
  struct Player : SoundPlayer {
    // Not owned: the output has to outlive its players. The tests declare it before the MsgSound
    // that holds them, so it is destroyed later.
    FakeOutput* out;
    QString name;
    void rewind() override { out->rewinds.append(name); }
    void play() override { out->played.append(name); }
  };
  QStringList loads;
  QStringList played;
  QStringList rewinds;
  QStringList failing;
  std::unique_ptr<SoundPlayer> load(const QString& name, double volume) override {
    EXPECT_DOUBLE_EQ(volume, 0.7);
    // Thrown before the name is recorded, so a failed load never shows up in `loads`.
    if (failing.contains(name)) throw std::runtime_error("broken sound");
    loads.append(name);
    auto p = std::make_unique<Player>();
    p->out = this;
    p->name = name;
    return p;
  }
};

class RecordingGeneric : public GenericHaptics {
 public:
  void perform(Call call) override { calls.append(call); }
  QList<Call> calls;
};

class MsgSoundTest : public testing::Test {
 protected:
  // Clock and haptics are installed globally, so each test puts its own in place. The "crisp"
  // scheme decides which haptic calls the tests expect.
  void SetUp() override {
    clock::install(&clk);
    Haptics::resetShellSupport();
    Haptics::setScheme("crisp");
    Haptics::setGeneric(&haptics);
  }
  // Takes the pointers to `haptics` and `clk` out before these members are destroyed with the
  // fixture; otherwise they would dangle into the next test.
  void TearDown() override {
    Haptics::setGeneric(nullptr);
    Haptics::resetShellSupport();
    clock::install(nullptr);
  }
  ManualClock clk;
  FakeHost host;
  FakeOutput out;
  RecordingGeneric haptics;
};

TEST_F(MsgSoundTest, NamesFollowTheStyle) {
  MsgSound s(host, &out);
  // Set after MsgSound was built: the style is read again for each sound, not once at the start.
  host.set("notify.style", QStringLiteral("crystal"));
  s.received(false, false);
  // 400 ms is past the 350 ms gap between message sounds; without the step the next sound would be
  // dropped.
  clk.advance(400);
  s.received(true, false);
  clk.advance(400);
  s.received(true, true);
  clk.advance(400);
  s.received(false, true);
  // Under crystal a first argument of true selects msg_group, and a second argument of true
  // selects msg_mention whatever the first one says.
  EXPECT_EQ(out.played, QStringList({"msg_recv_crystal", "msg_group", "msg_mention", "msg_mention"}));

  out.played.clear();
  host.set("notify.style", QStringLiteral("soft"));
  clk.advance(400);
  s.received(true, false);
  clk.advance(400);
  s.failed();
  // Soft has no separate group sound, so the group message plays msg_recv_soft, but it has an
  // error sound of its own.
  EXPECT_EQ(out.played, QStringList({"msg_recv_soft", "msg_error_soft"}));

  out.played.clear();
  host.set("notify.style", QStringLiteral("classic"));
  clk.advance(400);
  s.failed();
  clk.advance(400);
  s.sent();
  // The reverse of soft for errors: classic falls back to the plain msg_error, while its send
  // sound carries the style name.
  EXPECT_EQ(out.played, QStringList({"msg_error", "msg_send_classic"}));
}

TEST_F(MsgSoundTest, UnknownStyleCountsAsSoft) {
  MsgSound s(host, &out);
  EXPECT_EQ(s.style(), "soft");  // the default
  host.set("notify.style", QStringLiteral("loud"));
  EXPECT_EQ(s.style(), "soft");
  // The sound name is built from the corrected style, so nothing tries to load msg_recv_loud.
  s.received(true, false);
  EXPECT_EQ(out.played, QStringList({"msg_recv_soft"}));
  host.set("notify.style", 3);  // a wrong type reads as the default
  EXPECT_EQ(s.style(), "soft");
}

TEST_F(MsgSoundTest, SoundsCloserThan350msPlayOnce) {
  MsgSound s(host, &out);
  s.received(false, false);  // the first one is never held back
  clk.advance(200);
  s.received(false, false);
  EXPECT_EQ(out.played.size(), 1);
  clk.advance(149);  // 349 ms after the first
  s.received(false, false);
  EXPECT_EQ(out.played.size(), 1);
  clk.advance(1);  // 350 ms
  // The gap counts from the last sound that played, at 0 ms. The dropped attempts at 200 and 349
  // ms did not restart it, or only 1 ms would have passed here. Exactly 350 ms is enough.
  s.received(false, false);
  EXPECT_EQ(out.played.size(), 2);
  // Loaded once, then rewound.
  EXPECT_EQ(out.loads, QStringList({"msg_recv_soft"}));
  // One rewind for two plays: a freshly loaded player starts without one, and only its reuse needs
  // it.
  EXPECT_EQ(out.rewinds, QStringList({"msg_recv_soft"}));
}

TEST_F(MsgSoundTest, RulesOfSilence) {
  // Each entry breaks a single condition, so a rule that stops working cannot hide behind another
  // one.
  const std::function<void(FakeHost&)> quiet[] = {
      [](FakeHost& h) { h.set("notify.sound", false); },
      [](FakeHost& h) { h.active = false; },
      [](FakeHost& h) { h.idle = false; },
      [](FakeHost& h) { h.voice = true; },
      [](FakeHost& h) { h.recorder = true; },
  };
  int rule = 0;
  for (const auto& makeQuiet : quiet) {
    SCOPED_TRACE(rule++);
    // A new host for each rule, so that the condition of the previous round is not carried over.
    FakeHost h;
    FakeOutput o;
    makeQuiet(h);
    MsgSound s(h, &o);
    s.received(false, false);
    s.sent();
    s.failed();
    s.radioOn();
    s.peer();
    // A preview skips the gap between sounds, but not these rules.
    auto preview = s.preview("crystal");
    // The preview waits 750 ms on the manual clock before its second sound. Nothing else moves
    // that clock, so it must be advanced before the task is run to its end.
    clk.advance(750);
    test::run(std::move(preview));
    EXPECT_TRUE(o.played.isEmpty()) << o.played.join(",").toStdString();
  }
}

TEST_F(MsgSoundTest, SentWithoutSendSoundPlaysOnlyTheHaptic) {
  MsgSound s(host, &out);
  host.set("notify.sendSound", false);
  s.sent();
  EXPECT_TRUE(out.played.isEmpty());
  ASSERT_EQ(haptics.calls.size(), 1);
  EXPECT_EQ(haptics.calls[0], GenericHaptics::Call::mediumImpact);  // Feel.sent under crisp
  clk.advance(400);
  // notify.sendSound concerns sent() alone: a failure still plays its sound and brings its own
  // haptic.
  s.failed();
  EXPECT_EQ(out.played, QStringList({"msg_error_soft"}));
  EXPECT_EQ(haptics.calls.back(), GenericHaptics::Call::errorNotification);
}

TEST_F(MsgSoundTest, PreviewIsForcedPastTheGap) {
  MsgSound s(host, &out);
  s.received(false, false);
  // Plays at once, at the same clock time as the sound before it, where an ordinary message sound
  // would be dropped.
  auto preview = s.preview("minimal");
  EXPECT_EQ(out.played, QStringList({"msg_recv_soft", "msg_recv_minimal"}));
  // The send sound is due 750 ms after the first one: still two sounds at 749 ms, three at 750.
  clk.advance(749);
  EXPECT_EQ(out.played.size(), 2);
  clk.advance(1);
  test::run(std::move(preview));
  EXPECT_EQ(out.played, QStringList({"msg_recv_soft", "msg_recv_minimal", "msg_send_minimal"}));

  host.set("notify.sound", false);
  out.played.clear();
  auto silent = s.preview("classic");
  clk.advance(750);
  test::run(std::move(silent));
  EXPECT_TRUE(out.played.isEmpty());
}

TEST_F(MsgSoundTest, RadioSoundsKeepTheirOwnGaps) {
  MsgSound s(host, &out);
  s.radioOn();
  clk.advance(3000);
  s.radioOn();
  EXPECT_EQ(out.played.count("mesh_on"), 1);
  clk.advance(1000);  // 4 s after the first
  // The attempt at 3 s fell into the 4 s gap and did not restart it; counted from there, only 1 s
  // would have passed.
  s.radioOn();
  EXPECT_EQ(out.played.count("mesh_on"), 2);
  // Radio sounds bypass the 350 ms gap of message sounds.
  s.radioOff();
  // Follows radioOff() and radioOn() at the same clock time: these sounds do not hold each other
  // back.
  s.relayed();
  EXPECT_EQ(out.played.count("mesh_off"), 1);
  EXPECT_EQ(out.played.count("mesh_relay"), 1);

  // The gap of this sound is 10 s: the repeat after 9 s is dropped, the one after 10 s plays.
  s.peer();
  clk.advance(9000);
  s.peer();
  EXPECT_EQ(out.played.count("mesh_peer"), 1);
  clk.advance(1000);
  s.peer();
  EXPECT_EQ(out.played.count("mesh_peer"), 2);

  host.set("notify.radioSound", false);
  // 20 s is past both radio gaps, so the silence that follows can only come from the preference.
  clk.advance(20000);
  s.radioOn();
  EXPECT_EQ(out.played.count("mesh_on"), 2);
}

TEST_F(MsgSoundTest, AHeldBackRadioSoundStillStartsItsGap) {
  MsgSound s(host, &out);
  host.active = false;
  // Silent because the app is not active, yet the 4 s gap starts here. That is why the call at 2 s
  // stays silent with the app active again, and the one at 4 s plays.
  s.radioOn();
  EXPECT_TRUE(out.played.isEmpty());
  host.active = true;
  clk.advance(2000);
  s.radioOn();
  EXPECT_TRUE(out.played.isEmpty());
  clk.advance(2000);
  s.radioOn();
  EXPECT_EQ(out.played, QStringList({"mesh_on"}));
}

TEST_F(MsgSoundTest, ASoundThatCannotLoadIsSkipped) {
  out.failing = {"msg_recv_soft"};
  MsgSound s(host, &out);
  // The exception from load() must stay inside MsgSound, since callers only report an event.
  EXPECT_NO_THROW(s.received(false, false));
  EXPECT_TRUE(out.played.isEmpty());
  clk.advance(400);
  // One broken sound does not switch off the others.
  s.received(true, true);
  EXPECT_EQ(out.played, QStringList({"msg_mention"}));
}

TEST_F(MsgSoundTest, Mentions) {
  MsgSound s(host, &out);
  const auto msg = [](qint64 from, const QString& text, std::optional<qint64> replyTo = std::nullopt) {
    Message m;
    m.id = 100;
    m.chatId = 5;
    m.senderId = from;
    m.text = text;
    m.replyTo = replyTo;
    return m;
  };
  struct Row {
    QString text;
    bool mentions;
  };
  // Case is ignored and the login must be whole: a letter, an underscore or a dot with a letter
  // after it makes another login, while a comma, a bracket or the end of the text closes it.
  // "@annb and @anna" shows that the search goes on after a near miss.
  const Row rows[] = {
      {"hi @ANNA", true},       {"@anna", true},           {"@Anna, look", true}, {"(@anna)", true},
      {"ping @annabel", false}, {"@anna_b here", false},   {"@anna.k", false},    {"mail anna@x", false},
      {"@ann", false},          {"@annb and @anna", true}, {"nothing", false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(s.mentions(msg(9, r.text)), r.mentions) << r.text.toStdString();
  EXPECT_FALSE(s.mentions(msg(7, "@anna")));  // from me

  Message mine;
  mine.id = 50;
  mine.chatId = 5;
  mine.senderId = 7;
  Message theirs = mine;
  theirs.id = 51;
  theirs.senderId = 9;
  // A reply counts as a mention when the loaded original is mine: 50 is from sender 7, 51 from
  // sender 9.
  host.loaded = {mine, theirs};
  EXPECT_TRUE(s.mentions(msg(9, "sure", 50)));
  EXPECT_FALSE(s.mentions(msg(9, "sure", 51)));
  EXPECT_FALSE(s.mentions(msg(9, "sure", 404)));  // not loaded

  // "@" followed by my login only counts when I have one.
  host.user->login.clear();
  EXPECT_FALSE(s.mentions(msg(9, "@ hello")));
  // Replies are matched by my user id, so they still count without a login. Without a user, below,
  // there is no id to compare with either.
  EXPECT_TRUE(s.mentions(msg(9, "sure", 50)));
  host.user.reset();
  EXPECT_FALSE(s.mentions(msg(9, "sure", 50)));
}

TEST(MsgSoundAssets, AllSixteenShip) {
  ASSERT_EQ(msg_sound::names().size(), 16);
  for (const QString& name : msg_sound::names()) {
    QFile f(msg_sound::assetPath(name));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
    // A WAV file starts with "RIFF", four bytes of length and then "WAVE", which is why the second
    // check begins at offset 8.
    const QByteArray head = f.read(12);
    EXPECT_TRUE(head.startsWith("RIFF") && head.mid(8, 4) == "WAVE") << name.toStdString();
    EXPECT_LT(f.size(), 64 * 1024);
  }
}

TEST(MsgSoundCache, StaleCopiesAreDropped) {
  const QString dir = msg_sound::cacheDir();
  ASSERT_TRUE(QDir().mkpath(dir + "/sub"));
  const auto write = [&](const QString& file, const QByteArray& bytes) {
    // The file is closed, and so flushed, when the lambda ends. A failing ASSERT leaves only the
    // lambda, not the test.
    QFile f(dir + "/" + file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  };
  QFile asset(msg_sound::assetPath("msg_group"));
  ASSERT_TRUE(asset.open(QIODevice::ReadOnly));
  const QByteArray good = asset.readAll();
  QByteArray changed = good;
  // Alters one byte in the middle and keeps the length, so only a comparison of the contents can
  // tell this copy from the asset.
  changed[changed.size() / 2] = char(changed[changed.size() / 2] ^ 0x55);
  write("msg_group.wav", good);
  write("msg_recv_soft.wav", changed);
  write("msg_error.wav", good.left(100));
  write("stranger.wav", "RIFF");
  // A link under a known sound name, pointing at a good copy. The link has to go while its target
  // stays.
  QFile::link(dir + "/msg_group.wav", dir + "/mesh_on.wav");

  msg_sound::dropStaleCopies(dir);
  EXPECT_TRUE(QFileInfo::exists(dir + "/msg_group.wav"));
  EXPECT_FALSE(QFileInfo::exists(dir + "/msg_recv_soft.wav"));
  EXPECT_FALSE(QFileInfo::exists(dir + "/msg_error.wav"));
  EXPECT_FALSE(QFileInfo::exists(dir + "/stranger.wav"));
  // exists() would follow the link to its target; isSymLink() looks at the entry itself.
  EXPECT_FALSE(QFileInfo(dir + "/mesh_on.wav").isSymLink());
  EXPECT_TRUE(QFileInfo(dir + "/sub").isDir());
  // A missing folder is no error.
  EXPECT_NO_THROW(msg_sound::dropStaleCopies(dir + "/absent"));
}

TEST(MsgSoundQt, PlaysSilentlyWithoutAnAudioDevice) {
  QtSoundOutput output;
  // Qt Multimedia picks its backend from this variable, so it has to be set by the time the output
  // exists.
  EXPECT_EQ(qgetenv("QT_MEDIA_BACKEND"), "gstreamer");
  auto player = output.load("msg_recv_soft", MsgSound::kVolume);
  ASSERT_NE(player, nullptr);
  player->play();
  test::processEvents(100ms);
  player->rewind();
  player->play();
  test::processEvents(50ms);
  const QFileInfo copy(msg_sound::cacheDir() + "/msg_recv_soft.wav");
  ASSERT_TRUE(copy.exists());
  // The cached copy must not be readable by the group or by others.
  EXPECT_EQ(copy.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
  // An unknown name throws instead of returning null, the same kind of failure that MsgSound skips
  // in the test with the broken sound.
  EXPECT_THROW(output.load("no_such_sound", 0.7), std::exception);

  // Through MsgSound with its own Qt output.
  FakeHost host;
  MsgSound s(host);
  s.received(false, false);
  test::processEvents(50ms);
}

}  // namespace
}  // namespace lk
