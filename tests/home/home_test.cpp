// The home screen against the test server: the one- and two-pane frame by
// width, the open-chat sequence across the layout switch, the shortcuts, the
// developer switches, the sidebar's tabs and badge, and the header kit.
// Renders to PNG under the build folder's screenshots/home.

#include "common/app_window.h"
#include "common/shots.h"
#include "core/state_support.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "base/host.h"
#include "common/pixels.h"
#include "common/window_click.h"
#include "conversation/bubble.h"
#include "conversation/chat.h"
#include "conversation/text_tail.h"
#include "conversation/chat_header.h"
#include "conversation/composer.h"
#include "stickers/emoji_panel.h"
#include "home/bulk_edit.h"
#include "home/chat_row.h"
#include "home/chats_section.h"
#include "home/contacts_section.h"
#include "home/home.h"
#include "home/sidebar.h"
#include "kit/glass.h"
#include "kit/icons.h"
#include "kit/sheet.h"
#include "kit/motion.h"
#include "kit/motion_views.h"
#include "kit/navigator.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "kit/wallpapers.h"
#include "music/mini_player.h"
#include "server/chat_info_routes.h"
#include "server/chat_routes.h"
#include "settings/chat_info.h"
#include "settings/privacy_page.h"
#include "settings/settings.h"
#include "server/privacy_routes.h"
#include "server/search_routes.h"
#include "shared/header.h"
#include "common/app_window.h"
#include "common/window_click.h"
#include "shared/settings_page.h"

using namespace lk;
using namespace lk::test;

namespace {

// Sets environment variables for a scope.
class Env {
 public:
  explicit Env(QList<std::pair<const char*, QByteArray>> vars) : _vars(std::move(vars)) {
    for (const auto& [name, value] : _vars)
      qputenv(name, value);
  }
  ~Env() {
    for (const auto& [name, value] : _vars)
      qunsetenv(name);
  }

 private:
  QList<std::pair<const char*, QByteArray>> _vars;
};

class HomeTest : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    installChatRoutes(server);
    carol = &server.store().addUser("carol", "secret", "Carol Lane");
    Store& store = server.store();
    bobChat = store.addChat("private", {alice->id, bob->id}).id;
    groupChat = store.addChat("group", {alice->id, bob->id, carol->id}, "Garden club").id;
  }

  void TearDown() override {
    window.reset();
    StateFixture::TearDown();
  }

  AppState& signedIn() {
    storeAccounts({accountOf(*alice)}, std::nullopt);
    AppState& s = make();
    loadAndConnect(s);
    s.locked = false;
    EXPECT_TRUE(waitUntil([&] { return s.chatsLoaded && !s.chats.isEmpty(); }));
    return s;
  }

  // The home screen as the root page of a navigator filling a window of that width.
  HomeScreen& show(AppState& s, int width, int height = 780) {
    window = std::make_unique<QWidget>();
    motion::setAnimationsEnabled(window.get(), false);
    theme.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    theme.setMode(ThemeMode::dark);
    theme.attach(window.get());
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    nav = new Navigator(window.get());
    layout->addWidget(nav);
    home = new HomeScreen(s, s.account->key());
    nav->setRoot(home);
    window->resize(width, height);
    window->show();
    window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.get(), int(lk::test::kWaitLimit.count())));
    processEvents();
    return *home;
  }

  // As at start-up: the window has its size before the screen is built in it.
  HomeScreen& showSized(AppState& s, QSize size, ThemeMode mode) {
    window = std::make_unique<QWidget>();
    motion::setAnimationsEnabled(window.get(), false);
    theme.setMode(mode);
    clock.advance(theme::kThemeChange);
    theme.attach(window.get());
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    nav = new Navigator(window.get());
    layout->addWidget(nav);
    window->resize(size);
    home = new HomeScreen(s, s.account->key(), nav);
    nav->setRoot(home);
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get(), int(lk::test::kWaitLimit.count())));
    processEvents();
    return *home;
  }

  void resizeTo(int width) {
    window->resize(width, window->height());
    processEvents();
    processEvents();
  }

  void keys(Qt::Key key) {
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
    QTest::keyClick(target, key, Qt::ControlModifier);
    processEvents();
  }

  // The home screen the app's root shows in the window.
  static HomeScreen* rootHome(AppWindow& w) {
    w.settle();
    for (HomeScreen* h : w.widget()->findChildren<HomeScreen*>())
      if (h->isVisibleTo(w.widget())) return h;
    return nullptr;
  }

  void tapTab(SideTab tab) {
    TabBar* bar = home->sidebar()->tabBar();
    QWidget* strip = bar->findChild<QWidget*>("tabStrip");
    ASSERT_TRUE(strip);
    const QPoint at = strip->mapFrom(bar, bar->cellCentre(tab));
    QTest::mouseClick(strip, Qt::LeftButton, {}, at);
    processEvents();
  }

  ChatView* topChat() const { return qobject_cast<ChatView*>(nav->top()); }

  void shot(const QString& name) {
    processEvents(50ms);
    saveShot(window.get(), QCoreApplication::applicationDirPath() + "/../screenshots/home", name);
  }

  test::User* carol = nullptr;
  int bobChat = 0;
  int groupChat = 0;
  ThemeController theme;
  std::unique_ptr<QWidget> window;
  Navigator* nav = nullptr;
  HomeScreen* home = nullptr;
};

}  // namespace

TEST(HomeRules, LayoutWidthsAndTabCells) {
  EXPECT_FALSE(HomeScreen::isWide(719.9));
  EXPECT_TRUE(HomeScreen::isWide(720));
  struct Side {
    double window, sidebar;
  };
  for (const Side& c : {Side{800, 300}, Side{1000, 320}, Side{1500, 380}, Side{720, 300}})
    EXPECT_DOUBLE_EQ(HomeScreen::sidebarWidth(c.window), c.sidebar) << c.window;

  struct Cell {
    double available;
    int tabs;
    double width;
  };
  for (const Cell& c : {Cell{300, 5, 53.6}, Cell{380, 3, 96}, Cell{300, 4, 67}, Cell{1000, 5, 76},
                        Cell{100, 5, 52}, Cell{100, 3, 56}, Cell{1000, 4, 84}})
    EXPECT_NEAR(sidebar::cellWidth(c.available, c.tabs), c.width, 1e-9) << c.available << " / " << c.tabs;

  EXPECT_EQ(sidebar::barBottom(0), 10);
  EXPECT_EQ(sidebar::contentInset(0), 92);
  EXPECT_EQ(sidebar::edgeHeight(0), 96);
  EXPECT_EQ(sidebar::barBottom(20), 14);
  EXPECT_EQ(sidebar::contentInset(20), 96);
}

