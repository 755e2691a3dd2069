// The general, call-device, notification and privacy pages against the real
// AppState and the test server, driven offscreen.

#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "../calls/fake_engine.h"
#include "base/app_settings.h"
#include "base/haptics.h"
#include "base/platform.h"
#include "common/fake_device_owner.h"
#include "common/soft_u2f.h"
#include "common/window_click.h"
#include "communities/lock.h"
#include "communities/security_key.h"
#include "core/notify.h"
#include "core/state_support.h"
#include "home/sidebar.h"
#include "kit/dialogs.h"
#include "kit/navigator.h"
#include "kit/notices.h"
#include "kit/rows.h"
#include "kit/sheet.h"
#include "kit/still_shown.h"
#include "kit/toggle.h"
#include "kit/widgets.h"
#include "server/chat_info_routes.h"
#include "server/privacy_routes.h"
#include "server/search_routes.h"
#include "server/security_routes.h"
#include "settings/general_page.h"
#include "settings/notifications_page.h"
#include "settings/privacy_page.h"
#include "shared/settings_rows.h"

namespace lk::test {
namespace {

// Stands in for the system's notification service. Shown notifications are kept in a list,
// permission requests are only counted, and the permission state is whatever the test last put
// into answer. No method suspends, so each call is finished as soon as it is awaited.
class FakeService : public NotificationService {
 public:
  // An empty optional is a valid answer as well; the system card test uses it for a system that
  // reports nothing.
  std::optional<NotifyPermission> answer = NotifyPermission{true, true};
  // Asking never changes answer, so a test can play a user who is asked and still does not allow
  // notifications.
  int requests = 0;
  QCoro::Task<bool> initialize() override { co_return true; }
  QList<LocalNotification> shown;
  QCoro::Task<> show(LocalNotification n) override {
    shown.append(std::move(n));
    co_return;
  }
  QCoro::Task<> cancel(qint64) override { co_return; }
  QCoro::Task<> requestPermission() override {
    ++requests;
    co_return;
  }
  QCoro::Task<std::optional<NotifyPermission>> permissions() override { co_return answer; }
};

// Runs a page inside a Navigator in a 600 by 1000 window, with a hand-driven clock, fake call
// devices and fake notifications. Tests open a page, tap widgets found by object name, and then
// check the preferences, the server's request log and what is visible.
class PagesTest : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    // One moderation object is handed to all three route sets, so a block that a test appends to
    // it shows up in the privacy answer's count and in the blocked list alike.
    moderation = installSearchRoutes(server);
    installChatInfoRoutes(server, moderation);
    privacy = installPrivacyRoutes(server, moderation);
    installSecurityRoutes(server);
    server.routeAuthed("GET", "/api/v1/me/passkeys",
                       [](const Request&, test::User&) { return Response::json(QJsonArray{}); });
    carol = &server.store().addUser("carol", "secret", "Carol Vance");
    // The engine, the notification service and the handlers below are set process-wide and point
    // into this fixture, so TearDown has to take each of them out again.
    general_page::setEngine(&engine);
    notify_service::install(&service);
    // Errors from work nobody awaits end up in this list. Tests that expect a refusal wait for it
    // to fill.
    setUncaughtHandler([this](std::exception_ptr e) { uncaught << errorText(e); });
    window = std::make_unique<QWidget>();
    window->resize(600, 1000);
    // The window owns the navigator through Qt's parent link; nav is a plain pointer and is not
    // valid once the window is reset.
    nav = new Navigator(window.get());
    // There is no layout in the window, so the navigator gets its size by hand.
    nav->setGeometry(window->rect());
    // The empty root page gives every pop something to return to. With only the root left, the
    // depth is 1.
    nav->setRoot(new QWidget);
    window->show();
    QApplication::setActiveWindow(window.get());
  }
  void TearDown() override {
    // The window goes first because its pages hold references to the AppState and may still use
    // the engine and the service.
    window.reset();
    StateFixture::TearDown();
    general_page::setEngine(nullptr);
    notify_service::install(nullptr);
    app_settings::setOpener({});
    setUncaughtHandler({});
    // Tests install handlers that capture their own locals by reference, so these must be gone
    // before another test runs.
    MethodChannel::setHandler(QString::fromLatin1(Haptics::kChannel), {});
    Haptics::resetShellSupport();
  }
  // Moves the clock in steps of 100 ms and lets the event loop run after each one, so a timer
  // started in one round can fire in a later one. The default of 6 rounds covers 600 ms of clock
  // time; settle(25) covers 2.5 s.
  void settle(int rounds = 6) {
    for (int i = 0; i < rounds; ++i) {
      clock.advance(100ms);
      processEvents(5ms);
    }
  }
  // Pushes the page without awaiting the push, lets things settle, and returns what is now on top.
  // The result is null if the top page is not a P, which is why callers check it.
  template <typename P>
  P* open(std::function<QWidget*()> make) {
    detached(nav->push(widgets::macRoute(std::move(make))));
    settle();
    return qobject_cast<P*>(nav->top());
  }
  // Takes the first visible widget of that name. Hidden ones are passed over, so a null result
  // means "not on screen" and not "does not exist".
  template <typename W = QWidget>
  W* find(const QString& name) const {
    for (W* w : window->findChildren<W*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  }
  Row2* row(const QString& name) const { return find<Row2>(name); }
  Row2* titled(const QString& title) const {
    for (Row2* r : window->findChildren<Row2*>())
      if (r->isVisible() && r->title() == title) return r;
    return nullptr;
  }
  // Skips sheets and dialogs that are already closed but still in the widget tree, so a null
  // result can be read as "nothing is open".
  template <typename L>
  L* shown() const {
    for (L* l : window->findChildren<L*>())
      if (!still_shown::isClosed(l) && l->isVisible()) return l;
    return nullptr;
  }
  // Gives the rows of the open sheet in child order, and tests pick them by index. Without an open
  // sheet the list is empty, so the size should be checked before indexing.
  QList<OptionRow*> options() const {
    BottomSheet* s = shown<BottomSheet>();
    return s ? s->findChildren<OptionRow*>() : QList<OptionRow*>{};
  }
  // An empty string means that no notice is up. Waiting for a text to appear only proves something
  // if the same text is not still showing from an earlier step.
  QString notice() const {
    NoticeArea* area = NoticeArea::of(window.get());
    return area && area->current() ? area->current()->text() : QString();
  }
  void tap(QWidget* w) {
    // A fatal assertion leaves only this helper. The test is marked as failed but goes on after
    // the call.
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
  }
  // Returns the body of the newest matching request, or an empty string if there was none.
  QString lastBody(const QByteArray& method, const QString& pattern) const {
    const QList<Request> all = server.requests(method, pattern);
    return all.isEmpty() ? QString() : QString::fromUtf8(all.last().body);
  }
  // The marked rows among those named with the prefix.
  QStringList marked(const QString& prefix) const {
    QStringList out;
    for (Row2* r : window->findChildren<Row2*>()) {
      if (!r->isVisible() || !r->objectName().startsWith(prefix)) continue;
      // Rows carry their check mark at either end: the leading widget is looked at if there is
      // one, otherwise the trailing one.
      QWidget* mark = r->leading() ? r->leading() : r->trailing();
      // The prefix is cut off the name. The default device row is named by the prefix alone, so it
      // comes out as "". A list holding one empty string therefore means "the default is marked",
      // while an empty list means "nothing is marked".
      if (mark && mark->objectName() == QLatin1String("checked")) out << r->objectName().mid(prefix.size());
    }
    // Sorted, so that the expected lists do not depend on the order of the widgets.
    out.sort();
    return out;
  }

  std::shared_ptr<SearchData> moderation;
  std::shared_ptr<PrivacyData> privacy;
  test::User* carol = nullptr;
  FakeEngine engine;
  FakeService service;
  QStringList uncaught;
  std::unique_ptr<QWidget> window;
  Navigator* nav = nullptr;
};

// --- Devices --------------------------------------------------------------------

TEST_F(PagesTest, DevicesListTheEnginesDevicesUnderTheirSections) {
  AppState& s = signedIn();
  // This id is not among the devices below, so the camera section has a stored choice that it
  // cannot mark.
  run(s.setPref("call.cam", QStringLiteral("/dev/video9")));
  // A label far too long and with a line break in it: the title must come out as one line of at
  // most 120 characters.
  const QString longLabel = QString(10000, QChar('m')) + "\nsecond line";
  engine.devices = {{"alsa_input.usb", "audioinput", "USB Mic"},
                    {"alsa_input.pci", "audioinput", ""},
                    {"/dev/video0", "videoinput", longLabel}};
  auto* page = open<DevicesPage>([&s] { return new DevicesPage(s); });
  ASSERT_NE(page, nullptr);
  // The list arrives asynchronously, so the test waits for all three devices before it looks at
  // the rows.
  ASSERT_TRUE(waitUntil([&] { return page->devices().size() == 3; }));
  settle();
  EXPECT_EQ(engine.log->calls.count("enumerateDevices"), 1);
  // No output device: exactly two sections.
  EXPECT_NE(find("section:audioinput"), nullptr);
  EXPECT_NE(find("section:videoinput"), nullptr);
  EXPECT_EQ(find("section:audiooutput"), nullptr);
  EXPECT_NE(titled("USB Mic"), nullptr);
  EXPECT_NE(titled("alsa_input.pci"), nullptr);  // an empty label shows the id
  Row2* cam = row("device:videoinput:/dev/video0");
  ASSERT_NE(cam, nullptr);
  EXPECT_FALSE(cam->title().contains('\n'));
  EXPECT_LE(cam->title().size(), 120);
  // A stored id that is not listed marks nothing in its section.
  EXPECT_EQ(marked("device:videoinput:"), QStringList{});
  // No microphone has been stored yet, which marks the row without an id.
  EXPECT_EQ(marked("device:audioinput:"), QStringList{""});

  tap(row("device:audioinput:alsa_input.usb"));
  ASSERT_TRUE(waitUntil([&] { return s.pref<QString>("call.mic", "") == "alsa_input.usb"; }));
  settle();
  EXPECT_EQ(marked("device:audioinput:"), QStringList{"alsa_input.usb"});
  tap(row("device:audioinput:"));
  // The default row stores an empty string. The fallback "x" is not empty, so a missing preference
  // could not pass for the stored one.
  ASSERT_TRUE(waitUntil([&] { return s.pref<QString>("call.mic", "x").isEmpty(); }));
  settle();
  EXPECT_EQ(marked("device:audioinput:"), QStringList{""});

  // The open page has already read its list. A new page has to ask the engine again, and only then
  // do four devices and the output section appear.
  engine.devices << rtc::MediaDeviceInfo{"alsa_output.pci", "audiooutput", "Speakers"};
  nav->pop();
  settle();
  auto* again = open<DevicesPage>([&s] { return new DevicesPage(s); });
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(waitUntil([&] { return again->devices().size() == 4; }));
  settle();
  EXPECT_NE(find("section:audiooutput"), nullptr);
}

TEST_F(PagesTest, AFailedDeviceListLeavesTheTwoDefaults) {
  AppState& s = signedIn();
  engine.failDevices = true;
  auto* page = open<DevicesPage>([&s] { return new DevicesPage(s); });
  ASSERT_NE(page, nullptr);
  // A failed listing adds no devices to wait for, so the recorded call is the sign that the page
  // has asked.
  ASSERT_TRUE(waitUntil([&] { return engine.log->calls.contains("enumerateDevices"); }));
  settle();
  EXPECT_NE(find("section:audioinput"), nullptr);
  EXPECT_NE(find("section:videoinput"), nullptr);
  EXPECT_EQ(find("section:audiooutput"), nullptr);
  // Exactly one default row for the microphone and one for the camera remain.
  EXPECT_EQ(page->body()->findChildren<Row2*>().size(), 2);
  EXPECT_EQ(titled("System default")->title(), "System default");
}

// --- General --------------------------------------------------------------------

TEST_F(PagesTest, GeneralSendKeyTabsAndShortcuts) {
  AppState& s = signedIn();
  auto* page = open<GeneralPage>([&s] { return new GeneralPage(s); });
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(row("shortcutsRow")->value(), "Ctrl ?");
  EXPECT_EQ(row("sendCommandEnter")->title(), "With Ctrl + Enter");
  EXPECT_EQ(marked("send"), QStringList{"Enter"});

  int prefChanges = 0;
  // Using the window as the context object ends this connection when TearDown destroys the window.
  QObject::connect(&s, &AppState::updated, window.get(), [&](Changes what) {
    // One update can carry several kinds of change at once, so this tests for the Prefs bit and
    // not for equality.
    if (what & Change::Prefs) ++prefChanges;
  });
  tap(row("sendCommandEnter"));
  ASSERT_TRUE(waitUntil([&] { return !s.enterSends(); }));
  settle();
  EXPECT_EQ(marked("send"), QStringList{"CommandEnter"});
  // The second tap stores the value that is already there, so only the number of notifications can
  // show that it was written again.
  const int after = prefChanges;
  tap(row("sendCommandEnter"));  // the chosen one again is written again
  ASSERT_TRUE(waitUntil([&] { return prefChanges > after; }));
  EXPECT_FALSE(s.enterSends());

  // Music tab off: stored, and AppState notifies twice.
  QStringList played;
  // Installed before the switch is tapped, so that the "play" it causes is recorded. Every method
  // is answered with true.
  MethodChannel::setHandler(QString::fromLatin1(Haptics::kChannel),
                            [&](QString method, QVariant) -> QCoro::Task<QVariant> {
                              played << method;
                              co_return QVariant(true);
                            });
  // Lets late updates from the send key taps arrive before the counter is set to zero. One
  // arriving later would spoil the exact count of 2.
  settle();
  prefChanges = 0;
  auto* music = find<PrefSwitch>("prefSwitch.tab.music");
  ASSERT_NE(music, nullptr);
  tap(music->toggle());
  ASSERT_TRUE(waitUntil([&] { return !s.pref<bool>("tab.music", true); }));
  // Waits for at least two notifications. The settle after it gives a third one time to arrive,
  // which the equality check would then catch.
  ASSERT_TRUE(waitUntil([&] { return prefChanges >= 2; }));
  settle();
  EXPECT_EQ(prefChanges, 2);
  EXPECT_TRUE(played.contains("play"));
  // The sidebar works out its tabs from the same state, so the stored preference alone must remove
  // the music tab.
  EXPECT_FALSE(sidebar::visibleTabs(s).contains(SideTab::music));

  // The calls tab's switch plays nothing.
  played.clear();
  tap(find("callsTab"));
  ASSERT_TRUE(waitUntil([&] { return !s.callsTab(); }));
  settle();
  EXPECT_FALSE(played.contains("play"));

  tap(row("shortcutsRow"));
  settle();
  Dialog* d = shown<Dialog>();
  ASSERT_NE(d, nullptr);
  QStringList caps;
  for (QLabel* l : d->findChildren<QLabel*>("keyCap"))
    caps << l->text();
  // The order counts here: the caps are compared in the order the dialog holds them.
  EXPECT_EQ(caps, (QStringList{"Ctrl+K", "Ctrl+0", "Ctrl+,", QString::fromUtf8("\u2191"), "Esc", "Enter",
                               "Shift+Enter"}));
  // The dialog has no buttons, so the test closes it with Escape.
  EXPECT_TRUE(d->buttons().isEmpty());
  QTest::keyClick(d, Qt::Key_Escape);
  settle();
  EXPECT_EQ(shown<Dialog>(), nullptr);
}

// --- Notifications ----------------------------------------------------------------

TEST_F(PagesTest, ResetSetsTheMessageSwitchesAndQuietsTheAppInFront) {
  AppState& s = signedIn();
  const QStringList keys{"notify.on",      "notify.preview",    "notify.sound",  "notify.vibrate",
                         "notify.calls",   "notify.radioSound", "badge.on",      "badge.groups",
                         "badge.messages", "notify.whenActive", "notify.inChat", "notify.sendSound"};
  // The comparison yields true for "badge.messages" and false for the other eleven keys.
  for (const QString& k : keys)
    run(s.setPref(k, k == "badge.messages"));  // every one flipped from its default
  run(s.setPref("notify.style", QStringLiteral("crystal")));
  run(s.setPref("haptics.scheme", QStringLiteral("rich")));
  auto* page = open<NotificationsPage>([&s] { return new NotificationsPage(s); });
  ASSERT_NE(page, nullptr);
  tap(row("resetRow"));
  // "badge.messages" is the one key that was stored as true, so its turning false shows that the
  // reset has reached it.
  ASSERT_TRUE(waitUntil([&] { return !s.pref<bool>("badge.messages", true); }));
  // The fallback is the opposite of the expected value, here and in the checks below, so a key
  // that is missing altogether fails too.
  for (const char* k :
       {"notify.on", "notify.preview", "notify.sound", "notify.calls", "badge.on", "badge.groups"})
    EXPECT_TRUE(s.pref<bool>(k, false)) << k;
  EXPECT_FALSE(s.pref<bool>("notify.whenActive", true));
  // These four were already false. The check is that the reset does not switch them on together
  // with the group above.
  for (const char* k : {"notify.vibrate", "notify.radioSound", "notify.inChat", "notify.sendSound"})
    EXPECT_FALSE(s.pref<bool>(k, true)) << k;
  // Style and scheme are choices and not switches, so the reset must leave both as they were.
  EXPECT_EQ(s.pref<QString>("notify.style", ""), "crystal");
  EXPECT_EQ(s.pref<QString>("haptics.scheme", ""), "rich");
}

TEST_F(PagesTest, StyleAndSchemeMarksAndTheSchemePreviewTiming) {
  AppState& s = signedIn();
  // "loud" is neither a known style nor a known scheme. The style list then falls back to marking
  // "soft", while the scheme list marks nothing.
  run(s.setPref("notify.style", QStringLiteral("loud")));
  run(s.setPref("haptics.scheme", QStringLiteral("loud")));
  auto* page = open<NotificationsPage>([&s] { return new NotificationsPage(s); });
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(marked("style:"), QStringList{"soft"});
  EXPECT_EQ(marked("scheme:"), QStringList{});
  tap(row("style:crystal"));
  ASSERT_TRUE(waitUntil([&] { return s.pref<QString>("notify.style", "") == "crystal"; }));
  settle();
  EXPECT_EQ(marked("style:"), QStringList{"crystal"});

  // Keeps the clock time with each call, so that the gap between the two previews can be measured
  // exactly.
  struct Played {
    QVariant args;
    qint64 at;
  };
  QList<Played> played;
  MethodChannel::setHandler(QString::fromLatin1(Haptics::kChannel),
                            [&](QString method, QVariant args) -> QCoro::Task<QVariant> {
                              if (method == "play") played.append({args, clock.now()});
                              co_return QVariant(true);
                            });
  tap(row("scheme:rich"));
  // The first preview plays without the clock being moved. Calling settle() here would advance it
  // by 600 ms and run past the second one.
  ASSERT_TRUE(waitUntil([&] { return played.size() == 1; }));
  const qint64 start = played[0].at;
  EXPECT_EQ(s.pref<QString>("haptics.scheme", ""), "rich");
  // The second preview is due 420 ms after the first. At 419 ms there must still be one call, and
  // the single millisecond added below brings the second.
  clock.advance(419);
  processEvents(20ms);
  EXPECT_EQ(played.size(), 1);
  clock.advance(1);
  ASSERT_TRUE(waitUntil([&] { return played.size() == 2; }));
  EXPECT_EQ(played[1].at - start, 420);
  // What play sent matches the two kinds in the rich scheme.
  QList<QVariant> expected;
  // Replaces the recording handler, so played keeps its two entries while the same two feels are
  // played directly for comparison.
  MethodChannel::setHandler(QString::fromLatin1(Haptics::kChannel),
                            [&](QString method, QVariant args) -> QCoro::Task<QVariant> {
                              if (method == "play") expected << args;
                              co_return QVariant(true);
                            });
  run(Haptics::play(Feel::sent, QStringLiteral("rich")));
  run(Haptics::play(Feel::success, QStringLiteral("rich")));
  // Fatal, because the lines below index both entries.
  ASSERT_EQ(expected.size(), 2);
  EXPECT_EQ(played[0].args, expected[0]);
  EXPECT_EQ(played[1].args, expected[1]);
  settle();
  EXPECT_EQ(marked("scheme:"), QStringList{"rich"});
}

TEST_F(PagesTest, TheSystemCardFollowsWhatTheSystemAllows) {
  // The first flag is for notifications as a whole and the second for sounds. With the first one
  // off the text is the same whatever the second says. An empty text stands for a hidden card.
  const struct {
    std::optional<NotifyPermission> answer;
    const char* text;
  } cases[] = {
      {NotifyPermission{true, false}, "Sounds are turned off for Larkspur in this phone's settings."},
      {NotifyPermission{false, true},
       "Notifications are turned off for Larkspur in this phone's settings. Messages arrive without a banner "
       "and "
       "without a sound."},
      {NotifyPermission{false, false},
       "Notifications are turned off for Larkspur in this phone's settings. Messages arrive without a banner "
       "and "
       "without a sound."},
      {NotifyPermission{true, true}, ""},
      {std::nullopt, ""},
  };
  AppState& s = signedIn();
  // The notifier is started, and waited for, before any page asks what the system allows.
  run(s.notifier().init());
  for (const auto& c : cases) {
    service.answer = c.answer;
    auto* page = open<NotificationsPage>([&s] { return new NotificationsPage(s); });
    ASSERT_NE(page, nullptr);
    // For the empty optional this can hold before the page has asked at all, so the settle that
    // follows is needed before the text is checked.
    ASSERT_TRUE(waitUntil([&] { return page->card()->allowed() == c.answer; })) << c.text;
    settle();
    EXPECT_EQ(page->card()->text(), QString::fromUtf8(c.text));
    EXPECT_EQ(page->card()->isVisible(), *c.text != 0);
    // Every case gets a fresh page, so no card carries over the answer of the case before.
    nav->pop();
    settle();
  }

  // Back in front after the system settings changed: the card follows without leaving the page.
  service.answer = NotifyPermission{true, true};
  auto* front = open<NotificationsPage>([&s] { return new NotificationsPage(s); });
  ASSERT_TRUE(waitUntil([&] { return front->card()->allowed().has_value(); }));
  settle();
  EXPECT_FALSE(front->card()->isVisible());
  service.answer = NotifyPermission{false, false};
  // Hiding the window, showing it and making it active again imitates a user who leaves for the
  // system settings and returns. The answer was changed before that, so only a new check on return
  // can make the card appear.
  window->hide();
  processEvents(20ms);
  window->show();
  QApplication::setActiveWindow(window.get());
  ASSERT_TRUE(waitUntil([&] { return front->card()->isVisible(); }));
  // The test notification.
  const qsizetype before = service.shown.size();
  tap(row("testRow"));
  ASSERT_TRUE(waitUntil([&] { return service.shown.size() == before + 1; }));
  EXPECT_EQ(service.shown.last().id, Notifier::kTestId);
  nav->pop();
  settle();

  // "Turn on": asked again, still off: the system settings, then a new check.
  service.answer = NotifyPermission{false, false};
  QStringList opened;
  // Plays the user who allows everything once the settings are open. Until then the answer stays
  // off, so the card can only vanish if the page first opened the settings and then checked again.
  app_settings::setOpener([&](const QString& url) {
    opened << url;
    service.answer = NotifyPermission{true, true};
    return true;
  });
  auto* page = open<NotificationsPage>([&s] { return new NotificationsPage(s); });
  ASSERT_TRUE(waitUntil([&] { return page->card()->isVisible(); }));
  // Opening the page may already have asked, so only requests after this point count.
  const int asked = service.requests;
  tap(page->card()->turnOn());
  ASSERT_TRUE(waitUntil([&] { return !page->card()->isVisible(); }));
  EXPECT_EQ(opened, QStringList{"app-settings:"});
  EXPECT_GT(service.requests, asked);
}

TEST(AppSettings, TheDesktopsNotificationSettings) {
  // The desktop name can be a list separated by colons, as in "ubuntu:GNOME"; one known entry in
  // it is enough.
  EXPECT_EQ(app_settings::command("app-settings:", "ubuntu:GNOME"),
            (QStringList{"gnome-control-center", "notifications"}));
  EXPECT_EQ(app_settings::command("app-settings:", "KDE"),
            (QStringList{"systemsettings", "kcm_notifications"}));
  // An unknown or empty desktop name gives an empty command, meaning there is nothing to start.
  EXPECT_TRUE(app_settings::command("app-settings:", "XFCE").isEmpty());
  EXPECT_TRUE(app_settings::command("app-settings:", "").isEmpty());
  // Any other address gives nothing either, even on a desktop that is known.
  EXPECT_TRUE(app_settings::command("https://example.org", "GNOME").isEmpty());
}

// --- Privacy ----------------------------------------------------------------------

TEST(PrivacyNames, AwayTimeOutsAndPasscodes) {
  // Values between two steps take the label of the lower one: 45 days shows as 30 does, "1 month",
  // and 400 shows as 365 does, "12 months".
  const std::pair<qint64, const char*> ttl[] = {{0, "Never"},       {30, "1 month"},   {45, "1 month"},
                                                {90, "3 months"},   {180, "6 months"}, {365, "12 months"},
                                                {400, "12 months"}, {730, "24 months"}};
  for (const auto& [days, text] : ttl)
    EXPECT_EQ(_ttlLabel(days), QString::fromLatin1(text)) << days;
  // Covers both ends of the allowed length, 4 and 8, and one step beyond each. The trailing
  // newline has its own case because a regular expression that ends in $ would let it through.
  const std::pair<const char*, bool> codes[] = {{"123", false},   {"12a4", false},    {"", false},
                                                {"1234", true},   {"12345678", true}, {"123456789", false},
                                                {" 1234", false}, {"1234\n", false}};
  for (const auto& [code, ok] : codes)
    EXPECT_EQ(privacy_page::validPasscode(QString::fromLatin1(code)), ok) << code;
  // These are the Arabic-Indic digits one to four. Unicode counts them as digits, but a passcode
  // takes only 0 to 9.
  EXPECT_FALSE(privacy_page::validPasscode(QString::fromUtf8("\u0661\u0662\u0663\u0664")));
}

TEST_F(PagesTest, PrivacyShowsTheLoadedSettings) {
  AppState& s = signedIn();
  // Each pair holds the one who blocks, then the one who is blocked. Alice is signed in, so her
  // count is 2.
  moderation->blocks << QPair<int, int>{alice->id, bob->id} << QPair<int, int>{alice->id, carol->id};
  server.route("GET", "/api/v1/me/two-step", [](const Request&) { return Response::error(500, "down"); });
  auto* page = open<PrivacyPage>([&s] { return new PrivacyPage(s); });
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(waitUntil([&] { return page->loaded(); }));
  settle();
  int rules = 0;
  for (const auto& [key, label] : privacy_page::rules()) {
    Row2* r = row("rule:" + key);
    ASSERT_NE(r, nullptr) << key.toStdString();
    // The server has sent no rules, and a rule that is not sent reads as "Everybody".
    EXPECT_EQ(r->value(), "Everybody");
    ++rules;
  }
  // Without this count the loop would also pass on an empty rule list.
  EXPECT_EQ(rules, 9);
  EXPECT_EQ(row("blockedRow")->value(), "2");
  EXPECT_EQ(row("awayRow")->value(), "12 months");
  EXPECT_EQ(row("autoDeleteRow")->value(), "Off");
  // Two-step and passkeys failing keep the first values.
  EXPECT_EQ(row("twoStepRow")->value(), "Off");
  EXPECT_EQ(row("passwordRow")->value(), "Change");
  EXPECT_EQ(row("passkeyRow")->value(), "Off");
  // No passcode: neither the biometric nor the key row.
  EXPECT_EQ(row("biometricRow"), nullptr);
  EXPECT_EQ(row("securityKeyRow"), nullptr);
}

TEST_F(PagesTest, ClosingAPushedPageLoadsAgain) {
  AppState& s = signedIn();
  auto* page = open<PrivacyPage>([&s] { return new PrivacyPage(s); });
  ASSERT_TRUE(waitUntil([&] { return page->loaded(); }));
  settle();
  EXPECT_EQ(row("blockedRow")->value(), "0");
  tap(row("blockedRow"));
  settle();
  ASSERT_NE(qobject_cast<BlockedPage*>(nav->top()), nullptr);
  // The data changes on the server while the privacy page is covered, so the page can only learn
  // of it by loading again. The log is cleared next so that it holds just the requests made after
  // the pop.
  moderation->blocks << QPair<int, int>{alice->id, bob->id};
  alice->secondPassword = "moon";
  server.clearLog();
  nav->pop();
  ASSERT_TRUE(waitUntil([&] { return page->blocked() == 1 && page->twoStep(); }));
  // The order is part of the check: privacy first, then two-step, then passkeys. Only the first
  // three lines are compared, so further requests may follow.
  EXPECT_EQ(requestLines().filter("/me/").mid(0, 3),
            (QStringList{"GET /api/v1/me/privacy", "GET /api/v1/me/two-step", "GET /api/v1/me/passkeys"}));
  settle();
  EXPECT_EQ(row("blockedRow")->value(), "1");
  EXPECT_EQ(row("twoStepRow")->value(), "On");
  // The password page learns whether a password is set.
  tap(row("passwordRow"));
  settle();
  auto* password = qobject_cast<PasswordPage*>(nav->top());
  ASSERT_NE(password, nullptr);
  // The value comes from the reload, since the second password was set after the page first
  // opened.
  EXPECT_TRUE(password->hasPassword());
}

TEST_F(PagesTest, AFirstFailureOffersTryAgain) {
  AppState& s = signedIn();
  // The fault applies to one GET, so the retry further down gets the real answer.
  server.fault("/api/v1/me/privacy", Response::error(500, "the database is down"), 1, "GET");
  auto* page = open<PrivacyPage>([&s] { return new PrivacyPage(s); });
  ASSERT_TRUE(waitUntil([&] { return page->error().has_value(); }));
  settle();
  ASSERT_NE(find<QLabel>("loadError"), nullptr);
  EXPECT_EQ(find<QLabel>("loadError")->text(), *page->error());
  EXPECT_FALSE(page->error()->isEmpty());
  tap(find<QPushButton>("tryAgain"));
  ASSERT_TRUE(waitUntil([&] { return page->loaded(); }));
  settle();
  EXPECT_EQ(find("loadError"), nullptr);
  // A later failure changes nothing on screen.
  server.fault("/api/v1/me/privacy", Response::error(500, "again"), 1, "GET");
  // Loads directly, because the button to try again is gone once the page has loaded.
  run(page->_load());
  settle();
  EXPECT_TRUE(page->loaded());
  EXPECT_NE(row("awayRow"), nullptr);
}

TEST_F(PagesTest, PrivacyAnswersOfTheWrongShapeNeverCrash) {
  // In turn: JSON that is cut short, a count sent as a string, rules sent as a list, a missing
  // time-out, and a list in place of the object. All are sent with status 200, so the page must
  // find the error in the content itself.
  const char* answers[] = {
      R"({"rules":{},"away_ttl_days":365)",
      R"({"rules":{},"away_ttl_days":365,"blocked":"2"})",
      R"({"rules":[],"away_ttl_days":365,"blocked":2})",
      R"({"rules":{},"blocked":2})",
      R"([1,2])",
  };
  AppState& s = signedIn();
  for (const char* body : answers) {
    server.fault("/api/v1/me/privacy", Response::raw(200, body, "application/json"), 1, "GET");
    auto* page = open<PrivacyPage>([&s] { return new PrivacyPage(s); });
    ASSERT_TRUE(waitUntil([&] { return page->error().has_value(); })) << body;
    EXPECT_FALSE(page->loaded());
    nav->pop();
    settle();
  }
  // A huge away time-out and an unknown rule value show as sent.
  server.fault("/api/v1/me/privacy",
               Response::raw(200, R"({"rules":{"calls":"friends"},"away_ttl_days":1e30,"blocked":0})",
                             "application/json"),
               1, "GET");
  // Passkeys arrive as an object and not as a list. Unlike a bad privacy answer, this does not
  // stop the page from loading; the row stays at "Off".
  server.fault("/api/v1/me/passkeys", Response::json(QJsonObject{{"n", 1}}), 1, "GET");
  auto* page = open<PrivacyPage>([&s] { return new PrivacyPage(s); });
  ASSERT_TRUE(waitUntil([&] { return page->loaded(); }));
  settle();
  EXPECT_EQ(row("rule:calls")->value(), "friends");
  // 1e30 is far beyond a 64-bit integer, so the test fixes no text and asks only that something is
  // shown.
  EXPECT_FALSE(row("awayRow")->value()->isEmpty());
  EXPECT_EQ(row("passkeyRow")->value(), "Off");
  tap(row("rule:calls"));
  settle();
  // "friends" is none of the three choices, so the sheet opens with nothing marked.
  ASSERT_EQ(options().size(), 3);
  for (OptionRow* o : options())
    EXPECT_FALSE(o->current()) << o->label().toStdString();
}

TEST_F(PagesTest, RulesAwayTimeOutAndAutoDeleteGoToTheServer) {
  AppState& s = signedIn();
  // The value is in seconds. 60 is not one of the five choices, so the row reads "1 minute" while
  // no option is marked.
  privacy->byUser[alice->id].autoDelete = 60;
  auto* page = open<PrivacyPage>([&s] { return new PrivacyPage(s); });
  ASSERT_TRUE(waitUntil([&] { return page->loaded(); }));
  settle();
  EXPECT_EQ(row("autoDeleteRow")->value(), "1 minute");
  tap(row("autoDeleteRow"));
  settle();
  ASSERT_EQ(options().size(), 5);
  for (OptionRow* o : options())
    EXPECT_FALSE(o->current());
  tap(options()[3]);  // "1 week"
  // One week is 7 × 24 × 60 × 60 = 604800 seconds.
  ASSERT_TRUE(waitUntil([&] { return page->autoDelete() == 604800; }));
  // Only the field that changed is sent, so one setting cannot overwrite another.
  EXPECT_EQ(lastBody("PATCH", "/api/v1/me/privacy"), R"({"auto_delete":604800})");
  settle();

  tap(row("rule:calls"));
  settle();
  ASSERT_EQ(options().size(), 3);
  EXPECT_FALSE(options()[0]->current());  // not sent: none marked
  tap(options()[2]);                      // "Nobody"
  ASSERT_TRUE(waitUntil([&] { return page->ruleValues().value("calls") == "nobody"; }));
  EXPECT_EQ(lastBody("PATCH", "/api/v1/me/privacy"), R"({"rules":{"calls":"nobody"}})");
  settle();
  EXPECT_EQ(row("rule:calls")->value(), "Nobody");
  // The current value again still sends.
  const qsizetype before = server.requests("PATCH", "/api/v1/me/privacy").size();
  tap(row("rule:calls"));
  settle();
  EXPECT_TRUE(options()[2]->current());
  tap(options()[2]);
  ASSERT_TRUE(waitUntil([&] { return server.requests("PATCH", "/api/v1/me/privacy").size() == before + 1; }));
  settle();
  // A refusal keeps the old value and reaches the global handler.
  server.fault("/api/v1/me/privacy", Response::error(500, "no rules today"), 1, "PATCH");
  tap(row("rule:calls"));
  settle();
  tap(options()[0]);
  ASSERT_TRUE(waitUntil([&] { return !uncaught.isEmpty(); }));
  settle();
  EXPECT_EQ(page->ruleValues().value("calls"), "nobody");
  EXPECT_TRUE(uncaught.last().contains("no rules today", Qt::CaseInsensitive))
      << uncaught.last().toStdString();

  tap(row("awayRow"));
  settle();
  ASSERT_EQ(options().size(), 5);
  // The server's value of 365 days is the fourth choice and is marked, unlike the rule that was
  // never sent.
  EXPECT_TRUE(options()[3]->current());  // 365 days
  tap(options()[1]);                     // 90 days
  ASSERT_TRUE(waitUntil([&] { return page->awayDays() == 90; }));
  EXPECT_EQ(lastBody("PATCH", "/api/v1/me/privacy"), R"({"away_ttl_days":90})");
  settle();
  EXPECT_EQ(row("awayRow")->value(), "3 months");

  // An auto-delete refusal: the notice, and the value stays.
  server.fault("/api/v1/me/privacy", Response::error(500, "no timer"), 1, "PATCH");
  tap(row("autoDeleteRow"));
  settle();
  tap(options()[0]);
  // This refusal is shown to the user as a notice, whereas the refused rule change above went to
  // the uncaught handler.
  ASSERT_TRUE(waitUntil([&] { return notice().contains("no timer", Qt::CaseInsensitive); }))
      << notice().toStdString();
  EXPECT_EQ(page->autoDelete(), 604800);
}

TEST_F(PagesTest, PasscodeAcceptsOnlyFourToEightDigitsAndStoresAVerifier) {
  AppState& s = signedIn();
  auto* page = open<PrivacyPage>([&s] { return new PrivacyPage(s); });
  ASSERT_TRUE(waitUntil([&] { return page->loaded(); }));
  settle();
  // Too short, a letter in the middle, empty, and digits from another script.
  const QString wrong[] = {"123", "12a4", "", QString::fromUtf8("\u0661\u0662\u0663\u0664")};
  for (const QString& code : wrong) {
    tap(row("passcodeRow"));
    settle();
    auto* field = find<QLineEdit>("dialogField");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field->placeholderText(), QString::fromUtf8("4\u20138 digits"));
    field->setText(code);
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(
        waitUntil([&] { return notice() == QString::fromUtf8("The passcode must be 4\u20138 digits"); }));
    EXPECT_TRUE(s.pref(prefs::passcode).isEmpty());
    // Each wrong code brings the same notice. 2.5 s of clock time let it go away, or the next
    // round's wait would be met by the old one.
    settle(25);
  }
  // A pasted megabyte is cut at eight characters.
  tap(row("passcodeRow"));
  settle();
  auto* field = find<QLineEdit>("dialogField");
  ASSERT_NE(field, nullptr);
  // insert() puts text in as a paste does. Of the 1,048,576 characters, 8 remain.
  field->insert(QString(1 << 20, QChar('1')));
  EXPECT_EQ(field->text().size(), 8);
  field->setText("12345678");
  // The field is full, so the ninth digit is dropped and does not push out another.
  field->insert("9");
  EXPECT_EQ(field->text(), "12345678");
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return !s.pref(prefs::passcode).isEmpty(); }));
  const QString stored = s.pref(prefs::passcode);
  // What is stored is an Argon2id hash string from which the code can be checked but not read
  // back.
  EXPECT_TRUE(stored.startsWith("$argon2id$")) << stored.toStdString();
  EXPECT_FALSE(stored.contains("12345678"));
  EXPECT_TRUE(lock::verify("12345678", stored));
  ASSERT_TRUE(waitUntil([&] { return notice() == "Larkspur will ask for the passcode when it starts."; }));
  settle();
  ASSERT_NE(row("biometricRow"), nullptr);
  EXPECT_EQ(row("securityKeyRow"), nullptr);  // no key transport here

  // The lock screen opens with it.
  s.locked = true;
  // Checks the stored value from the other side: the lock screen accepts the code that the
  // settings page saved.
  auto* lockScreen = new LockScreen(s, window.get());
  lockScreen->show();
  lockScreen->field()->setText("12345678");
  lockScreen->_try();
  ASSERT_TRUE(waitUntil([&] { return !s.locked; }));
  // The lock screen is a child of the same window, so it has to go before the rows of the page are
  // used again.
  delete lockScreen;

  // Turning off asks, stores "" and keeps "lock.biometric".
  run(s.setPref("lock.biometric", true));
  settle();
  tap(row("passcodeRow"));
  settle();
  Dialog* d = shown<Dialog>();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->buttons().size(), 2);
  EXPECT_EQ(d->buttons()[1]->text(), "Turn off");
  tap(d->buttons()[1]);
  ASSERT_TRUE(waitUntil([&] { return s.pref(prefs::passcode).isEmpty(); }));
  // The biometric choice outlives the passcode; only its row disappears, as it needs a passcode to
  // be shown.
  EXPECT_TRUE(s.pref<bool>("lock.biometric", false));
  settle();
  EXPECT_EQ(row("biometricRow"), nullptr);
}

