// The keys that full-window pages draw near the window's top-left corner,
// clicked as a user clicks them: on the shell's real window, at the point
// where the key is drawn, reaching whatever the window's hit-testing finds
// there (the title bar's buttons lie over that corner). Escape closes the
// same pages.

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include <functional>
#include <memory>

#include "accounts/invitations.h"
#include "accounts/login.h"
#include "base/host.h"
#include "calls/group_call_overlay.h"
#include "calls/group_calls.h"
#include "common/app_window.h"
#include "common/window_click.h"
#include "communities/qr.h"
#include "core/state_support.h"
#include "kit/navigator.h"
#include "kit/notices.h"
#include "kit/overlay.h"
#include "kit/widgets.h"
#include "main_window.h"
#include "server/chat_routes.h"
#include "media/album.h"
#include "media/camera_capture.h"
#include "media/photo_editor_page.h"
#include "media/story_viewer.h"
#include "media/video_page.h"
#include "radio/beacons_page.h"
#include "radio/radio.h"
#include "radio/radio_page.h"
#include "radio/talv_invite.h"
#include "settings/chat_info.h"
#include "settings/general_page.h"
#include "settings/profile.h"
#include "stickers/sticker_library.h"
#include "stickers/sticker_settings.h"
#include "title_bar.h"

using namespace lk;
using namespace lk::test;

namespace {

constexpr QSize kWide{1180, 780};
constexpr QSize kNarrow{480, 780};

// Clicks the window at the centre of box (target's coordinates; its whole
// rect by default) the way a user's click arrives there. Fails, naming both,
// when the window's hit-testing finds another widget at that point.
testing::AssertionResult clickWindowAt(QWidget* window, QWidget* target, QRect box = {}) {
  if (!target || !target->isVisible()) return testing::AssertionFailure() << "the key is not shown";
  const QPoint local = (box.isNull() ? target->rect() : box).center();
  const QPoint at = windowPointOf(target, local);
  if (target->window() != window || !reachable(target, local))
    return testing::AssertionFailure() << "the click at (" << at.x() << ", " << at.y() << ") reaches "
                                       << describeWidget(widgetUnder(target, local)).toStdString() << ", not "
                                       << describeWidget(target).toStdString();
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, at);
  return testing::AssertionSuccess();
}

}  // namespace

class CornerKeys : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    installChatRoutes(server);
    group = server.store().addChat(QStringLiteral("group"), {alice->id, bob->id}, QStringLiteral("Crew")).id;
    app = &signedIn();
    run(app->refreshChats());
    window = std::make_unique<shell::MainWindow>();
    auto* layout = new QVBoxLayout(window->content());
    layout->setContentsMargins(0, 0, 0, 0);
    nav = new Navigator(window->content());
    nav->setObjectName(QStringLiteral("navigator"));
    layout->addWidget(nav);
    nav->setRoot(new QWidget);
  }
  void TearDown() override {
    window.reset();
    StateFixture::TearDown();
  }

  void show(QSize size) {
    window->resize(size);
    window->show();
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), int(kWaitLimit.count())));
    settle();
    ASSERT_GT(host::windowControls().value(), 0);
  }
  void settle() {
    for (int i = 0; i < 8; ++i) {
      clock.advance(100ms);
      processEvents(5ms);
    }
  }
  template <typename Page>
  Page* push(std::function<QWidget*()> build) {
    detached(nav->push(widgets::macRoute(std::move(build))));
    settle();
    return qobject_cast<Page*>(nav->top());
  }
  // Pops whatever the test left open so the next case starts on the root.
  void backToRoot() {
    for (ModalLayer* layer : window->findChildren<ModalLayer*>())
      layer->close();
    if (nav->canPop()) nav->popToRoot();
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  bool atRoot() {
    return waitUntil([&] {
      clock.advance(100ms);
      return nav->depth() == 1 && !nav->isTransitioning();
    });
  }

  qint64 group = 0;

  // The pages opened from settings, chats and stickers whose back or close key
  // lies in the window's corner, with that key's name.
  struct PagesCase {
    const char* name;
    std::function<QWidget*()> build;
    const char* key;
  };
  QList<PagesCase> laterPages() const {
    AppState* a = app;
    const qint64 chat = group;
    lk::User me = lk::User::fromJson(alice->toJson());
    StickerSet set;
    set.id = QStringLiteral("s1");
    set.title = QStringLiteral("Office");
    return {
        {"chat info page", [a, chat] { return new ChatInfoScreen(*a, chat); }, "infoBack"},
        {"add account page", [a] { return new LoginScreen(*a, QStringLiteral("Add account")); }, "back"},
        {"QR page", [a, me] { return new QrCodePage(*a, me); }, "qrClose"},
        {"photo editor", [] { return new photo_editor::PhotoEditorPage(QStringLiteral("/nonexistent/photo.jpg")); }, "cancel"},
        {"camera page", [] { return new CameraPage; }, "cameraClose"},
        {"sticker set page", [a, set] { return new StickerSetPage(*a, set); }, "back"},
        {"archived stickers page", [a] { return new ArchivedStickersPage(*a, {}); }, "back"},
        {"invitation code page",
         [] { return new InviteCodePage(QStringLiteral("https://127.0.0.1/join/AB12")); }, "closeCode"},
    };
  }

  AppState* app = nullptr;
  std::unique_ptr<shell::MainWindow> window;
  Navigator* nav = nullptr;
};