TEST(HomeRules, BadgeCountsUnmutedChatsOnly) {
  const auto chat = [](qint64 unread, bool muted = false, bool archived = false) {
    lk::Chat c;
    c.unread = unread;
    c.muted = muted;
    c.archived = archived;
    return c;
  };
  struct Case {
    const char* name;
    QList<lk::Chat> chats;
    QString badge;
  };
  const QList<Case> cases = {
      {"nothing unread", {chat(0), chat(0)}, ""},
      {"99", {chat(90), chat(9)}, "99"},
      {"100", {chat(60), chat(40)}, "99+"},
      {"a muted chat adds nothing", {chat(3), chat(500, true)}, "3"},
      {"an archived unmuted chat counts", {chat(3), chat(4, false, true)}, "7"},
      {"a negative count counts 0", {chat(-50), chat(2)}, "2"},
      {"only negative", {chat(-1)}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sidebar::badgeText(sidebar::unreadCount(c.chats)), c.badge) << c.name;
}

TEST(HomeRules, TabAndPageNames) {
  EXPECT_EQ(sidebar::tabNamed("calls"), SideTab::calls);
  EXPECT_EQ(sidebar::tabNamed("Calls"), std::nullopt);
  EXPECT_EQ(sidebar::tabName(SideTab::settings), "settings");
  const QStringList names = {"profile",  "editProfile", "general",  "notifications", "privacy", "data",
                             "sessions", "appearance",  "language", "stickers",      "folders", "server"};
  ASSERT_EQ(settings::allPages().size(), 12);
  for (int i = 0; i < names.size(); ++i) {
    EXPECT_EQ(settings::pageName(settings::allPages()[i]), names[i]);
    EXPECT_EQ(settings::pageNamed(names[i]), settings::allPages()[i]);
  }
  EXPECT_EQ(settings::pageNamed("talvInvite"), std::nullopt);
}

TEST_F(HomeTest, FrameFollowsTheWindowWidth) {
  AppState& s = signedIn();
  HomeScreen& h = show(s, 1000);
  EXPECT_EQ(h.wide(), true);
  EXPECT_EQ(h.card()->geometry(), QRect(12, 12, 320, 780 - 24));
  EXPECT_TRUE(h.pane()->isVisible());
  EXPECT_EQ(h.pane()->geometry().left(), 12 + 320) << "the pane touches the card";
  EXPECT_EQ(h.paneKey(), "empty");
  EXPECT_TRUE(qobject_cast<EmptyPane*>(h.pane()->pane()));
  EXPECT_EQ(h.sidebar()->tabBar()->tabs().size(), 5);
  EXPECT_NEAR(h.sidebar()->tabBar()->cell(), (320 - 32) / 5.0, 1e-9);

  for (const auto& [width, card] : {std::pair{800, 300}, std::pair{1500, 380}}) {
    resizeTo(width);
    EXPECT_EQ(h.card()->width(), card) << width;
  }
  resizeTo(719);
  EXPECT_EQ(h.wide(), false);
  EXPECT_EQ(h.card()->geometry(), h.rect()) << "narrow: the sidebar alone fills the window";
  EXPECT_FALSE(h.pane()->isVisible());
  resizeTo(720);
  EXPECT_EQ(h.wide(), true);
}

// Wide, a chat opened over the empty pane: once the switch has played, only
// the chat is left in the pane.
TEST_F(HomeTest, OpeningAChatLeavesNoEmptyPaneBehind) {
  AppState& s = signedIn();
  HomeScreen& h = show(s, 1000);
  ASSERT_TRUE(qobject_cast<EmptyPane*>(h.pane()->pane()));
  const lk::Chat* chat = s.chatById(groupChat);
  ASSERT_TRUE(chat);
  h._openChat(*chat, true);
  processEvents();
  for (int i = 0; i < 30; ++i) {
    clock.advance(20);
    processEvents();
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(qobject_cast<EmptyPane*>(h.pane()->pane()));
  EXPECT_TRUE(h.pane()->findChildren<EmptyPane*>().isEmpty());
}

// Narrow, open a chat → 900: popped, pane "<account>/<id>" → 600: pushed
// again → back: no open chat → wide: "empty".
TEST_F(HomeTest, OpenChatAcrossTheLayoutSwitch) {
  AppState& s = signedIn();
  HomeScreen& h = show(s, 600);
  const lk::Chat* chat = s.chatById(groupChat);
  ASSERT_TRUE(chat);
  h._openChat(*chat, false);
  processEvents();
  ASSERT_EQ(nav->depth(), 2);
  ASSERT_TRUE(topChat());
  EXPECT_EQ(topChat()->chatId(), groupChat);
  EXPECT_FALSE(topChat()->embedded());
  EXPECT_EQ(s.openChatId, groupChat);

  // The shortcuts belong to the home screen, not to the page over it.
  topChat()->setFocus();
  keys(Qt::Key_Comma);
  EXPECT_EQ(h.tab(), SideTab::chats);

  resizeTo(900);
  EXPECT_EQ(nav->depth(), 1) << "the pushed chat closes";
  EXPECT_EQ(s.openChatId, groupChat) << "the open chat stays for the pane";
  EXPECT_EQ(h.paneKey(), s.account->key() + "/" + QString::number(groupChat));
  auto* embedded = qobject_cast<ChatView*>(h.pane()->pane());
  ASSERT_TRUE(embedded);
  EXPECT_TRUE(embedded->embedded());

  resizeTo(600);
  ASSERT_EQ(nav->depth(), 2) << "pushed again";
  ASSERT_TRUE(topChat());
  EXPECT_EQ(topChat()->chatId(), groupChat);

  auto* back = topChat()->findChild<IconTap*>("back");
  ASSERT_TRUE(back);
  back->tap();
  processEvents();
  EXPECT_EQ(nav->depth(), 1);
  EXPECT_FALSE(s.openChatId) << "closing a pushed chat clears the open chat";
  resizeTo(1000);
  EXPECT_EQ(h.paneKey(), "empty");
}

TEST_F(HomeTest, SettingsTabKeepsThePaneAndNarrowingPushesNothing) {
  AppState& s = signedIn();
  HomeScreen& h = show(s, 1180);
  h._openChat(*s.chatById(bobChat), true);
  processEvents();
  const QString chatKey = s.account->key() + "/" + QString::number(bobChat);
  EXPECT_EQ(h.paneKey(), chatKey);
  keys(Qt::Key_Comma);
  EXPECT_EQ(h.tab(), SideTab::settings);
  EXPECT_EQ(h.paneKey(), "settings");
  auto* detail = qobject_cast<SettingsDetail*>(h.pane()->pane());
  ASSERT_TRUE(detail);
  EXPECT_FALSE(detail->pushed());
  EXPECT_EQ(detail->page(), SettingsPage::profile);

  // A settings row opens its page in the pane, highlighted in the list.
  auto* list = qobject_cast<SettingsList*>(h.sidebar()->content());
  ASSERT_TRUE(list);
  QWidget* row = list->rowOf(SettingsPage::appearance);
  QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
  processEvents();
  EXPECT_EQ(h.page(), SettingsPage::appearance);
  EXPECT_EQ(qobject_cast<SettingsDetail*>(h.pane()->pane())->page(), SettingsPage::appearance);
  EXPECT_EQ(list->selected(), SettingsPage::appearance);

  resizeTo(600);
  EXPECT_EQ(nav->depth(), 1) << "nothing is pushed on the settings tab";
  EXPECT_EQ(s.openChatId, bobChat);
  auto* narrowList = qobject_cast<SettingsList*>(h.sidebar()->content());
  ASSERT_TRUE(narrowList);
  EXPECT_FALSE(narrowList->selected()) << "no row is highlighted in the narrow layout";

  // Narrow, a settings row pushes its page.
  row = narrowList->rowOf(SettingsPage::privacy);
  QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
  processEvents();
  ASSERT_EQ(nav->depth(), 2);
  auto* pushed = qobject_cast<SettingsDetail*>(nav->top());
  ASSERT_TRUE(pushed);
  EXPECT_TRUE(pushed->pushed());
  EXPECT_EQ(pushed->page(), SettingsPage::privacy);
  // Its own header is the only one: one back key, and Escape goes back too.
  EXPECT_EQ(pushed->findChildren<QPushButton*>(QStringLiteral("back")).size(), 0);
  ASSERT_TRUE(pushed->findChild<QWidget*>(QStringLiteral("settingsBack")));
  processEvents();
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : pushed, Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] {
    clock.advance(100);
    return nav->depth() == 1 && !nav->isTransitioning();
  }));
  // The list may have been built again meanwhile: its row is looked up anew.
  narrowList = qobject_cast<SettingsList*>(h.sidebar()->content());
  ASSERT_TRUE(narrowList);
  row = narrowList->rowOf(SettingsPage::privacy);
  QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
  processEvents();
  ASSERT_EQ(nav->depth(), 2);
  pushed = qobject_cast<SettingsDetail*>(nav->top());
  ASSERT_TRUE(pushed);
  // In the narrowest window, beside the window's own buttons, the title shows
  // whole: the sides are no wider than the back key where no Edit key stands.
  host::windowControls().set(84);
  resizeTo(420);
  auto* title = pushed->findChild<QLabel*>(QStringLiteral("settingsTitle"));
  ASSERT_TRUE(title);
  ASSERT_TRUE(waitUntil([&] {
    clock.advance(100);
    return title->fontMetrics().horizontalAdvance(title->text()) <= title->width();
  })) << title->text().toStdString()
      << " in " << title->width();
  EXPECT_EQ(title->text(), settings::pageTitle(SettingsPage::privacy));
  // and the back key beside it is whole.
  QWidget* backKey = pushed->findChild<QWidget*>(QStringLiteral("settingsBack"));
  ASSERT_TRUE(backKey);
  EXPECT_GE(backKey->parentWidget()->width(), backKey->width());
  host::windowControls().set(0);
  resizeTo(1000);
  EXPECT_EQ(nav->depth(), 1);
  tapTab(SideTab::chats);
  EXPECT_EQ(h.paneKey(), chatKey) << "the chat shows again without reopening it";
}

// A page pushed over the settings list in a narrow window: its round glass
// back key shows as a circle on the bar, the corners of its box the bar's own
// colour, in both themes.
TEST_F(HomeTest, APushedSettingsPagesBackKeyIsRoundOnItsBar) {
  AppState& s = signedIn();
  struct Case {
    const char* what;
    Brightness brightness;
    SettingsPage page;
  };
  const Case cases[] = {
      {"day_appearance", Brightness::light, SettingsPage::appearance},
      {"day_sessions", Brightness::light, SettingsPage::sessions},
      {"night_appearance", Brightness::dark, SettingsPage::appearance},
  };
  const QString dir = QCoreApplication::applicationDirPath() + "/../screenshots/home";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppWindow w(s, QSize(460, 780), [this](std::chrono::milliseconds d) { clock.advance(d); });
    w.setTheme(c.brightness);
    home = rootHome(w);
    ASSERT_TRUE(home);
    TabBar* tabs = home->sidebar()->tabBar();
    w.click(w.pointOf(tabs, tabs->cellCentre(SideTab::settings)));
    w.settle();
    SettingsList* list = nullptr;
    for (SettingsList* l : home->sidebar()->findChildren<SettingsList*>())
      if (l->isVisibleTo(w.widget())) list = l;
    ASSERT_TRUE(list);
    QWidget* row = list->rowOf(c.page);
    ASSERT_TRUE(row);
    list->findChild<QScrollArea*>()->ensureWidgetVisible(row);
    w.settle();
    ASSERT_TRUE(w.click(row));
    Navigator* navigator = w.navigator();
    SettingsDetail* pushed = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      clock.advance(100ms);
      pushed = qobject_cast<SettingsDetail*>(navigator->top());
      return pushed && pushed->page() == c.page && !navigator->isTransitioning();
    }));
    w.settle();
    QWidget* back = pushed->findChild<QWidget*>(QStringLiteral("settingsBack"));
    ASSERT_TRUE(back && w.reaches(back));
    QWidget* win = w.widget();
    const QImage shown =
        win->screen()->grabWindow(win->winId()).toImage().convertToFormat(QImage::Format_RGB32);
    const QRect box(back->mapTo(win, QPoint(0, 0)), back->size());
    // Each corner of the key's box beside the bar a few points out to its side.
    struct Corner {
      const char* name;
      QPoint at, beside;
    };
    const Corner corners[] = {
        {"top left", box.topLeft() + QPoint(1, 1), box.topLeft() + QPoint(-3, 1)},
        {"top right", box.topRight() + QPoint(-1, 1), box.topRight() + QPoint(3, 1)},
        {"bottom left", box.bottomLeft() + QPoint(1, -1), box.bottomLeft() + QPoint(-3, -1)},
        {"bottom right", box.bottomRight() + QPoint(-1, -1), box.bottomRight() + QPoint(3, -1)},
    };
    for (const Corner& corner : corners)
      EXPECT_EQ(shown.pixelColor(corner.at).name(), shown.pixelColor(corner.beside).name()) << corner.name;
    w.saveShot(dir, QStringLiteral("narrow-pushed-settings-%1").arg(c.what));
  }
}