// A passcode set in the open app is asked at the next start or lock, as its
// notice says: the app stays open. The flag stands as at a start without one.
TEST_F(PagesTest, ANewPasscodeDoesNotLockTheOpenApp) {
  AppState& s = signedIn();
  s.locked = true;
  auto* page = open<PrivacyPage>([&s] { return new PrivacyPage(s); });
  ASSERT_TRUE(waitUntil([&] { return page->loaded(); }));
  settle();
  windowClick(row("passcodeRow"));
  settle();
  auto* field = find<QLineEdit>("dialogField");
  ASSERT_NE(field, nullptr);
  field->setText("2468");
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return notice() == "Larkspur will ask for the passcode when it starts."; }));
  EXPECT_FALSE(s.pref(prefs::passcode).isEmpty());
  // Now that a passcode exists, a flag left standing would bring up the lock screen, so saving
  // must clear it.
  EXPECT_FALSE(s.locked) << "the lock would show at once";
  // A later lock asks for it.
  s.lock();
  EXPECT_TRUE(s.locked);
}

TEST_F(PagesTest, BiometricUnlockNeedsThePassingCheck) {
  // The owner is declared before the scope that installs it, so it is still alive when the scope
  // ends.
  FakeDeviceOwner owner;
  OwnerScope scope(owner);
  AppState& s = signedIn();
  // The biometric row is shown only when a passcode is set.
  run(s.setPref("passcode", lock::makeVerifier("1234")));
  auto* page = open<PrivacyPage>([&s] { return new PrivacyPage(s); });
  ASSERT_TRUE(waitUntil([&] { return page->loaded(); }));
  settle();
  owner.answer = OwnerCheck::refused;
  tap(find<ToggleSwitch>("biometricSwitch"));
  ASSERT_TRUE(waitUntil([&] {
    return notice() == "Face ID or fingerprint is not set up on this device, or was not recognised.";
  }));
  settle();
  EXPECT_FALSE(s.pref<bool>("lock.biometric", false));
  // A refused check must leave the switch off as well as the preference, or the page would show a
  // lock that is not there.
  EXPECT_FALSE(find<ToggleSwitch>("biometricSwitch")->isOn());
  EXPECT_EQ(owner.reasons.last(), "Unlock Larkspur");
  owner.answer = OwnerCheck::passed;
  tap(find<ToggleSwitch>("biometricSwitch"));
  ASSERT_TRUE(waitUntil([&] { return s.pref<bool>("lock.biometric", false); }));
  settle();
  const int asked = int(owner.reasons.size());
  tap(find<ToggleSwitch>("biometricSwitch"));  // off: no check
  ASSERT_TRUE(waitUntil([&] { return !s.pref<bool>("lock.biometric", true); }));
  // Only turning on asks for the owner; the number of checks stays the same when turning off.
  EXPECT_EQ(owner.reasons.size(), asked);
}