// Each page's corner key, clicked on the window, closes its page, in a wide
// window (the title bar 108 × 64) and a narrow one (84 × 40).
TEST_F(CornerKeys, AClickOnACornerKeyReachesTheKey) {
  struct Case {
    const char* name;
    std::function<QWidget*()> build;
    const char* key;
  };
  AppState* a = app;
  const qint64 chat = server.store().addChat("private", {alice->id, bob->id}).id;
  // A peer with a photo: the page's bar lies over it.
  test::User& carol = server.store().addUser("carol", "secret", "Carol Finch");
  QImage photo(64, 64, QImage::Format_RGB32);
  photo.fill(Qt::darkCyan);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  photo.save(&buffer, "PNG");
  carol.avatarFile = server.store().addFile(png, "carol.png", "image/png", carol.id).id;
  const qint64 photoChat = server.store().addChat("private", {alice->id, carol.id}).id;
  run(app->refreshChats());
  lk::Message video;
  video.id = 7;
  video.fileName = QStringLiteral("clip.mp4");
  const Case cases[] = {
      {"video page", [a, video] { return new VideoPage(*a, video); }, "back"},
      {"publish page", [a] { return new StoryPublish(*a, QString(), QStringLiteral("photo.jpg")); },
       "publishClose"},
      {"radio page", [a] { return new RadioPage(*a); }, "back"},
      {"beacons page", [a] { return new BeaconsPage(*a); }, "back"},
      {"TALV page", [] { return new TalvInvitePage; }, "back"},
      {"profile picture page", [a, video] { return new ProfileViewer(*a, video); }, "viewerClose"},
      {"call settings page", [a] { return new DevicesPage(*a); }, "back"},
      {"invite people page", [a] { return new InvitePeoplePage(*a); }, "back"},
      {"chat info page", [a, chat] { return new ChatInfoScreen(*a, chat); }, "infoBack"},
      {"chat info page over a photo", [a, photoChat] { return new ChatInfoScreen(*a, photoChat); },
       "infoBack"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const PagesCase& c : laterPages())
    all.push_back({c.name, c.build, c.key});
  for (const QSize size : {kWide, kNarrow}) {
    show(size);
    for (const Case& c : all) {
      SCOPED_TRACE(testing::Message() << c.name << " at " << size.width() << "×" << size.height());
      QWidget* page = push<QWidget>(c.build);
      ASSERT_TRUE(page);
      ASSERT_EQ(nav->depth(), 2);
      // Clear of the window's own buttons once it has slid aside.
      auto* key = page->findChild<QAbstractButton*>(QString::fromLatin1(c.key));
      ASSERT_TRUE(key);
      EXPECT_TRUE(waitUntil([&] {
        clock.advance(100ms);
        const QRect drawn(key->mapTo(window.get(), QPoint(0, 0)), key->size());
        return !drawn.intersects(window->titleBar()->geometry());
      })) << "drawn at "
          << key->mapTo(window.get(), QPoint(0, 0)).x();
      EXPECT_TRUE(clickWindowAt(window.get(), key));
      EXPECT_TRUE(atRoot());
      backToRoot();
    }
  }
}

TEST_F(CornerKeys, ThePictureViewersCloseKeyReachesTheViewer) {
  lk::Message picture;
  picture.id = 9;
  picture.file =
      FileRef{.id = 0, .size = 0, .name = QStringLiteral("p.jpg"), .mime = QStringLiteral("image/jpeg")};
  for (const QSize size : {kWide, kNarrow}) {
    SCOPED_TRACE(size.width());
    show(size);
    album::showPictures(nav->top(), *app, {picture}, picture);
    settle();
    auto* viewer = window->findChild<PictureViewer*>();
    ASSERT_TRUE(viewer);
    const QPointer<ModalLayer> layer = ModalLayer::of(viewer);
    ASSERT_TRUE(layer);
    EXPECT_TRUE(clickWindowAt(window.get(), viewer->closeButton(),
                              viewer->closeBox().translated(-viewer->closeButton()->pos())));
    EXPECT_TRUE(!layer || layer->isClosing());
    backToRoot();
  }
}

TEST_F(CornerKeys, PuttingTheGroupCallAwayReachesItsKey) {
  for (const QSize size : {kWide, kNarrow}) {
    SCOPED_TRACE(size.width());
    show(size);
    app->groupCalls().minimize(false);
    auto* screen = new GroupCallScreen(*app, window->content());
    screen->setGeometry(window->content()->rect());
    screen->show();
    settle();
    auto* away = screen->findChild<CallKey*>(QStringLiteral("putAway"));
    ASSERT_TRUE(away);
    EXPECT_TRUE(clickWindowAt(window.get(), away->circle()));
    EXPECT_TRUE(app->groupCalls().minimized());
    delete screen;
  }
}

// Escape closes every full-window page that has a close or back key.
TEST_F(CornerKeys, EscapeClosesThePage) {
  AppState* a = app;
  const qint64 chat = server.store().addChat("private", {alice->id, bob->id}).id;
  run(app->refreshChats());
  lk::Message video;
  video.id = 7;
  video.fileName = QStringLiteral("clip.mp4");
  const std::pair<const char*, std::function<QWidget*()>> pages[] = {
      {"video page", [a, video] { return new VideoPage(*a, video); }},
      {"publish page", [a] { return new StoryPublish(*a, QString(), QStringLiteral("photo.jpg")); }},
      {"radio page", [a] { return new RadioPage(*a); }},
      {"TALV page", [] { return new TalvInvitePage; }},
      {"profile picture page", [a, video] { return new ProfileViewer(*a, video); }},
      {"call settings page", [a] { return new DevicesPage(*a); }},
      {"chat info page", [a, chat] { return new ChatInfoScreen(*a, chat); }},
  };
  std::vector<std::pair<const char*, std::function<QWidget*()>>> all(std::begin(pages), std::end(pages));
  for (const PagesCase& c : laterPages())
    all.emplace_back(c.name, c.build);
  show(kWide);
  for (const auto& [name, build] : all) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(push<QWidget>(build));
    ASSERT_EQ(nav->depth(), 2);
    QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
    EXPECT_TRUE(atRoot());
    backToRoot();
  }

  // A field inside the page keeps its focus, and Escape still closes the page.
  auto* publish = push<StoryPublish>(pages[1].second);
  ASSERT_TRUE(publish);
  publish->captionField()->setFocus();
  QTest::keyClick(window->windowHandle(), Qt::Key_H);
  QTest::keyClick(window->windowHandle(), Qt::Key_I);
  EXPECT_EQ(publish->captionField()->text(), "hi");  // typed as lower case
  QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
  EXPECT_TRUE(atRoot());
  backToRoot();

  // A radio address entered with Return leaves the field, and Escape still closes the page.
  auto* radio = push<RadioPage>(pages[2].second);
  ASSERT_TRUE(radio);
  radio->addressField()->setFocus();
  QTest::keyClicks(radio->addressField(), QStringLiteral("127.0.0.1:1"));
  QTest::keyClick(window->windowHandle(), Qt::Key_Return);
  ASSERT_TRUE(a->radio().chosen());
  settle();
  QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
  EXPECT_TRUE(atRoot());
  backToRoot();

  // On the group call screen Escape puts the call away.
  app->groupCalls().minimize(false);
  auto* screen = new GroupCallScreen(*app, window->content());
  screen->setGeometry(window->content()->rect());
  screen->show();
  settle();
  QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
  EXPECT_TRUE(app->groupCalls().minimized());
  delete screen;
}

// Escape on the chat info page pops that page only: with a page that leaves
// it shown pushed over it, the page on top stays.
TEST_F(CornerKeys, EscapeOnChatInfoPopsOnlyChatInfo) {
  show(kWide);
  AppState* a = app;
  const qint64 chat = group;
  auto* info = push<ChatInfoScreen>([a, chat] { return new ChatInfoScreen(*a, chat); });
  ASSERT_TRUE(info);
  auto* over = new QWidget;
  over->setObjectName(QStringLiteral("over"));
  detached(nav->push(Route{[over] { return over; }, false, false}));
  settle();
  ASSERT_EQ(nav->depth(), 3);
  ASSERT_TRUE(info->isVisible());
  info->setFocus();
  ASSERT_TRUE(info->hasFocus());
  QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(nav->depth(), 3);
  EXPECT_EQ(nav->top(), over);

  nav->pop();
  settle();
  ASSERT_EQ(nav->top(), info);
  info->setFocus();
  QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
  EXPECT_TRUE(atRoot());
  backToRoot();
}