// Ctrl+0 on settings (wide): POST "/chats/saved", Saved is open, the pane stays "settings".
TEST_F(HomeTest, CtrlZeroOpensSavedMessages) {
  AppState& s = signedIn();
  HomeScreen& h = show(s, 1180);
  keys(Qt::Key_Comma);
  ASSERT_EQ(h.tab(), SideTab::settings);
  keys(Qt::Key_0);
  ASSERT_TRUE(waitUntil(
      [&] { return s.openChatId && s.chatById(*s.openChatId) && s.chatById(*s.openChatId)->isSaved(); }));
  EXPECT_GE(indexOf("POST /api/v1/chats/saved"), 0);
  EXPECT_EQ(h.paneKey(), "settings");
  tapTab(SideTab::chats);
  EXPECT_EQ(h.paneKey(), s.account->key() + "/" + QString::number(*s.openChatId));

  // Narrow: the chat opens without a page.
  resizeTo(600);
  ASSERT_TRUE(waitUntil([&] { return nav->depth() == 2; })) << "narrowing pushes the open chat";
  nav->top()->findChild<IconTap*>("back")->tap();
  processEvents();
  home->setFocus();
  keys(Qt::Key_0);
  ASSERT_TRUE(waitUntil([&] { return s.openChatId.has_value(); }));
  EXPECT_EQ(nav->depth(), 1);

  // A refusal opens nothing; the global handler has it.
  s.openChat(std::nullopt);
  server.fault("/api/v1/chats/saved", Response::error(500, "nope"));
  const auto asked = [&] { return requestLines().count("POST /api/v1/chats/saved"); };
  const qsizetype before = asked();
  keys(Qt::Key_0);
  ASSERT_TRUE(waitUntil([&] { return asked() == before + 1; })) << requestLines().join("\n").toStdString();
  processEvents(50ms);
  EXPECT_FALSE(s.openChatId);
}

// Ctrl+K from contacts: chats tab, cursor in the search field.
TEST_F(HomeTest, CtrlKFocusesTheChatSearch) {
  AppState& s = signedIn();
  HomeScreen& h = show(s, 1180);
  tapTab(SideTab::contacts);
  ASSERT_EQ(h.tab(), SideTab::contacts);
  EXPECT_TRUE(qobject_cast<ContactsSection*>(h.sidebar()->content()));
  keys(Qt::Key_K);
  EXPECT_EQ(h.tab(), SideTab::chats);
  ChatsSection* chats = h.sidebar()->chats();
  ASSERT_TRUE(chats);
  EXPECT_EQ(QApplication::focusWidget(), chats->searchField());
}

TEST_F(HomeTest, HiddenTabsShowTheChats) {
  AppState& s = signedIn();
  HomeScreen& h = show(s, 1180);
  tapTab(SideTab::music);
  ASSERT_EQ(h.sidebar()->shownTab(), SideTab::music);
  run(s.setPref(QStringLiteral("tab.music"), false));
  processEvents();
  EXPECT_EQ(h.tab(), SideTab::music) << "the home screen's own tab stays";
  EXPECT_EQ(h.sidebar()->shownTab(), SideTab::chats);
  EXPECT_TRUE(h.sidebar()->chats());
  EXPECT_EQ(h.sidebar()->tabBar()->current(), SideTab::chats);
  EXPECT_EQ(h.sidebar()->tabBar()->tabs(),
            (QList<SideTab>{SideTab::contacts, SideTab::calls, SideTab::chats, SideTab::settings}));

  InterfaceChange noCalls;
  noCalls.callsTab = false;
  run(s.setPrefs(noCalls));
  processEvents();
  EXPECT_EQ(h.sidebar()->tabBar()->tabs().size(), 3);
  EXPECT_NEAR(h.sidebar()->tabBar()->cell(), 96, 1e-9) << "(380 - 32) / 3 clamps to 96";
}

// The bulk bar sits above the tab bar in both layouts: a press on its pills
// through the window reaches them.
TEST_F(HomeTest, TheBulkBarLiesAboveTheTabBar) {
  AppState& s = signedIn();
  for (const int width : {400, 1180}) {
    HomeScreen& h = show(s, width);
    ChatsSection* chats = h.sidebar()->chats();
    ASSERT_TRUE(chats) << width;
    chats->_setEditMode(true);
    processEvents();
    ASSERT_TRUE(chats->bulkBar() && chats->bulkBar()->isVisible()) << width;
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(reachable(chats->bulkBar()->pill(i)))
          << width << " pill " << i << " lies under "
          << widgetUnder(chats->bulkBar()->pill(i))->objectName().toStdString();
    const QRect bar(chats->bulkBar()->mapTo(window.get(), QPoint()), chats->bulkBar()->size());
    const QRect tabs(h.sidebar()->tabBar()->mapTo(window.get(), QPoint()), h.sidebar()->tabBar()->size());
    EXPECT_LE(bar.bottom(), tabs.top()) << width;
    // "Read all" pressed through the window runs and ends edit mode.
    ASSERT_TRUE(reachable(chats->bulkBar()->pill(0))) << width;
    const QPointer<ChatsSection> shown(chats);
    windowClick(chats->bulkBar()->pill(0));
    EXPECT_TRUE(waitUntil([&] { return shown && !shown->editMode(); })) << width;
  }
}

// The settings index scrolled to its end shows its foot above the floating
// tab bar, and neither it nor a settings page draws a scroll bar from a
// style sheet: they keep the style's bar, as the app's lists do.
TEST_F(HomeTest, TheSettingsFootClearsTheTabBarAndPagesKeepTheStylesScrollBar) {
  AppState& s = signedIn();
  const auto styledBars = [](QWidget* under) {
    QStringList found;
    for (QScrollBar* bar : under->findChildren<QScrollBar*>())
      if (bar->testAttribute(Qt::WA_StyleSheetTarget)) found << describeWidget(bar);
    return found.join("\n").toStdString();
  };
  for (const QSize size : {kWideWindow, kNarrowWindow}) {
    SCOPED_TRACE(size.width());
    AppWindow w(s, size, [this](std::chrono::milliseconds d) { clock.advance(d); });
    home = rootHome(w);
    ASSERT_TRUE(home);
    w.click(w.pointOf(home->sidebar()->tabBar(), home->sidebar()->tabBar()->cellCentre(SideTab::settings)));
    w.settle();
    ASSERT_EQ(home->tab(), SideTab::settings);
    SettingsList* list = nullptr;
    for (SettingsList* l : home->sidebar()->findChildren<SettingsList*>())
      if (l->isVisibleTo(w.widget())) list = l;
    ASSERT_TRUE(list);
    QScrollBar* bar = list->findChild<QScrollArea*>()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum());
    w.settle();
    QWidget* foot = list->findChild<QWidget*>("versionLine");
    ASSERT_TRUE(foot && foot->isVisibleTo(w.widget()));
    TabBar* tabs = home->sidebar()->tabBar();
    const QRect footRect(foot->mapTo(w.widget(), QPoint()), foot->size());
    const QRect tabsRect(tabs->mapTo(w.widget(), QPoint()), tabs->size());
    EXPECT_LE(footRect.bottom(), tabsRect.top());
    // Each line of the foot shows whole at the width it has, wrapped or not.
    for (QLabel* line : foot->findChildren<QLabel*>())
      EXPECT_GE(line->height(), line->heightForWidth(line->width())) << line->text().toStdString();
    EXPECT_TRUE(w.reaches(list->findChild<QWidget*>("signOutRow")));
    EXPECT_EQ(styledBars(list), "");
  }
  AppWindow w(s, kWideWindow, [this](std::chrono::milliseconds d) { clock.advance(d); });
  home = rootHome(w);
  ASSERT_TRUE(home);
  for (const SettingsPage page : settings::allPages()) {
    home->_openSettings(page, true);
    w.settle();
    EXPECT_EQ(styledBars(home->pane()), "") << settings::pageName(page).toStdString();
  }
}

