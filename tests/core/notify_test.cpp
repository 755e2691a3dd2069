// The notifier against a fake notification service: what it shows for
// messages and calls, the badge, permission, sounds and taps.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/haptics.h"
#include "base/prefs.h"
#include "base/secrets.h"
#include "calls/calls.h"
#include "common/fake_keychain.h"
#include "common/test_support.h"
#include "core/msg_sound.h"
#include "core/notify.h"
#include "core/state.h"
#include "core/state_peer.h"

using namespace lk;
using namespace std::chrono_literals;

namespace {

// Records what the notifier asks of the desktop. None of its coroutines suspends, so a call is
// recorded by the time it returns, and the tests can look at `shown` directly after a call changes
// phase.
class FakeService : public NotificationService {
 public:
  // Has to be set before start(), because the notifier initializes the service there.
  bool initializes = true;
  bool failShow = false;
  // An empty value stands for a service that cannot say whether notifications are allowed.
  std::optional<NotifyPermission> answer = NotifyPermission{true, true};
  int requests = 0;
  QList<LocalNotification> shown;
  QList<qint64> cancelled;

  QCoro::Task<bool> initialize() override { co_return initializes; }
  QCoro::Task<> show(LocalNotification n) override {
    // Thrown before the notification is recorded, so `shown` holds only those that succeeded.
    if (failShow) throw NotifyError(QStringLiteral("Notify failed: org.freedesktop.DBus.Error.NoReply"));
    shown.append(std::move(n));
    co_return;
  }
  QCoro::Task<> cancel(qint64 id) override {
    cancelled.append(id);
    co_return;
  }
  QCoro::Task<> requestPermission() override {
    ++requests;
    co_return;
  }
  QCoro::Task<std::optional<NotifyPermission>> permissions() override { co_return answer; }
};

class RecordingGeneric : public GenericHaptics {
 public:
  void perform(Call call) override { calls.append(call); }
  QList<Call> calls;
};

struct RecordingOutput : SoundOutput {
  struct Player : SoundPlayer {
    // Not owned: the output must outlive the players, which the fixture ensures by destroying the
    // app state first.
    RecordingOutput* out;
    QString name;
    void rewind() override {}
    void play() override { out->played.append(name); }
  };
  QStringList played;
  std::unique_ptr<SoundPlayer> load(const QString& name, double) override {
    auto p = std::make_unique<Player>();
    p->out = this;
    p->name = name;
    return p;
  }
};

User user(qint64 id, const QString& name) {
  User u;
  u.id = id;
  // The login is the name in lower case, so user(1, "Me") can be mentioned as "@me".
  u.login = name.toLower();
  u.displayName = name;
  return u;
}

Chat chat(qint64 id, const QString& type, const QString& title = {}) {
  Chat c;
  c.id = id;
  c.type = type;
  c.title = title;
  return c;
}

// The default text also goes to kinds that are not text, so a preview such as "Voice message"
// shows that the text was left out.
Message message(qint64 chatId, qint64 sender, const QString& kind = QStringLiteral("text"),
                const QString& text = QStringLiteral("hello")) {
  // Counts on across all tests of the run, starting at 101, so no two messages made here share an
  // id.
  static qint64 next = 100;
  Message m;
  m.id = ++next;
  m.chatId = chatId;
  m.senderId = sender;
  m.kind = kind;
  m.text = text;
  return m;
}

class NotifierTest : public testing::Test {
 protected:
  void SetUp() override {
    // Clock, service and haptics are in place before the AppState is built, and TearDown()
    // destroys the AppState before it takes them out again.
    clock::install(&_clock);
    notify_service::install(&service);
    Haptics::setGeneric(&haptics);
    Haptics::resetShellSupport();
    auto prefs = std::make_unique<Prefs>(_dir.filePath("prefs.json"));
    // Has to happen here: the line below hands the preferences over to the AppState.
    prefs->load(QStringLiteral("en"));
    app = std::make_unique<AppState>(std::make_unique<SecretStore>(&keychain, _dir.path()), std::move(prefs));
    test::StatePeer::setSoundOutput(*app, &sounds);  // test hook: the message sounds play into `sounds`
    // The only two senders known by name at the start; a test that needs an unknown one uses
    // another id.
    app->users.insert(7, user(7, "Ann"));
    app->users.insert(8, user(8, "Bob"));
  }