TEST_F(PagesTest, TheSecurityKeyRowNeedsAPasscodeAndATransport) {
  SoftU2f token;
  // Created before the page opens, so that the page finds a key transport when it looks for one.
  SoftUsbChannel channel(token);
  AppState& s = signedIn();
  auto* page = open<PrivacyPage>([&s] { return new PrivacyPage(s); });
  ASSERT_TRUE(waitUntil([&] { return page->keyAvailable(); }));
  settle();
  EXPECT_EQ(row("securityKeyRow"), nullptr);  // no passcode
  // Written straight to the preferences: the open page has to notice the change and show the row
  // without being opened again.
  run(s.setPref("passcode", lock::makeVerifier("1234")));
  settle();
  ASSERT_NE(row("securityKeyRow"), nullptr);
  EXPECT_EQ(row("securityKeyRow")->value(), "Off");
  EXPECT_EQ(row("securityKeyRow")->subtitle(), QString::fromUtf8("YubiKey \u00b7 NFC, USB"));

  // The first attempt fails while talking to the key. Nothing may be enrolled after that, and a
  // second tap must be able to start over.
  channel.exchangeError = QStringLiteral("the key fell out");
  tap(row("securityKeyRow"));
  ASSERT_TRUE(waitUntil([&] { return !notice().isEmpty(); }));
  EXPECT_FALSE(SecurityKey::enrolled(s));
  // Gives the error notice time to go before the next attempt brings its own.
  settle(25);
  channel.exchangeError.reset();
  tap(row("securityKeyRow"));
  ASSERT_TRUE(
      waitUntil([&] { return notice() == "Security key added. Tap it on the lock screen to unlock."; }));
  EXPECT_TRUE(SecurityKey::enrolled(s));
  settle();
  EXPECT_EQ(row("securityKeyRow")->value(), "On");

  // With a key enrolled, the same row asks for its removal and does not enrol again.
  tap(row("securityKeyRow"));
  settle();
  Dialog* d = shown<Dialog>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->buttons()[1]->text(), "Remove");
  tap(d->buttons()[1]);
  ASSERT_TRUE(waitUntil([&] { return !SecurityKey::enrolled(s); }));
  settle();
  EXPECT_EQ(row("securityKeyRow")->value(), "Off");
}