// A pick sheet opened from a settings row keeps the style's scroll bar too.
TEST_F(HomeTest, APickSheetKeepsTheStylesScrollBar) {
  installPrivacyRoutes(server, installSearchRoutes(server));
  AppState& s = signedIn();
  AppWindow w(s, kWideWindow, [this](std::chrono::milliseconds d) { clock.advance(d); });
  home = rootHome(w);
  ASSERT_TRUE(home);
  w.click(w.pointOf(home->sidebar()->tabBar(), home->sidebar()->tabBar()->cellCentre(SideTab::settings)));
  w.settle();
  home->_openSettings(SettingsPage::privacy, true);
  w.settle();
  // Looked up again after each wait: a late answer can build the page anew.
  const auto shownPage = [&]() -> PrivacyPage* {
    for (PrivacyPage* p : w.widget()->findChildren<PrivacyPage*>())
      if (p->isVisibleTo(w.widget())) return p;
    return nullptr;
  };
  const auto awayRow = [&]() -> QWidget* {
    PrivacyPage* page = shownPage();
    for (QWidget* r : page ? page->findChildren<QWidget*>("awayRow") : QList<QWidget*>())
      if (r->isVisibleTo(w.widget())) return r;
    return nullptr;
  };
  ASSERT_TRUE(waitUntil([&] { return shownPage() && shownPage()->loaded(); }));
  w.settle();
  ASSERT_TRUE(awayRow());
  shownPage()->findChild<QScrollArea*>()->ensureWidgetVisible(awayRow());
  w.settle();
  ASSERT_TRUE(awayRow());
  ASSERT_TRUE(w.click(awayRow()));
  w.settle();
  BottomSheet* sheet = nullptr;
  for (BottomSheet* b : w.widget()->findChildren<BottomSheet*>())
    if (b->isVisible() && !b->isClosing()) sheet = b;
  ASSERT_TRUE(sheet);
  QStringList bars;
  QStringList styled;
  for (QScrollBar* bar : sheet->findChildren<QScrollBar*>()) {
    bars << describeWidget(bar);
    if (bar->testAttribute(Qt::WA_StyleSheetTarget)) styled << describeWidget(bar);
  }
  ASSERT_FALSE(bars.isEmpty());
  EXPECT_EQ(styled.join("\n").toStdString(), "");
}

// A scroll bar on screen while the user switches between Day and Night is
// drawn as in a window opened in the new theme from the start: the settings
// index and a settings page under their see-through scroll areas and the chat
// list.
TEST_F(HomeTest, ScrollBarsFollowASwitchBetweenDayAndNight) {
  installChatInfoRoutes(server, installSearchRoutes(server));
  Store& store = server.store();
  for (int i = 0; i < 30; ++i)
    store.addChat("group", {alice->id, bob->id}, QStringLiteral("Group %1").arg(i));
  // Enough members for the group info page to scroll.
  for (int i = 0; i < 8; ++i)
    store.chats[groupChat].members.append(store.addUser(QStringLiteral("member%1").arg(i), "pw").id);
  AppState& s = signedIn();
  // The longest vertical bar shown under a widget.
  const auto longestBar = [](AppWindow& w, QWidget* under) -> QScrollBar* {
    QScrollBar* found = nullptr;
    for (QScrollBar* bar : under->findChildren<QScrollBar*>())
      if (bar->orientation() == Qt::Vertical && bar->isVisibleTo(w.widget()) && bar->maximum() > 0 &&
          (!found || bar->height() > found->height()))
        found = bar;
    return found;
  };
  const auto settingsTab = [this](AppWindow& w) {
    w.click(w.pointOf(home->sidebar()->tabBar(), home->sidebar()->tabBar()->cellCentre(SideTab::settings)));
    w.settle();
    EXPECT_EQ(home->tab(), SideTab::settings);
  };
  // The bar of the group info page shown now.
  const auto infoBar = [&](AppWindow& w) -> QScrollBar* {
    for (ChatInfoScreen* i : w.widget()->findChildren<ChatInfoScreen*>())
      if (i->isVisibleTo(w.widget())) return longestBar(w, i);
    return nullptr;
  };
  struct Screen {
    const char* what;
    // Opens the screen and gives the bar to look at.
    std::function<QScrollBar*(AppWindow&)> open;
    // The bar again, for a screen that a switch builds anew.
    std::function<QScrollBar*(AppWindow&)> again = {};
  };
  const Screen screens[] = {
      {"settings index",
       [&](AppWindow& w) {
         settingsTab(w);
         for (SettingsList* l : home->sidebar()->findChildren<SettingsList*>())
           if (l->isVisibleTo(w.widget())) return longestBar(w, l);
         return static_cast<QScrollBar*>(nullptr);
       }},
      {"settings page",
       [&](AppWindow& w) {
         settingsTab(w);
         home->_openSettings(SettingsPage::notifications, true);
         w.settle();
         return longestBar(w, home->pane());
       }},
      {"chat list", [&](AppWindow& w) { return longestBar(w, home->sidebar()); }},
      {"group info",
       [&](AppWindow& w) {
         home->_openChat(*s.chatById(groupChat), true);
         w.settle();
         QWidget* title = nullptr;
         for (QWidget* t : home->pane()->findChildren<QWidget*>("titleBlock"))
           if (t->isVisibleTo(w.widget())) title = t;
         EXPECT_TRUE(title && w.click(title));
         w.settle();
         return infoBar(w);
       },
       infoBar},
  };
  const auto drawn = [](QScrollBar* bar) {
    bar->setValue(bar->minimum());
    return bar->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  };
  for (const Brightness to : {Brightness::light, Brightness::dark}) {
    const Brightness from = to == Brightness::light ? Brightness::dark : Brightness::light;
    for (const Screen& screen : screens) {
      SCOPED_TRACE(std::string(screen.what) + (to == Brightness::light ? ", to Day" : ", to Night"));
      QImage switched;
      {
        AppWindow w(s, kWideWindow, [this](std::chrono::milliseconds d) { clock.advance(d); });
        w.setTheme(from);
        home = rootHome(w);
        ASSERT_TRUE(home);
        QPointer<QScrollBar> bar = screen.open(w);
        ASSERT_TRUE(bar);
        w.setTheme(to);
        if (!bar && screen.again) bar = screen.again(w);
        ASSERT_TRUE(bar);
        switched = drawn(bar);
      }
      AppWindow w(s, kWideWindow, [this](std::chrono::milliseconds d) { clock.advance(d); });
      ASSERT_EQ(w.brightness(), to);
      home = rootHome(w);
      ASSERT_TRUE(home);
      QScrollBar* bar = screen.open(w);
      ASSERT_TRUE(bar);
      const QImage fresh = drawn(bar);
      ASSERT_EQ(switched.size(), fresh.size());
      // The bar's middle column, top to bottom: its track and its slider.
      const int x = fresh.width() / 2;
      QStringList differ;
      for (int y = 0; y < fresh.height(); ++y)
        if (switched.pixel(x, y) != fresh.pixel(x, y))
          differ << QStringLiteral("y %1: %2 not %3")
                        .arg(y)
                        .arg(switched.pixelColor(x, y).name(QColor::HexArgb))
                        .arg(fresh.pixelColor(x, y).name(QColor::HexArgb));
      EXPECT_EQ(switched, fresh) << differ.mid(0, 4).join("; ").toStdString();
    }
  }
}

// An accent chosen while the settings pane shows keeps every key of the pane
// and the index in it: Edit/Done, the back key and the QR key, found by name.
TEST_F(HomeTest, AnAccentChangeReachesTheSettingsKeys) {
  AppState& s = signedIn();
  AppWindow w(s, kWideWindow, [this](std::chrono::milliseconds d) { clock.advance(d); });
  home = rootHome(w);
  ASSERT_TRUE(home);
  w.click(w.pointOf(home->sidebar()->tabBar(), home->sidebar()->tabBar()->cellCentre(SideTab::settings)));
  w.settle();
  home->_openSettings(SettingsPage::profile, true);
  w.settle();
  const QColor before = ChatTheme::chat(w.widget()).accent;
  run(s.setPref(QStringLiteral("accent"), 3));
  w.settle();
  const QColor accent = ChatTheme::chat(w.widget()).accent;
  ASSERT_NE(accent, before);
  // Whether the widget draws the colour (anti-aliased text keeps it at its core).
  const auto draws = [](QWidget* widget, QColor colour) {
    const QImage image = widget->grab().toImage();
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (std::abs(c.red() - colour.red()) < 24 && std::abs(c.green() - colour.green()) < 24 &&
            std::abs(c.blue() - colour.blue()) < 24)
          return true;
      }
    return false;
  };
  const auto iconOf = [](QWidget* owner) { return owner ? owner->findChild<LkIcon*>() : nullptr; };
  auto* edit = w.widget()->findChild<QWidget*>("settingsEdit");
  ASSERT_TRUE(edit && edit->isVisibleTo(w.widget()));
  EXPECT_TRUE(draws(edit, accent));
  EXPECT_FALSE(draws(edit, before));
  ASSERT_TRUE(w.click(edit));
  w.settle();
  auto* done = w.widget()->findChild<QWidget*>("settingsDone");
  ASSERT_TRUE(done && done->isVisibleTo(w.widget()));
  EXPECT_TRUE(draws(done, accent));
  for (const char* name : {"settingsBack", "qrButton"}) {
    LkIcon* icon = iconOf(w.widget()->findChild<QWidget*>(name));
    ASSERT_TRUE(icon) << name;
    EXPECT_EQ(icon->color(), accent) << name;
  }
}