  void TearDown() override {
    // Goes first because the app state still uses the globals and the recorders that the following
    // lines detach.
    app.reset();
    Haptics::setGeneric(nullptr);
    notify_service::install(nullptr);
    clock::install(nullptr);
  }

  // Starts in the background by default, where a message shows a banner whichever chat is open.
  // The activity is set before init(), so the notifier never starts in the wrong state.
  void start(bool background = true) {
    if (background) app->setAppActive(false);
    test::run(app->notifier().init());
  }

  void setPref(const QString& key, const QVariant& value) { test::run(app->setPref(key, value)); }

  // Publishes the message as the event handling does, and lets the notifier react.
  void arrive(const Message& m) {
    // The notifier may go on with the message after the signal returns, so the event loop gets 20
    // ms before the test looks at the result.
    Q_EMIT app->incoming(m);
    test::processEvents(20ms);
  }

  Notifier& notifier() { return app->notifier(); }

  ManualClock _clock;
  QTemporaryDir _dir;
  test::FakeKeychain keychain;
  FakeService service;
  RecordingGeneric haptics;
  RecordingOutput sounds;
  // Declared last, after the service and the recorders it works with, so it would also be
  // destroyed before them without the reset in TearDown().
  std::unique_ptr<AppState> app;
};

}  // namespace

TEST_F(NotifierTest, AGroupMessageIsTitledByTheGroupAndStartsWithTheSender) {
  app->chats = {chat(42, "group", "Team")};
  start();

  arrive(message(42, 7, "photo", ""));
  ASSERT_EQ(service.shown.size(), 1);
  // Refers into the list, so it must not be used after the next message arrives: appending can
  // move the elements.
  const LocalNotification& n = service.shown[0];
  // The chat id serves as the notification id, so each chat has one notification that a newer
  // message replaces. The payload repeats it as text for the tap.
  EXPECT_EQ(n.id, 42);
  EXPECT_EQ(n.title, "Team");
  EXPECT_EQ(n.body, "Ann: 🖼 Photo");
  EXPECT_EQ(n.payload, "42");
  EXPECT_TRUE(n.sound);
  EXPECT_EQ(n.soundFile, notify::soundsDir() + "/lk_incoming.wav");

  // Previews off: the same text for every kind, without the sender.
  setPref("notify.preview", false);
  for (const char* kind : {"photo", "voice", "text", "poll"})
    arrive(message(42, 7, kind));
  ASSERT_EQ(service.shown.size(), 5);
  for (int i = 1; i < 5; ++i)
    EXPECT_EQ(service.shown[i].body, "New message") << i;

  // A sender nobody knows yet has an empty name.
  setPref("notify.preview", true);
  // Sender 99 is not among the users, so only the separator is left in front of the text.
  arrive(message(42, 99, "text", "hi"));
  EXPECT_EQ(service.shown.last().body, ": hi");
}