TEST_F(PagesTest, DeletingTheAccountNeedsThePassword) {
  AppState& s = signedIn();
  auto* page = open<PrivacyPage>([&s] { return new PrivacyPage(s); });
  ASSERT_TRUE(waitUntil([&] { return page->loaded(); }));
  settle();
  tap(row("deleteRow"));
  settle();
  Dialog* d = shown<Dialog>();
  ASSERT_NE(d, nullptr);
  auto* field = d->findChild<QLineEdit*>("deletePassword");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  // The page does not check for an empty password itself. It sends it, the server refuses, and the
  // dialog stays open with the error and a field that can be used again.
  tap(d->buttons()[1]);  // an empty field still asks
  ASSERT_TRUE(waitUntil([&] { return d->findChild<QLabel*>("deleteError")->isVisible(); }));
  EXPECT_EQ(lastBody("POST", "/api/v1/me/delete"), R"({"password":""})");
  EXPECT_EQ(shown<Dialog>(), d);
  EXPECT_TRUE(field->isEnabled());
  EXPECT_TRUE(s.account.has_value());
  // A tap outside does not close it.
  QTest::mouseClick(d, Qt::LeftButton, {}, QPoint(2, 2));
  settle();
  EXPECT_EQ(shown<Dialog>(), d);

  field->setText("secret");
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return !s.account.has_value(); }));
  settle();
  EXPECT_EQ(privacy->deleted, QList<int>{alice->id});
  // Deleting the account signs out and takes the navigator back to its root page.
  EXPECT_EQ(nav->depth(), 1);
}