// A language switch re-translates the section on show, both ways.
TEST_F(HomeTest, ALanguageSwitchReTranslatesTheShownSection) {
  AppState& s = signedIn();
  show(s, 1180);
  const auto shownTitle = [&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the section left
    for (SideHeader* header : home->sidebar()->findChildren<SideHeader*>())
      if (header->isVisibleTo(window.get())) return header->title();
    return QString();
  };
  const auto search = [&] {
    for (QLineEdit* field : home->sidebar()->findChildren<QLineEdit*>("settingsSearch"))
      if (field->isVisibleTo(window.get())) return field->placeholderText();
    return QString();
  };
  const auto switchTo = [&](const QString& code) {
    InterfaceChange change;
    change.lang = code;
    run(s.setPrefs(change));
    processEvents();
    processEvents();
  };
  tapTab(SideTab::music);
  ASSERT_EQ(shownTitle(), "Music");
  switchTo("ru");
  EXPECT_EQ(shownTitle(), QString::fromUtf8("Музыка"));
  tapTab(SideTab::settings);
  EXPECT_EQ(shownTitle(), QString::fromUtf8("Настройки"));
  switchTo("en");
  EXPECT_EQ(shownTitle(), "Settings");
  EXPECT_EQ(search(), "Search");
  tapTab(SideTab::music);
  EXPECT_EQ(shownTitle(), "Music");
}

// The badge follows each one-chat change (a message, a read mark, a mute, a
// removal, a new chat) as a full count of the chats would.
TEST_F(HomeTest, BadgeFollowsEachChangedChatAsAFullCountWould) {
  AppState& s = signedIn();
  HomeScreen& h = show(s, 1180);
  ASSERT_GE(s.chats.size(), 2);
  TabBar* bar = h.sidebar()->tabBar();
  const auto full = [&] { return sidebar::badgeText(sidebar::unreadCount(s.chats)); };
  const qint64 a = s.chats[0].id;
  const qint64 b = s.chats[1].id;
  const qint64 me = s.me()->id;
  qint64 nextId = 900'000;
  const auto arrive = [&](qint64 chat) {
    QJsonObject m{{"id", ++nextId}, {"chat_id", chat}, {"sender_id", me + 1000}, {"text", "x"},
                  {"created_at", double(clock::now())}};
    StatePeer::handleEvent(s, QJsonObject{{"type", "message.new"}, {"payload", m}});
  };
  const auto change = [&](qint64 chat, const std::function<void(lk::Chat&)>& edit) {
    lk::Chat copy = *s.chatById(chat);
    edit(copy);
    StatePeer::upsertChat(s, copy);
  };
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"messages into a chat", [&] { arrive(a); arrive(a); arrive(b); }},
      {"a chat muted", [&] { change(b, [](lk::Chat& x) { x.muted = true; }); }},
      {"a message into the muted chat", [&] { arrive(b); }},
      {"a chat read", [&] {
         StatePeer::handleEvent(s, QJsonObject{{"type", "chat.read"},
                                               {"payload", QJsonObject{{"chat_id", a}, {"user_id", me},
                                                                       {"message_id", nextId}}}});
       }},
      {"a chat unmuted", [&] { change(b, [](lk::Chat& x) { x.muted = false; }); }},
      {"a new chat with unread messages", [&] {
         lk::Chat fresh = *s.chatById(a);
         fresh.id = 777'777;
         fresh.unread = 7;
         StatePeer::upsertChat(s, fresh);
       }},
      {"a chat with unread messages removed", [&] { run(s.deleteChat(*s.chatById(b))); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    EXPECT_EQ(bar->badge(), full());
  }
}

TEST_F(HomeTest, BadgeFollowsTheChatList) {
  AppState& s = signedIn();
  HomeScreen& h = show(s, 1180);
  for (lk::Chat& c : s.chats.edit())
    c.unread = 0;
  s.chats[0].unread = 60;
  s.chats[1].unread = 40;
  s.notify(Change::ChatRow, s.chats[0].id);
  EXPECT_EQ(h.sidebar()->tabBar()->badge(), "99+");
  TabBar* bar = h.sidebar()->tabBar();
  const auto strip = [](TabBar* b) { return b->findChild<QWidget*>("tabStrip")->grab().toImage(); };
  const QImage before = strip(bar);
  s.chats[1].muted = true;
  s.notify(Change::ChatRow, s.chats[1].id);
  EXPECT_EQ(h.sidebar()->tabBar()->badge(), "60");
  // The strip keeps its texts shaped between paints: it paints the new count.
  TabBar fresh(s, bar->tabs(), bar->current(), {}, h.sidebar());
  fresh.setAvailable(h.sidebar()->width());
  EXPECT_NE(strip(bar), before);
  EXPECT_EQ(strip(bar), strip(&fresh));
}

// A new count repaints the strip where the badge was and is: the window
// then holds what a full paint draws, with no pixel of the old count left.
TEST_F(HomeTest, TheTabBadgeRepaintedAfterACountChangeShowsAsDrawnWhole) {
  // The server counts alike, so a reload of the list finds the same counts.
  const QList<lk::test::Chat*> chats = server.store().chatsOf(alice->id);
  ASSERT_FALSE(chats.isEmpty());
  for (lk::test::Chat* c : chats)
    c->byUser[alice->id].insert("unread", 0);
  const qint64 id = chats.first()->id;
  AppState& s = signedIn();
  // The list asked again as the socket opens has come back.
  ASSERT_TRUE(waitUntil(
      [&] { return s.link == Link::online && server.requests("GET", "/api/v1/chats").size() >= 2; }));
  run(s.refreshChats());
  s.openChat(std::nullopt);
  const auto setUnread = [&](qint64 n) {
    server.store().chat(int(id))->byUser[alice->id].insert("unread", n);
    for (lk::Chat& c : s.chats.edit()) {
      if (c.id == id) c.unread = n;
    }
    s.notify(Change::ChatRow, id);
  };
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    setUnread(9);
    HomeScreen& h = showSized(s, QSize(1180, 780), mode);
    TabBar* bar = h.sidebar()->tabBar();
    ASSERT_EQ(bar->badge(), "9");
    const QRect area(bar->mapTo(window.get(), QPoint(0, 0)), bar->size());
    const auto shown = [&] {
      return window->screen()
          ->grabWindow(window->winId())
          .toImage()
          .convertToFormat(QImage::Format_RGB32)
          .copy(area);
    };
    const auto drawn = [&] {
      return window->grab().toImage().convertToFormat(QImage::Format_RGB32).copy(area);
    };
    ASSERT_EQ(shown(), drawn());
    struct Step {
      qint64 unread;
      QString badge;
    };
    const Step steps[] = {{10, "10"}, {0, ""}, {7, "7"}, {150, "99+"}, {8, "8"}};
    for (const Step& step : steps) {
      SCOPED_TRACE(std::to_string(int(mode)) + " " + step.badge.toStdString());
      const QImage before = shown();
      setUnread(step.unread);
      ASSERT_EQ(bar->badge(), step.badge);
      ASSERT_TRUE(waitUntil([&] { return shown() != before; }));
      processEvents();
      EXPECT_EQ(shown(), drawn());
    }
  }
}

// Rows marked opaque leave what lies under them unpainted: after live messages
// move them, the window shows what a whole paint of it draws.
TEST_F(HomeTest, ChatRowsRepaintedAfterLiveMessagesShowAsDrawnWhole) {
  AppState& s = signedIn();
  ASSERT_TRUE(waitUntil(
      [&] { return s.link == Link::online && server.requests("GET", "/api/v1/chats").size() >= 2; }));
  s.openChat(std::nullopt);
  QList<qint64> ids;
  for (const lk::test::Chat* c : server.store().chatsOf(alice->id))
    ids.append(c->id);
  ASSERT_GE(ids.size(), 2);
  int sent = 0;
  for (const QSize size : {kWideWindow, kNarrowWindow}) {
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
      SCOPED_TRACE(std::to_string(size.width()) + " " + std::to_string(int(mode)));
      HomeScreen& h = showSized(s, size, mode);
      ChatsSection* chats = h.sidebar()->chats();
      ASSERT_TRUE(chats);
      ASSERT_TRUE(waitUntil([&] { return chats->list()->realisedCount() > 0; }));
      const auto shown = [&] {
        return window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
      };
      const auto drawn = [&] { return window->grab().toImage().convertToFormat(QImage::Format_RGB32); };
      // The chat last in the list moves to the top, then the one below the top.
      for (const bool last : {true, false, true}) {
        const QList<qint64> order = [&] {
          QList<qint64> out;
          for (const lk::Chat& c : s.chats)
            out.append(c.id);
          return out;
        }();
        ASSERT_GE(order.size(), 2);
        const qint64 id = last ? order.last() : order.at(1);
        const QImage before = shown();
        const QString text = QStringLiteral("Row moved up %1").arg(++sent);
        const lk::test::Message& m = server.store().addMessage(int(id), bob->id, text);
        server.publish("message.new", m.toJson(), alice->id);
        ASSERT_TRUE(waitUntil([&] {
          const lk::Chat* c = std::as_const(s).chatById(id);
          return c && c->lastMessage && c->lastMessage->text == text && shown() != before;
        }));
        processEvents();
        EXPECT_EQ(shown(), drawn()) << text.toStdString();
      }
    }
  }
}