TEST_F(NotifierTest, APrivateMessageIsTitledBySenderWithThePreviewOfItsKind) {
  app->chats = {chat(5, "private")};
  start();

  Message withFile = message(5, 8, "file");
  withFile.file = FileRef{};
  withFile.file->name = "report.pdf";
  Message contact = message(5, 8, "contact", "");
  // Only the first bar separates the address from the name; the second one belongs to the name,
  // which gives "Bob | Builder".
  contact.meta = "bob@example.org|Bob | Builder";
  Message blankContact = message(5, 8, "contact", "");
  // A name of blanks counts as none, so the preview falls back to the general word.
  blankContact.meta = "bob@example.org|   ";
  // Content that cannot be used falls back to the name of its kind: a file message without a file,
  // a poll with a single option, a checklist that is not JSON. A kind without a preview of its
  // own, such as "gif", shows its text. The title already names the sender, so no body repeats it.
  const struct {
    Message m;
    QString body;
  } cases[] = {
      {message(5, 8, "voice"), "🎤 Voice message"},
      {message(5, 8, "round"), "⏺ Video message"},
      {message(5, 8, "video"), "🎬 Video"},
      {message(5, 8, "photo"), "🖼 Photo"},
      {withFile, "📎 report.pdf"},
      {message(5, 8, "file"), "📎 File"},
      {message(5, 8, "call"), "📞 Missed call"},
      {message(5, 8, "sticker"), "🙂 Sticker"},
      {message(5, 8, "location", ""), "📍 Location"},
      {contact, "👤 Bob | Builder"},
      {blankContact, "👤 Contact"},
      {message(5, 8, "poll", R"({"q":"Lunch?","opts":[{"t":"Yes"},{"t":"No"}]})"), "📊 Lunch?"},
      {message(5, 8, "poll", R"({"q":"Lunch?","opts":[{"t":"Yes"}]})"), "📊 Poll"},
      {message(5, 8, "checklist", R"({"title":"Trip","items":[]})"), "📋 Trip"},
      {message(5, 8, "checklist", "not json"), "📋 Checklist"},
      {message(5, 8, "text", "see you"), "see you"},
      {message(5, 8, "gif", "caption"), "caption"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the count of one below means exactly one notification per message.
    service.shown.clear();
    arrive(c.m);
    ASSERT_EQ(service.shown.size(), 1) << c.m.kind.toStdString();
    EXPECT_EQ(service.shown[0].title, "Bob");
    EXPECT_EQ(service.shown[0].body, c.body) << c.m.kind.toStdString();
    EXPECT_EQ(service.shown[0].id, 5);
  }
}

TEST_F(NotifierTest, SecretChatsAndTheEngagedLockShowNothingOfTheMessage) {
  lk::Chat secret = chat(5, "private");
  secret.secret = true;
  lk::Chat sealed = chat(6, "group", "Vault");
  sealed.sealed = true;
  app->chats = {secret, sealed, chat(42, "group", "Team")};
  start();

  // The chat id 0 is a placeholder that each case replaces in its own copy of the message.
  Message withFile = message(0, 7, "file");
  withFile.file = FileRef{};
  withFile.file->name = "report.pdf";
  // Two separate rules: a secret chat hides its title and text in every state, while the lock
  // hides those of all three chats, but only when a passcode is set. Chat 42 shows both sides:
  // locked without a passcode it still names the group and the file, with "hash" it shows only the
  // general text.
  const struct {
    qint64 chatId;
    bool locked;
    const char* passcode;
    QString title;
    QString body;
  } cases[] = {
      {5, false, "", "Larkspur", "New message"},
      {6, false, "", "Vault", "Ann: 📎 report.pdf"},  // a sealed chat keeps its opened preview
      {42, false, "", "Team", "Ann: 📎 report.pdf"},
      {42, true, "", "Team", "Ann: 📎 report.pdf"},  // no passcode: the lock does nothing
      {42, true, "hash", "Larkspur", "New message"},
      {6, true, "hash", "Larkspur", "New message"},
      {5, true, "hash", "Larkspur", "New message"},
      {42, false, "hash", "Team", "Ann: 📎 report.pdf"},
  };
  for (const auto& c : cases) {
    app->locked = c.locked;
    setPref("passcode", QString::fromLatin1(c.passcode));
    service.shown.clear();
    Message m = withFile;
    m.chatId = c.chatId;
    arrive(m);
    ASSERT_EQ(service.shown.size(), 1) << c.chatId << " " << c.locked << " " << c.passcode;
    EXPECT_EQ(service.shown[0].title, c.title) << c.chatId << " " << c.locked << " " << c.passcode;
    EXPECT_EQ(service.shown[0].body, c.body) << c.chatId << " " << c.locked << " " << c.passcode;
    // The payload stays complete even when title and text are hidden, since the tap needs it to
    // find the chat.
    EXPECT_EQ(service.shown[0].payload, QString::number(c.chatId));
  }

  // A ringing call behind the lock does not name the caller.
  app->locked = true;
  // The last case left "hash" as the passcode, so setting the lock is enough to hide Ann's name.
  app->calls()._set(CallPhase::incoming, false, user(7, "Ann"));
  // One from the last case, as the list was cleared before it, and one for the call.
  ASSERT_EQ(service.shown.size(), 2);
  EXPECT_EQ(service.shown[1].title, "Larkspur");
  EXPECT_EQ(service.shown[1].body, "Incoming call");
}

TEST_F(NotifierTest, TheBadgeCountsUnreadChatsByThePreferences) {
  Chat a = chat(1, "private");
  a.unread = 3;
  Chat b = chat(2, "private");
  // Marked unread without any unread message: counts as one chat and also as one message.
  b.markedUnread = true;
  Chat c = chat(3, "private");
  c.muted = true;
  c.unread = 5;
  Chat d = chat(4, "group", "D");
  d.unread = 2;
  Chat read = chat(6, "private");
  app->chats = {a, b, c, d, read};
  start();

  // Chats 1, 2 and 4 count, the muted and the read one do not. By chats that is 3, by messages 3 +
  // 1 + 2 = 6. Without groups chat 4 drops out, leaving 2 chats or 3 + 1 = 4 messages. With the
  // badge off the result is 0 whatever the other two say.
  const struct {
    bool on, groups, messages;
    int badge;
  } cases[] = {
      {true, true, false, 3}, {true, true, true, 6},  {true, false, false, 2},
      {true, false, true, 4}, {false, true, true, 0},
  };
  for (const auto& k : cases) {
    setPref("badge.on", k.on);
    setPref("badge.groups", k.groups);
    setPref("badge.messages", k.messages);
    EXPECT_EQ(notifier().badgeCount(), k.badge) << k.on << k.groups << k.messages;
  }

  // Each notification carries the count of its moment.
  setPref("badge.on", true);
  setPref("badge.groups", true);
  setPref("badge.messages", true);
  // arrive() only emits the signal and leaves the unread count of the chat alone, so the badge is
  // still 6.
  arrive(message(1, 7));
  ASSERT_EQ(service.shown.size(), 1);
  EXPECT_EQ(service.shown[0].badge, 6);
}

// The badge kept across the changes that move it, each time as a count of every chat gives it.
TEST_F(NotifierTest, TheBadgeStaysRightAcrossReadsNewMessagesARemovedChatAndAnAccountSwitch) {
  Chat a = chat(1, "private");
  a.unread = 2;
  Chat b = chat(2, "private");
  Chat g = chat(3, "group", "G");
  g.unread = 1;
  Chat m = chat(4, "private");
  m.muted = true;
  app->chats = {a, b, g, m};
  setPref("badge.messages", true);
  start();
  // Counts all chats afresh, as a check on the notifier that shares none of its state. It covers
  // only the settings of this test: counting by messages, groups included.
  const auto counted = [&] {
    qint64 sum = 0;
    for (const Chat& c : app->chats) {
      // A chat that is only marked unread has a count of 0 but still adds 1.
      if (!c.muted && (c.unread > 0 || c.markedUnread)) sum += c.unread >= 1 ? c.unread : 1;
    }
    return int(sum);
  };
  qint64 next = 5000;
  // Goes through the event handling, unlike arrive(), because the unread count of the chat has to
  // rise along with the message.
  const auto say = [&](qint64 chatId) {
    const QJsonObject payload{{"id", ++next},   {"chat_id", chatId}, {"sender_id", 7},
                              {"kind", "text"}, {"text", "hi"},      {"created_at", double(next)}};
    test::StatePeer::handleEvent(*app, QJsonObject{{"type", "message.new"}, {"payload", payload}});
    test::processEvents(20ms);
  };
  const auto read = [&](qint64 chatId) {
    // `next` is the newest id handed out so far, so the read covers every message in the chat.
    const QJsonObject payload{{"chat_id", chatId}, {"user_id", 0}, {"message_id", double(next)}};
    test::StatePeer::handleEvent(*app, QJsonObject{{"type", "chat.read"}, {"payload", payload}});
  };
  // The steps build on each other, so their order matters. Chat 1 starts with 2 unread and chat 3
  // with 1, which makes 3. The messages to chats 2 and 1 raise that to 5, and the one to the muted
  // chat adds nothing. Reading chat 1 takes its 3 away and leaves 2.
  const struct {
    const char* what;
    std::function<void()> step;
    int badge;
  } steps[] = {
      {"at the start", [] {}, 3},
      {"a message in a read chat", [&] { say(2); }, 4},
      {"a message in an unread chat", [&] { say(1); }, 5},
      {"a message in a muted chat", [&] { say(4); }, 5},
      {"a chat read elsewhere", [&] { read(1); }, 2},
      {"a chat marked unread",
       [&] {
         // The fields are written directly, so notify() has to follow to announce the change. The
         // count goes from 1 to 0, but the mark still adds 1, and the badge stays at 2.
         app->chatById(2)->markedUnread = true;
         app->chatById(2)->unread = 0;
         app->notify(Change::ChatRow, 2);
       },
       2},
      {"a chat muted",
       [&] {
         app->chatById(3)->muted = true;
         app->notify(Change::ChatRow, 3);
       },
       1},
      {"a chat removed",
       [&] {
         // The chat is already gone from the list when the change is announced, so its share of
         // the badge cannot be looked up there any more.
         app->chats.removeIf([](const Chat& c) { return c.id == 2; });
         app->notify(Change::Chats, 2);
       },
       0},
      {"another account's chats",
       [&] {
         // The whole list is swapped and only the change of accounts is announced, so the notifier
         // has to count again on that signal alone.
         Chat x = chat(9, "private");
         x.unread = 7;
         app->chats = {x, chat(10, "private")};
         app->notify(Change::Accounts);
       },
       7},
      {"a message there", [&] { say(10); }, 8},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const qsizetype shown = service.shown.size();
    s.step();
    EXPECT_EQ(notifier().badgeCount(), s.badge);
    EXPECT_EQ(notifier().badgeCount(), counted());
    // A notification shown for the step carries the count with its own message in it.
    if (service.shown.size() > shown) {
      EXPECT_EQ(service.shown.last().badge, s.badge);
    }
  }
  // Four messages were sent, and the one to the muted chat 4 showed nothing.
  EXPECT_EQ(service.shown.size(), 3);
}

TEST_F(NotifierTest, AnIncomingCallShowsWhileInTheBackgroundAndGoesWhenRingingEnds) {
  start();
  CallController& calls = app->calls();
  const User ann = user(7, "Ann");

  calls._set(CallPhase::incoming, true, ann);
  ASSERT_EQ(service.shown.size(), 1);
  const LocalNotification& n = service.shown[0];
  // A fixed id instead of a chat id; the same one is cancelled when the ringing ends.
  EXPECT_EQ(n.id, 2147483633);
  EXPECT_EQ(n.title, "Ann");
  EXPECT_EQ(n.body, "Incoming video call");
  EXPECT_TRUE(n.sound);
  EXPECT_EQ(n.soundFile, notify::soundsDir() + "/lk_call.wav");
  EXPECT_TRUE(service.cancelled.isEmpty());

  calls._set(CallPhase::active, true, ann);
  EXPECT_EQ(service.cancelled, QList<qint64>{2147483633});
  calls._set(CallPhase::ended, true, ann);
  // Only leaving the ringing phase cancels. The step from active to ended has nothing left to take
  // away.
  EXPECT_EQ(service.cancelled.size(), 1);

  // A voice call from someone unknown, with sounds off.
  setPref("notify.sound", false);
  // Without a user there is no name, so the title stays empty while the body still announces the
  // call.
  calls._set(CallPhase::incoming, false, std::nullopt);
  ASSERT_EQ(service.shown.size(), 2);
  EXPECT_EQ(service.shown[1].title, "");
  EXPECT_EQ(service.shown[1].body, "Incoming call");
  EXPECT_FALSE(service.shown[1].sound);
  calls._set(CallPhase::idle, false, std::nullopt);

  // In front, or with call notifications off: nothing is shown, and the end still cancels.
  app->setAppActive(true);
  calls._set(CallPhase::incoming, true, ann);
  // Going to the background while the phone is already ringing does not show the call afterwards.
  app->setAppActive(false);
  setPref("notify.calls", false);
  // Cancels although this call was never shown: the notifier goes by the end of the ringing, not
  // by what it displayed.
  calls._set(CallPhase::ended, true, ann);
  calls._set(CallPhase::incoming, true, ann);
  EXPECT_EQ(service.shown.size(), 2);
  // One cancel for each time the ringing ended: by answering, by going idle and by ending the
  // unseen call.
  EXPECT_EQ(service.cancelled.size(), 3);
}

TEST_F(NotifierTest, SilentAndMutedMessages) {
  Chat quiet = chat(9, "private");
  quiet.silent = true;
  Chat muted = chat(10, "private");
  muted.muted = true;
  app->chats = {chat(5, "private"), quiet, muted};
  start(false);  // in front, on another chat: banners still show, with a haptic

  arrive(message(5, 8));
  ASSERT_EQ(service.shown.size(), 1);
  EXPECT_TRUE(service.shown[0].sound);
  // The haptic may come after the banner, so the test waits for it and then clears the list to
  // count anew.
  ASSERT_TRUE(test::waitUntil([&] { return !haptics.calls.isEmpty(); }));
  haptics.calls.clear();

  // Silenced by its sender's choice of flag rather than by the chat. It brings no haptic either:
  // the single one counted further down belongs to chat 9.
  Message silent = message(5, 8);
  silent.silent = true;
  arrive(silent);
  ASSERT_EQ(service.shown.size(), 2);
  EXPECT_FALSE(service.shown[1].sound);

  // A silent chat keeps the haptic, but not the sound.
  arrive(message(9, 8));
  ASSERT_EQ(service.shown.size(), 3);
  EXPECT_FALSE(service.shown[2].sound);
  ASSERT_TRUE(test::waitUntil([&] { return haptics.calls.size() == 1; }));

  arrive(message(10, 8));
  arrive(message(11, 8));  // not in the list
  // Gives a late haptic time to appear, so that the unchanged count really means none was sent.
  test::processEvents(50ms);
  EXPECT_EQ(service.shown.size(), 3);
  EXPECT_EQ(haptics.calls.size(), 1);
  // A banner in front replaces the in-app sound; the two are never combined here.
  EXPECT_TRUE(sounds.played.isEmpty());
}

TEST_F(NotifierTest, InFrontTheOpenChatPlaysTheReceivedSoundInsteadOfABanner) {
  Chat group = chat(42, "group", "Team");
  app->chats = {chat(5, "private"), group};
  start(false);

  // Makes chat 5 the open one, so its messages take the path with a sound and no banner.
  app->openChat(5);
  arrive(message(5, 8));
  EXPECT_TRUE(service.shown.isEmpty());
  EXPECT_EQ(sounds.played, QStringList{"msg_recv_soft"});
  ASSERT_TRUE(test::waitUntil([&] { return haptics.calls.size() == 1; }));

  // notify.inChat off: the open chat stays quiet altogether.
  setPref("notify.inChat", false);
  _clock.advance(400ms);  // past the gap between message sounds
  arrive(message(5, 8));
  // The absence of a haptic can only be checked after waiting, since haptics may come later than
  // the message.
  test::processEvents(50ms);
  EXPECT_EQ(sounds.played.size(), 1);
  EXPECT_EQ(haptics.calls.size(), 1);
  EXPECT_TRUE(service.shown.isEmpty());

  // notify.whenActive off: another chat only sounds, with the group's mention sound.
  setPref("notify.whenActive", false);
  setPref("notify.style", "classic");
  // Matches the login "me" of the account set below, as case is ignored. The clock needs no
  // further step: the last sound played 400 ms ago, and the message in between was quiet.
  Message mention = message(42, 7, "text", "hey @ME, look");
  app->users.insert(1, user(1, "Me"));
  app->account = Account{"https://a.example", "t", user(1, "Me"), "A"};
  arrive(mention);
  EXPECT_TRUE(service.shown.isEmpty());
  // The mention takes precedence over the group sound and carries no style name, although the
  // style is "classic".
  EXPECT_EQ(sounds.played.last(), "msg_mention");
  ASSERT_TRUE(test::waitUntil([&] { return haptics.calls.size() == 2; }));
}

TEST_F(NotifierTest, NothingShowsBeforeTheServiceIsReadyOrWithNotificationsOff) {
  app->chats = {chat(5, "private")};
  // Set before start(), so init() finds a service that does not come up, and the notifier never
  // becomes ready.
  service.initializes = false;
  start();
  EXPECT_FALSE(notifier().ready());
  arrive(message(5, 8));
  test::run(notifier().test());
  app->calls()._set(CallPhase::incoming, true, user(7, "Ann"));
  EXPECT_TRUE(service.shown.isEmpty());
  // The fake would answer that all is allowed, so the empty result shows that a service that is
  // not ready is not believed.
  EXPECT_EQ(test::run(notifier().systemAllows()), std::nullopt);
}

TEST_F(NotifierTest, NotificationsOffShowNothing) {
  app->chats = {chat(5, "private")};
  start();
  // Switched off after the start: the preference is read for each message, while the notifier
  // itself stays ready.
  setPref("notify.on", false);
  arrive(message(5, 8));
  EXPECT_TRUE(service.shown.isEmpty());
}

TEST_F(NotifierTest, AFailedShowIsLoggedAndGoesNoFurther) {
  app->chats = {chat(5, "private")};
  start(false);
  service.failShow = true;
  // Runs the handler as a task of the test instead of through the signal, so an exception that
  // escaped it would surface here.
  EXPECT_NO_THROW(test::run(notifier()._onMessage(message(5, 8))));
  EXPECT_NO_THROW(test::run(notifier().test()));
  test::processEvents(50ms);
  EXPECT_TRUE(haptics.calls.isEmpty());  // no haptic for a banner that never showed
}

TEST_F(NotifierTest, TheTestNotification) {
  start();
  test::run(notifier().test());
  ASSERT_EQ(service.shown.size(), 1);
  // A fixed id that differs from the one for calls, so a test notification does not replace a
  // ringing call.
  EXPECT_EQ(service.shown[0].id, 2147483634);
  EXPECT_EQ(service.shown[0].title, "Larkspur");
  EXPECT_EQ(service.shown[0].body, "Notifications are working");
  EXPECT_TRUE(service.shown[0].sound);
  EXPECT_EQ(service.shown[0].soundFile, notify::soundsDir() + "/lk_incoming.wav");
  setPref("notify.sound", false);
  test::run(notifier().test());
  EXPECT_FALSE(service.shown[1].sound);
}

TEST_F(NotifierTest, ATapOpensTheChatOfItsPayload) {
  app->chats = {chat(42, "group", "Team")};
  start();
  Q_EMIT service.tapped("42");
  EXPECT_EQ(app->openChatId, 42);
  // None of these is a plain decimal number. The open chat is still 42, from the tap above, after
  // each of them.
  for (const char* payload : {"", "x42", "4 2", "0x2a"}) {
    Q_EMIT service.tapped(payload);
    EXPECT_EQ(app->openChatId, 42) << payload;
  }
}

TEST_F(NotifierTest, ATapOnAnotherAccountsNotificationOpensNoChat) {
  // Two accounts on one device; their chat ids overlap, and the payload is the chat id alone.
  const Account ann{"https://a.example", "ta", user(7, "Ann"), "A"};
  const Account bob{"https://b.example", "tb", user(8, "Bob"), "B"};
  // Stands for an account switch. Both accounts get chats with the same ids, and the open chat is
  // closed, so whatever is open afterwards was opened by the tap.
  const auto use = [&](const Account& account) {
    app->account = account;
    app->chats = {chat(42, "private"), chat(43, "private")};
    app->openChat(std::nullopt);
    app->notify(Change::Accounts);
  };
  use(ann);
  start();
  arrive(message(42, 8));
  arrive(message(43, 8));
  ASSERT_EQ(service.shown.size(), 2);

  // The notifier has to remember for which account it last showed each id. 42 and 43 are first
  // shown for Ann, so under Bob they open nothing. Once Bob's own 42 is shown, that id belongs to
  // him and no longer opens for Ann. An id not shown in this run, such as 44, opens in the current
  // account. The steps depend on their order.
  const struct {
    const char* what;
    const Account* current;
    std::optional<qint64> shownNow;  // a message of the current account shown before the tap
    const char* tap;
    std::optional<qint64> opened;
  } steps[] = {
      {"its own account's", &ann, std::nullopt, "42", 42},
      {"after a switch away", &bob, std::nullopt, "42", std::nullopt},
      {"the other one, after a switch away", &bob, std::nullopt, "43", std::nullopt},
      {"after the switch back", &ann, std::nullopt, "43", 43},
      // The same id shown for the other account replaces the first one.
      {"replaced by the other account's", &bob, 42, "42", 42},
      {"replaced, back in the first account", &ann, std::nullopt, "42", std::nullopt},
      {"never shown by this run", &ann, std::nullopt, "44", 44},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    use(*s.current);
    if (s.shownNow) {
      const qsizetype before = service.shown.size();
      // From user 7, because the current account in this step is Bob's, user 8, and the message
      // must come from someone else.
      arrive(message(*s.shownNow, 7));
      ASSERT_EQ(service.shown.size(), before + 1);
    }
    Q_EMIT service.tapped(s.tap);
    EXPECT_EQ(app->openChatId, s.opened);
  }
}

TEST_F(NotifierTest, PermissionIsAskedOncePerRunAndAskedAgainOnDemand) {
  start();
  // Without an account nothing was asked at start.
  EXPECT_EQ(service.requests, 0);
  // The service would answer here too, but until permission has been asked the notifier reports it
  // as unknown.
  EXPECT_EQ(test::run(notifier().systemAllows()), std::nullopt);

  test::run(notifier().askPermission());
  // The second request in the same run does not reach the service.
  test::run(notifier().askPermission());
  EXPECT_EQ(service.requests, 1);
  EXPECT_EQ(test::run(notifier().systemAllows()), (NotifyPermission{true, true}));

  service.answer = NotifyPermission{false, false};
  // askAgain() goes to the service even though permission was asked before, and returns false
  // because the answer is a refusal.
  EXPECT_FALSE(test::run(notifier().askAgain()));
  EXPECT_EQ(service.requests, 2);
  service.answer = std::nullopt;
  // An unknown answer does not count as a refusal, so the result is true.
  EXPECT_TRUE(test::run(notifier().askAgain()));
}

TEST_F(NotifierTest, TheDeveloperSwitchSuppressesTheAsk) {
  // Set before start(), so the variable already applies when the notifier initializes.
  qputenv("LK_DEV_NO_ASK", "1");
  start();
  test::run(notifier().askPermission());
  EXPECT_EQ(service.requests, 0);
  EXPECT_EQ(test::run(notifier().systemAllows()), std::nullopt);
  // True although permission is unknown, just as for a service that gives no answer.
  EXPECT_TRUE(test::run(notifier().askAgain()));
  // The environment belongs to the whole process; left in place, the variable would suppress the
  // ask in later tests too.
  qunsetenv("LK_DEV_NO_ASK");
}

TEST_F(NotifierTest, WithAnAccountTheStartAsksForPermission) {
  // Set before start(), because it is the start that looks for an account. Compare the tests
  // without one, where nothing is asked.
  app->account = Account{"https://a.example", "t", user(1, "Me"), "A"};
  start();
  ASSERT_TRUE(test::waitUntil([&] { return service.requests == 1; }));
}

TEST_F(NotifierTest, TheSoundsAreCopiedIntoTheUserSoundsFolderOnlyWhenTheyDiffer) {
  const QString dir = notify::soundsDir();
  ASSERT_TRUE(QDir().mkpath(dir));
  QFile asset(":/assets/sounds/lk_incoming.wav");
  ASSERT_TRUE(asset.open(QIODevice::ReadOnly));
  const QByteArray incoming = asset.readAll();
  QFile same(dir + "/lk_incoming.wav");
  ASSERT_TRUE(same.open(QIODevice::WriteOnly));
  same.write(incoming);
  same.close();
  // An old modification time serves as a marker: writing the file again would move it to the
  // present.
  const QDateTime old = QDateTime::fromSecsSinceEpoch(1'600'000'000);
  // Opened a second time, after the write was closed, so that no late flush can overwrite the time
  // being set.
  ASSERT_TRUE(same.open(QIODevice::ReadWrite));
  ASSERT_TRUE(same.setFileTime(old, QFileDevice::FileModificationTime));
  same.close();
  // Same length, other bytes: replaced.
  QFile call(":/assets/sounds/lk_call.wav");
  ASSERT_TRUE(call.open(QIODevice::ReadOnly));
  const QByteArray ring = call.readAll();
  QFile stale(dir + "/lk_call.wav");
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  // As long as the real sound but with other bytes, so comparing sizes alone would wrongly keep
  // it.
  stale.write(QByteArray(ring.size(), 'x'));
  stale.close();

  start();
  EXPECT_TRUE(notifier().soundsInstalled());
  // The unchanged time shows that the identical file was left alone, not replaced by an equal one.
  EXPECT_EQ(QFileInfo(dir + "/lk_incoming.wav").lastModified(), old);
  QFile copied(dir + "/lk_call.wav");
  ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
  EXPECT_EQ(copied.readAll(), ring);
}

TEST_F(NotifierTest, WithoutTheSoundFilesTheSystemSoundIsUsed) {
  // The folder cannot be made: a file stands where it would go.
  const QString dir = notify::soundsDir();
  // Creates only the parent, because the path of the folder itself has to stay free for the
  // blocking file.
  ASSERT_TRUE(QDir().mkpath(QFileInfo(dir).path()));
  QFile blocker(dir);
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  app->chats = {chat(5, "private")};
  start();
  EXPECT_FALSE(notifier().soundsInstalled());
  arrive(message(5, 8));
  ASSERT_EQ(service.shown.size(), 1);
  // The sound stays on with an empty file name, which the D-Bus layer turns into the desktop's
  // default message sound.
  EXPECT_TRUE(service.shown[0].sound);
  EXPECT_EQ(service.shown[0].soundFile, "");
}