TEST_F(PagesTest, BlockedUsersBlockAndUnblock) {
  AppState& s = signedIn();
  // What the directory holds; the sheet never loads it itself.
  s.directory = {lk::User::fromJson(bob->toJson()), lk::User::fromJson(carol->toJson())};
  moderation->blocks << QPair<int, int>{alice->id, bob->id};
  auto* page = open<BlockedPage>([&s] { return new BlockedPage(s); });
  ASSERT_TRUE(waitUntil([&] { return page->users().size() == 1; }));
  settle();
  tap(find<QPushButton>("blockAction"));
  settle();
  BottomSheet* sheet = shown<BottomSheet>();
  ASSERT_NE(sheet, nullptr);
  // Bob is blocked already, so the sheet must not offer him.
  EXPECT_EQ(sheet->findChild<QWidget*>(QStringLiteral("user%1").arg(bob->id)), nullptr);
  QWidget* pick = sheet->findChild<QWidget*>(QStringLiteral("user%1").arg(carol->id));
  ASSERT_NE(pick, nullptr);
  server.clearLog();
  tap(pick);
  ASSERT_TRUE(waitUntil([&] { return page->users().size() == 2; }));
  EXPECT_EQ(lastBody("POST", "/api/v1/blocks"), QStringLiteral(R"({"user_id":%1})").arg(carol->id));
  // The page does not add Carol by itself: after the POST it reads the whole list again.
  EXPECT_EQ(requestLines().filter("/blocks"), (QStringList{"POST /api/v1/blocks", "GET /api/v1/blocks"}));
  settle();
  server.clearLog();
  // Either of the two users may come first, so the checks look only at how many are left and at
  // the start of the request path.
  QPushButton* unblock = find<QPushButton>("unblock");
  ASSERT_NE(unblock, nullptr);
  tap(unblock);
  ASSERT_TRUE(waitUntil([&] { return page->users().size() == 1; }));
  EXPECT_EQ(requestLines().filter("/blocks").size(), 2);
  EXPECT_TRUE(requestLines().filter("/blocks")[0].startsWith("DELETE /api/v1/blocks/"));
  // A list of the wrong shape is not taken; the old one stays.
  server.fault("/api/v1/blocks", Response::json(QJsonObject{{"x", 1}}), 1, "GET");
  // Detached, so the error goes to the uncaught handler and is not thrown into the test.
  detached(page->_load());
  ASSERT_TRUE(waitUntil([&] { return !uncaught.isEmpty(); }));
  EXPECT_EQ(page->users().size(), 1);
}

}  // namespace
}  // namespace lk::test