TEST_F(HomeTest, DevSwitchesWithoutAValueDoNotWait) {
  AppState& s = signedIn();
  for (const QByteArray& chat : {QByteArray("abc"), QByteArray("99999999999999999999"), QByteArray("")}) {
    SCOPED_TRACE(chat.toStdString());
    Env env({{"LK_DEV_CHAT", chat}});
    show(s, 1180);
    ASSERT_TRUE(waitUntil([&] { return home->devOpenDone(); })) << "no wait on the clock";
    EXPECT_EQ(home->tab(), SideTab::chats);
    EXPECT_FALSE(s.openChatId);
  }
}

TEST_F(HomeTest, DevSwitchesOpenTabChatAndPage) {
  AppState& s = signedIn();
  struct Case {
    const char* name;
    int width;
    QByteArray tab, chat, page;
    SideTab expectTab;
    int expectDepth;
  };
  const QByteArray chatId = QByteArray::number(groupChat);
  const QList<Case> cases = {
      {"music + folders, wide", 1180, "music", "", "folders", SideTab::settings, 1},
      {"music + folders, narrow", 600, "music", "", "folders", SideTab::settings, 2},
      {"unknown tab", 1180, "nonsense", "", "", SideTab::chats, 1},
      {"calls", 1180, "calls", "", "", SideTab::calls, 1},
      {"a chat, narrow", 600, "", chatId, "", SideTab::chats, 2},
      {"a chat and a page, narrow", 600, "", chatId, "server", SideTab::settings, 3},
      {"an unknown chat and page", 600, "", "424242", "nothing", SideTab::chats, 1},
      {"talvInvite", 1180, "", "", "talvInvite", SideTab::chats, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.openChat(std::nullopt);
    Env env({{"LK_DEV_TAB", c.tab}, {"LK_DEV_CHAT", c.chat}, {"LK_DEV_PAGE", c.page}});
    show(s, c.width);
    processEvents(20ms);
    EXPECT_FALSE(home->devOpenDone()) << "waits 1500 ms first";
    clock.advance(1499);
    processEvents();
    EXPECT_FALSE(home->devOpenDone());
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return home->devOpenDone(); }));
    processEvents();
    EXPECT_EQ(home->tab(), c.expectTab);
    EXPECT_EQ(nav->depth(), c.expectDepth);
    if (c.page == "folders") {
      SettingsDetail* detail = c.width >= 720 ? qobject_cast<SettingsDetail*>(home->pane()->pane())
                                              : qobject_cast<SettingsDetail*>(nav->top());
      ASSERT_TRUE(detail);
      EXPECT_EQ(detail->page(), SettingsPage::folders);
      EXPECT_EQ(detail->pushed(), c.width < 720);
    }
    if (!c.chat.isEmpty() && c.chat != "424242") {
      EXPECT_EQ(s.openChatId, groupChat);
    }
    if (c.page == "talvInvite") {
      EXPECT_EQ(nav->top()->objectName(), "talvInvitePage");
    }
  }
}

TEST_F(HomeTest, SavedMessagesRowOpensTheChatOrSaysWhy) {
  AppState& s = signedIn();
  HomeScreen& h = show(s, 600);
  keys(Qt::Key_Comma);
  auto* list = qobject_cast<SettingsList*>(h.sidebar()->content());
  ASSERT_TRUE(list);
  // The start-up's own saved chat (made and pinned once) is done before the fault is set.
  ASSERT_TRUE(waitUntil([&] {
    for (const lk::Chat& c : s.chats) {
      if (c.isSaved() && c.pinned) return true;
    }
    return false;
  }));
  s.openChat(std::nullopt);
  const auto posts = [&] { return requestLines().count("POST /api/v1/chats/saved"); };
  const qsizetype before = posts();
  server.fault("/api/v1/chats/saved", Response::error(403, "forbidden"), 1);
  QTest::mouseClick(list->savedRow(), Qt::LeftButton, {}, list->savedRow()->rect().center());
  ASSERT_TRUE(waitUntil([&] { return posts() == before + 1; }));
  processEvents(50ms);
  EXPECT_EQ(nav->depth(), 1) << "nothing opens";
  EXPECT_FALSE(s.openChatId);
  QTest::mouseClick(list->savedRow(), Qt::LeftButton, {}, list->savedRow()->rect().center());
  ASSERT_TRUE(waitUntil([&] { return nav->depth() == 2; })) << "narrow: the chat is pushed";
  ASSERT_TRUE(topChat());
  EXPECT_TRUE(s.chatById(topChat()->chatId())->isSaved());
}

TEST_F(HomeTest, HeaderKit) {
  AppState& s = signedIn();
  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  QStringList reported;
  auto* field = new SearchField("Search", [&](const QString& t) { reported << t; });
  layout->addWidget(field);
  auto* leading = new HeaderPill("Edit", [] {});
  auto* header = new SideHeader("Chats", new NowPlayingDisc(s, lk::header::kDiscSize, lk::header::kDiscGap),
                                nullptr, leading);
  layout->addWidget(header);
  host.resize(320, 200);
  host.show();
  processEvents();

  EXPECT_FALSE(field->clearButton()->isVisible());
  QTest::keyClicks(field->edit(), "a");
  EXPECT_TRUE(field->clearButton()->isVisible());
  QTest::mouseClick(field->clearButton(), Qt::LeftButton);
  EXPECT_EQ(reported, (QStringList{"a", ""}));
  EXPECT_TRUE(field->text().isEmpty());
  EXPECT_FALSE(field->clearButton()->isVisible());

  EXPECT_EQ(header->height(), 40 + 2 + 44 + 6) << "compact: title row and action row";
  EXPECT_EQ(leading->geometry().left(), 12);
  EXPECT_FALSE(header->disc()->isVisible()) << "nothing plays: the disc takes no room";
  EXPECT_EQ(header->disc()->sizeHint(), QSize(0, 0));

  // A stale copy shows the directory's name and presence.
  lk::User stale = lk::User::fromJson(bob->toJson());
  stale.displayName = "Old Name";
  lk::User fresh = stale;
  fresh.displayName = "Bob Reed";
  fresh.online = true;
  s.users.insert(fresh.id, fresh);
  PersonTile tile(s, stale);
  EXPECT_EQ(tile.nameLabel()->text(), "Bob Reed");
  EXPECT_EQ(tile.statusLabel()->text(), "online");
}

// The first frame's fill, card shadow and empty-pane wallpaper are drawn
// ahead on workers; they match what the screen paints itself later.
TEST_F(HomeTest, TheFirstFrameDrawnAheadMatchesALaterPaint) {
  AppState& s = signedIn();
  s.openChat(std::nullopt);
  for (const auto& [size, mode] :
       {std::pair{QSize(1180, 780), ThemeMode::light}, std::pair{QSize(900, 640), ThemeMode::dark}}) {
    HomeScreen& h = showSized(s, size, mode);
    ASSERT_EQ(h.size(), size);
    // The window as painted, but the card: what the card shows may change meanwhile.
    const auto shown = [&h, this] {
      QImage shot =
          window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
      QPainter p(&shot);
      p.fillRect(QRect(h.mapTo(window.get(), h.card()->pos()), h.card()->size()), Qt::magenta);
      return shot;
    };
    const QImage first = shown();

    window->resize(size.width() - 1, size.height());
    processEvents();
    WallpaperPainter::clearCache();
    window->resize(size);
    processEvents();
    EXPECT_EQ(shown(), first) << size.width();
  }
}

// A repaint that reaches the card's sides between its corners draws the rim's
// straight sides alone: they show as the whole rim drawn afresh does.
TEST_F(HomeTest, TheCardRimRepaintedAlongASideShowsAsDrawnWhole) {
  for (int i = 0; i < 12; ++i) {
    const int id =
        server.store().addChat("group", {alice->id, bob->id}, QStringLiteral("Group %1").arg(i)).id;
    server.store().addMessage(id, bob->id, QStringLiteral("Seedlings for row %1").arg(i));
  }
  AppState& s = signedIn();
  s.openChat(std::nullopt);
  for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    HomeScreen& h = showSized(s, QSize(1180, 780), mode);
    auto* rim = h.card()->findChild<QWidget*>(QStringLiteral("cardRim"));
    ASSERT_TRUE(rim && rim->isVisible());
    const int mid = rim->height() / 2;
    for (ChatTile* row : h.findChildren<ChatTile*>()) {
      if (row->isVisible()) row->repaint();
    }
    rim->repaint(QRect(0, mid - 30, 3, 60));
    rim->repaint(QRect(rim->width() - 3, mid - 30, 3, 60));
    const QImage shown =
        window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
    const QImage drawn = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QPoint at = rim->mapTo(window.get(), QPoint(0, 0));
    for (const int x : {0, rim->width() - 3}) {
      const QRect side(at + QPoint(x, mid - 30), QSize(3, 60));
      EXPECT_EQ(shown.copy(side), drawn.copy(side)) << int(mode) << " at " << x;
    }
  }
}

// The wide layout's ground is drawn once per size and look and copied by
// every repaint after; a theme change or a resize draws it anew, so what
// shows around the card is always the ground of the screen as it is now.
TEST_F(HomeTest, TheGroundIsKeptUntilTheSizeOrThemeChanges) {
  AppState& s = signedIn();
  s.openChat(std::nullopt);
  HomeScreen& h = showSized(s, QSize(1180, 780), ThemeMode::light);
  // The window as painted against the ground painted directly, but the card.
  const auto expectGround = [&h, this](const char* when) {
    SCOPED_TRACE(when);
    const QRect card(h.mapTo(window.get(), h.card()->pos()), h.card()->size());
    QImage shot = window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
    QImage want(shot.size(), QImage::Format_RGB32);
    {
      QPainter p(&want);
      p.translate(h.mapTo(window.get(), QPoint(0, 0)));
      home::paintGround(p, h.rect(), ChatTheme::of(&h).chat.background, QRectF(h.card()->geometry()));
    }
    // Only the ground around the card, left of the pane.
    const QRect ground(QPoint(0, 0), QSize(h.mapTo(window.get(), h.pane()->pos()).x(), shot.height()));
    for (QImage* img : {&shot, &want}) {
      QPainter p(img);
      p.fillRect(card, Qt::magenta);
      p.fillRect(QRect(ground.right() + 1, 0, img->width(), img->height()), Qt::magenta);
    }
    EXPECT_EQ(shot, want);
  };
  expectGround("first frame");
  const int drawn = h.groundDrawn();
  for (int i = 0; i < 3; ++i) {
    h.card()->repaint();
    h.repaint();
  }
  EXPECT_EQ(h.groundDrawn(), drawn) << "repaints of the same ground drew it again";
  expectGround("repainted");

  theme.setMode(ThemeMode::dark);
  clock.advance(theme::kThemeChange);
  processEvents();
  h.repaint();
  expectGround("dark theme");
  const int dark = h.groundDrawn();
  EXPECT_GT(dark, drawn);

  resizeTo(1000);
  h.repaint();
  expectGround("narrower");
  EXPECT_GT(h.groundDrawn(), dark);
}

// The sidebar's fading edge and the tab bar's glass draw their kept blur
// moved with a short scroll of the chat list, in the same paint as the rows;
// past their drift, once the list is still, or when what lies below changes
// in place, they blur anew.
TEST_F(HomeTest, TheEdgeAndTheTabBarFollowAShortScrollWithTheirKeptBlur) {
  constexpr int kDriftTolerance = 8;
  constexpr int kStillTolerance = 3;
  for (int i = 0; i < 30; ++i) {
    const int id = server.store().addChat("group", {alice->id, bob->id}, QStringLiteral("Group %1").arg(i)).id;
    server.store().addMessage(id, bob->id, QStringLiteral("Seedlings for row %1").arg(i));
  }
  AppState& s = signedIn();
  s.openChat(std::nullopt);
  AppWindow w(s, kWideWindow, [this](std::chrono::milliseconds d) { clock.advance(d); });
  motion::setAnimationsEnabled(w.widget(), false);
  w.setTheme(Brightness::light);
  HomeScreen* h = rootHome(w);
  ASSERT_TRUE(h);
  VirtualList* list = h->sidebar()->chats()->list();
  auto* edge = qobject_cast<Backdrop*>(h->sidebar()->edge());
  Backdrop* bar = h->sidebar()->tabBar()->glass();
  ASSERT_TRUE(list && edge && bar);
  QWidget* win = w.widget();
  // Each view as the window shows it against a render of what lies below it now.
  const auto worst = [&] {
    const QImage shown = win->screen()->grabWindow(win->winId()).toImage().convertToFormat(QImage::Format_RGB32);
    const QImage rendered = win->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int out = 0;
    for (const QWidget* v : {static_cast<QWidget*>(edge), static_cast<QWidget*>(bar)}) {
      const QRect box(v->mapTo(win, QPoint(0, 0)), v->size());
      out = std::max(out, worstDifference(shown.copy(box), rendered.copy(box)));
    }
    return out;
  };
  const auto drifts = [&] { return QList<double>{std::abs(edge->drift()), std::abs(bar->drift())}; };
  const auto step = [&](double px) {
    list->setOffset(list->offset() + px);
    processEvents();
  };
  const auto rest = [&] {
    clock.advance(Backdrop::kSettle);
    w.settle();
    clock.advance(2s);
    w.settle();
    EXPECT_EQ(drifts(), (QList<double>{0, 0}));
  };
  ASSERT_GT(list->maxOffset(), 200);
  step(100);
  rest();

  // Four steps of 3 px: the edge keeps its blur for 12 px, the bar's glass
  // for 6. A row that repaints below on its own (a picture come in) may blur
  // either once more.
  int edgeBlurs = edge->captures(), barBlurs = bar->captures();
  for (int i = 0; i < 4; ++i)
    step(3);
  EXPECT_LE(edge->captures() - edgeBlurs, 1);
  EXPECT_LE(bar->captures() - barBlurs, 3);
  EXPECT_GT(std::abs(edge->drift()), 0);
  // The window's render blurs what lies below on its own.
  EXPECT_LE(worst(), kDriftTolerance);
  // Past 12 px the edge blurs anew.
  edgeBlurs = edge->captures();
  for (int i = 0; i < 4; ++i)
    step(3);
  EXPECT_GE(edge->captures() - edgeBlurs, 1);
  rest();
  EXPECT_LE(worst(), kStillTolerance);

  // Rows that change below without a scroll show at once.
  step(3);
  ASSERT_EQ(drifts(), (QList<double>{3, 3}));
  w.setTheme(Brightness::dark);
  EXPECT_EQ(drifts(), (QList<double>{0, 0}));
  w.settle();
  EXPECT_LE(worst(), kStillTolerance);
}

// The card's rim, kept drawn between paints, follows a theme change and a
// resize: it shows as in a window opened at that size and theme.
TEST_F(HomeTest, TheCardRimAfterAThemeChangeAndAResizeShowsAsInAFreshWindow) {
  AppState& s = signedIn();
  s.openChat(std::nullopt);
  const auto rimOf = [](const AppWindow& w) {
    return w.widget()->findChild<QWidget*>(QStringLiteral("cardRim"));
  };
  const auto drawn = [](QWidget* rim) {
    return rim->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  };
  const QSize larger(kWideWindow.width() + 120, kWideWindow.height() + 80);
  struct Step {
    Brightness from, to;
    QSize size;
  };
  for (const Step& step : {Step{Brightness::light, Brightness::dark, kWideWindow},
                           Step{Brightness::dark, Brightness::light, kWideWindow},
                           Step{Brightness::light, Brightness::light, larger}}) {
    SCOPED_TRACE(std::to_string(int(step.to)) + " " + std::to_string(step.size.width()));
    AppWindow w(s, kWideWindow, [this](std::chrono::milliseconds d) { clock.advance(d); });
    motion::setAnimationsEnabled(w.widget(), false);
    w.setTheme(step.from);
    w.settle();
    QWidget* rim = rimOf(w);
    ASSERT_TRUE(rim && rim->isVisible());
    const QImage before = drawn(rim);
    w.setTheme(step.to);
    w.resize(step.size);
    w.settle();
    const QImage after = drawn(rim);
    ASSERT_NE(after, before);
    AppWindow fresh(s, step.size, [this](std::chrono::milliseconds d) { clock.advance(d); });
    motion::setAnimationsEnabled(fresh.widget(), false);
    fresh.setTheme(step.to);
    fresh.settle();
    QWidget* freshRim = rimOf(fresh);
    ASSERT_TRUE(freshRim && freshRim->isVisible());
    EXPECT_EQ(after, drawn(freshRim));
  }
}

// The root's own home in the app's window, wide and narrow, in both themes.
TEST_F(HomeTest, ScreensRender) {
  AppState& s = signedIn();
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    const QString suffix = b == Brightness::light ? "-light" : "-dark";
    s.openChat(std::nullopt);
    AppWindow w(s, kWideWindow, [this](std::chrono::milliseconds d) { clock.advance(d); });
    motion::setAnimationsEnabled(w.widget(), false);
    w.setTheme(b);
    home = w.widget()->findChild<HomeScreen*>();
    ASSERT_TRUE(home);
    const QString dir = QCoreApplication::applicationDirPath() + "/../screenshots/home";
    w.saveShot(dir, "wide-empty" + suffix);
    home->_openChat(*s.chatById(groupChat), true);
    w.saveShot(dir, "wide-chat" + suffix);
    QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : w.widget();
    QTest::keyClick(focus, Qt::Key_Comma, Qt::ControlModifier);
    w.saveShot(dir, "wide-settings" + suffix);
    w.resize(kNarrowWindow);
    w.saveShot(dir, "narrow-settings" + suffix);
    for (const SideTab tab : {SideTab::chats, SideTab::contacts}) {
      TabBar* bar = home->sidebar()->tabBar();
      QWidget* strip = bar->findChild<QWidget*>("tabStrip");
      ASSERT_TRUE(strip);
      w.clickAt(strip, strip->mapFrom(bar, bar->cellCentre(tab)));
      w.saveShot(dir, (tab == SideTab::chats ? "narrow" : "narrow-contacts") + suffix);
    }
    home = nullptr;
  }
}

// The pane keeps the open chat's view through changes of other chats, and
// follows changes of the open chat itself: it is dropped, and it comes again.
TEST_F(HomeTest, ThePaneKeepsTheOpenChatThroughOtherChatsAndFollowsItsOwn) {
  AppState& s = signedIn();
  s.openChat(std::nullopt);
  AppWindow w(s, kWideWindow, [this](std::chrono::milliseconds d) { clock.advance(d); });
  HomeScreen* h = rootHome(w);
  ASSERT_TRUE(h);
  ChatTile* row = nullptr;
  for (ChatTile* t : h->findChildren<ChatTile*>())
    if (t->model().chatId == groupChat && t->isVisibleTo(w.widget())) row = t;
  ASSERT_TRUE(row);
  ASSERT_TRUE(w.click(row));
  w.settle();
  ASSERT_EQ(s.openChatId, groupChat);
  const QPointer<ChatView> view = qobject_cast<ChatView*>(h->pane()->pane());
  ASSERT_TRUE(view);
  ASSERT_EQ(view->chatId(), groupChat);

  qint64 nextId = 900'000;
  const auto arrive = [&](qint64 chat) {
    QJsonObject m{{"id", ++nextId}, {"chat_id", chat}, {"sender_id", bob->id}, {"text", "x"},
                  {"created_at", double(clock::now())}};
    StatePeer::handleEvent(s, QJsonObject{{"type", "message.new"}, {"payload", m}});
  };
  // A chat the server holds only once it arrives, so no refresh of the list
  // brings it before; under an id the server gives no other chat meanwhile.
  constexpr int fresh = 9'001;
  auto unmade = server.store().chats.extract(server.store().addChat("group", {alice->id, carol->id}, "Bee club").id);
  unmade.mapped().id = fresh;
  struct Step {
    const char* what;
    std::function<void()> run;
    std::optional<qint64> shown;  // the chat the pane shows after it, none: the empty pane
    bool sameView;                // the view from before still shows it
  };
  const Step steps[] = {
      {"a message in another chat", [&] { arrive(bobChat); }, groupChat, true},
      {"another chat muted", [&] {
         lk::Chat copy = *s.chatById(bobChat);
         copy.muted = true;
         StatePeer::upsertChat(s, copy);
       }, groupChat, true},
      {"a message in the open chat", [&] { arrive(groupChat); }, groupChat, true},
      {"another chat removed", [&] { run(s.deleteChat(*s.chatById(bobChat))); }, groupChat, true},
      {"the open chat deleted", [&] { run(s.deleteChat(*s.chatById(groupChat))); }, std::nullopt, false},
      // As a chat just made: open before the list holds it.
      {"a chat the list does not hold yet opened", [&] { s.openChat(fresh); }, std::nullopt, false},
      {"that chat arrives", [&] {
         const auto& made = server.store().chats.insert_or_assign(fresh, unmade.mapped()).first->second;
         StatePeer::upsertChat(s, lk::Chat::fromJson(server.store().chatJson(made, alice->id)));
       }, fresh, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    w.settle();
    auto* shown = qobject_cast<ChatView*>(h->pane()->pane());
    if (!step.shown) {
      EXPECT_FALSE(shown);
      EXPECT_EQ(h->paneKey(), "empty");
      continue;
    }
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->chatId(), *step.shown);
    EXPECT_EQ(h->paneKey(), s.account->key() + "/" + QString::number(*step.shown));
    if (step.sameView) {
      EXPECT_EQ(shown, view.data());
    }
  }
}

// A chat opened in the narrow window and kept in the pane once the window
// turns wide: its messages are drawn there, not just its header and composer.
TEST_F(HomeTest, AChatOpenedNarrowIsDrawnInThePaneOnceWide) {
  const QString text = QStringLiteral("Watering the tomatoes at noon, see you there");
  server.store().addMessage(groupChat, bob->id, text);
  AppState& s = signedIn();
  s.openChat(std::nullopt);
  AppWindow w(s, kNarrowWindow, [this](std::chrono::milliseconds d) { clock.advance(d); });
  w.setTheme(Brightness::light);
  HomeScreen* h = rootHome(w);
  ASSERT_TRUE(h);

  // The text's bubble of the chat shown by page, once it is laid out.
  const auto bubbleIn = [&](QWidget* page) -> Bubble* {
    Bubble* found = nullptr;
    EXPECT_TRUE(waitUntil([&] {
      clock.advance(20);
      w.settle();
      for (Bubble* b : page->findChildren<Bubble*>())
        if (b->textTail() && b->isVisibleTo(w.widget()) && b->textTail()->width() > 0 &&
            b->args().message.text == text)
          found = b;
      return found != nullptr;
    })) << describeWidget(page).toStdString();
    return found;
  };
  // The dark pixels of the text in the window's grab: the ink that is drawn there.
  const auto inkAt = [&](Bubble* b) {
    const QImage shot = w.widget()->grab().toImage();
    const QWidget* tail = b->textTail();
    const QRect box(tail->mapTo(w.widget(), QPoint(0, 0)), tail->size());
    int ink = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
      for (int x = box.left(); x <= box.right(); ++x)
        if (shot.rect().contains(x, y) && qGray(shot.pixel(x, y)) < 110) ++ink;
    return ink;
  };

  h->_openChat(*s.chatById(groupChat), false);
  w.settle();
  auto* pushed = qobject_cast<ChatView*>(w.navigator()->top());
  ASSERT_TRUE(pushed);
  Bubble* narrow = bubbleIn(pushed);
  ASSERT_TRUE(narrow);
  const int narrowInk = inkAt(narrow);
  ASSERT_GT(narrowInk, 50) << "the text is drawn in the pushed chat";

  w.resize(kWideWindow);
  ASSERT_TRUE(waitUntil([&] {
    clock.advance(20);
    w.settle();
    return w.navigator()->depth() == 1 && qobject_cast<ChatView*>(h->pane()->pane());
  }));
  auto* embedded = qobject_cast<ChatView*>(h->pane()->pane());
  ASSERT_TRUE(embedded->embedded());
  Bubble* wide = bubbleIn(embedded);
  ASSERT_TRUE(wide);
  EXPECT_TRUE(w.reaches(wide->textTail())) << "nothing covers the bubble";
  EXPECT_GT(inkAt(wide), narrowInk / 2) << "the pane's rows are drawn";
  w.saveShot(QCoreApplication::applicationDirPath() + "/../screenshots/home", "narrow-then-wide-chat");
}

namespace lk::test {
namespace {

// In the home's chat pane, clicks in the composer (the emoji key, the panel)
// leave the keyboard in the text field: Escape closes the panel and typing
// reaches the field.
TEST_F(HomeTest, TheEmojiKeyLeavesTheTypingInTheFieldAndEscapeClosesThePanel) {
  AppState& s = signedIn();
  s.openChat(std::nullopt);
  AppWindow w(s, kWideWindow, [this](std::chrono::milliseconds d) { clock.advance(d); });
  w.setTheme(Brightness::light);
  HomeScreen* h = rootHome(w);
  ASSERT_TRUE(h);
  h->_openChat(*s.chatById(bobChat), true);
  ChatView* chat = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    clock.advance(20);
    w.settle();
    chat = qobject_cast<ChatView*>(h->pane()->pane());
    return chat && chat->composer() && chat->composer()->field()->hasFocus();
  })) << describeWidget(QApplication::focusWidget()).toStdString();
  Composer* composer = chat->composer();
  const auto keyToFocus = [&](Qt::Key k) {
    QWidget* target = QApplication::focusWidget();
    ASSERT_TRUE(target) << "no widget has the keyboard";
    QTest::keyClick(target, k);
    w.settle();
  };

  ASSERT_TRUE(w.click(composer->emojiButton()));
  ASSERT_TRUE(waitUntil([&] { return composer->emojiPanel() && composer->emojiPanel()->isVisible(); }));
  EXPECT_TRUE(composer->field()->hasFocus()) << describeWidget(QApplication::focusWidget()).toStdString();
  keyToFocus(Qt::Key_A);
  EXPECT_EQ(chat->state().input.toPlainText(), "a");
  keyToFocus(Qt::Key_Escape);
  EXPECT_TRUE(waitUntil([&] { return composer->emojiPanel() == nullptr; })) << "Escape closes the panel";

  // A click on the panel itself (its blank strip under the grid) keeps it too.
  ASSERT_TRUE(w.click(composer->emojiButton()));
  ASSERT_TRUE(waitUntil([&] { return composer->emojiPanel() && composer->emojiPanel()->isVisible(); }));
  QWidget* panel = composer->emojiPanel();
  ASSERT_TRUE(w.clickAt(panel, QPoint(4, 4)));
  EXPECT_TRUE(composer->field()->hasFocus()) << describeWidget(QApplication::focusWidget()).toStdString();
  keyToFocus(Qt::Key_Escape);
  EXPECT_TRUE(waitUntil([&] { return composer->emojiPanel() == nullptr; })) << "Escape closes the panel";
}

}  // namespace
}  // namespace lk::test
