// Album bubbles and the picture viewer against the test server, offscreen:
// rows and widths, captions and ticks, tile actions, broken pictures, the
// viewer's counter, drag-to-close, double-click zoom, pinch limits, paging,
// and screenshots of albums of 1 to 11 tiles and of the viewer.

#include <gtest/gtest.h>

#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QTest>
#include <QWheelEvent>

#include "common/app_window.h"
#include "common/fake_video_player.h"
#include "common/picture_files.h"
#include "common/shots.h"
#include "common/test_support.h"
#include "conversation/bubble.h"
#include "conversation/chat_support.h"
#include "conversation/message_list.h"
#include "core/chat_support.h"
#include "kit/file_image.h"
#include "kit/hold.h"
#include "kit/motion.h"
#include "kit/overlay.h"
#include "kit/theme.h"
#include "media/album.h"

namespace lk {
namespace {

using namespace std::chrono_literals;
using test::processEvents;
using test::waitUntil;

// Checks an album's layout arithmetic on its own, then drives real bubbles, viewers and chat rows
// through simulated input and a test clock. AlbumTest builds messages whose files are stored on
// the test server, hands them to a bubble or to showPictures, and reads back geometry, view states
// and the ids its callbacks collected. AlbumChat instead stores whole albums on the server and
// finds their rows by key in an opened chat. Pictures arrive late, so tests wait for them before
// they judge or photograph them. Gestures depend on the clock being advanced between events, since
// speed and press length decide their outcome.
TEST(AlbumRows, ByTileCount) {
  // Rows hold at most three tiles, and the shorter rows come first. Seven tiles need three rows,
  // so two rows of two precede one of three. Three tiles are the exception: one wide tile above a
  // pair instead of a single row. Zero and negative counts give no rows.
  const QList<std::pair<int, QList<int>>> cases = {
      {-1, {}},           {0, {}},
      {1, {1}},           {2, {2}},
      {3, {1, 2}},        {4, {2, 2}},
      {5, {2, 3}},        {6, {3, 3}},
      {7, {2, 2, 3}},     {8, {2, 3, 3}},
      {9, {3, 3, 3}},     {10, {2, 2, 3, 3}},
      {11, {2, 3, 3, 3}}, {12, {3, 3, 3, 3}},
  };
  // The tile count is streamed into the failure text because one assertion serves the whole table.
  for (const auto& [tiles, rows] : cases)
    EXPECT_EQ(album::albumRows(tiles), rows) << tiles;
}

TEST(AlbumRows, Widths) {
  // A bubble takes 82 % of the room up to a cap of 360. Room of 300 / 0.82 gives 300, while 610
  // gives about 500 and is cut to 360.
  EXPECT_DOUBLE_EQ(album::bubbleWidth(300 / 0.82), 300);
  // A single tile is 0.62 times as high as the row is wide, 300 * 0.62 = 186. Rows of two or three
  // divide the width by their count, giving 150 and 100.
  EXPECT_DOUBLE_EQ(album::rowHeight(1, 300), 186);
  EXPECT_DOUBLE_EQ(album::rowHeight(2, 300), 150);
  EXPECT_DOUBLE_EQ(album::rowHeight(3, 300), 100);
  EXPECT_DOUBLE_EQ(album::bubbleWidth(610), 360);
  EXPECT_DOUBLE_EQ(album::bubbleWidth(500 / 0.82), 360);
}

class AlbumTest : public test::ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    // The file routes go in before a test builds a picture, because the views load their bytes
    // from this server.
    server.installFileRoutes();
    window = std::make_unique<QWidget>();
    window->resize(720, 780);
    themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    themes.attach(window.get());
    // Without animations a closed viewer or a turned page reaches its end state without stepping
    // the clock through a transition, which would also disturb the gesture timings.
    motion::setAnimationsEnabled(window.get(), false);
    // The test videos hold no video; a real player's first start would block the
    // UI thread inside the picture waits while GStreamer scans its plug-ins.
    players.configure = [](test::FakeVideoPlayer& p) { p.answer = QStringLiteral("not a video"); };
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), int(lk::test::kWaitLimit.count())));
    chat.id = 1;
    chat.type = "private";
  }
  void TearDown() override {
    // The window owns the bubbles and viewers, and these were given *app. It is destroyed first,
    // and events are handled once more, before the base fixture takes its own state down.
    window.reset();
    processEvents();
    ChatFixture::TearDown();
  }

  // A server picture (or any bytes) as a file reference.
  FileRef file(const QByteArray& bytes, const QString& name, const QString& mime) {
    const auto& f = server.store().addFile(bytes, name, mime, alice);
    FileRef ref;
    // The id comes from the server's store and links this reference to the stored bytes. A made-up
    // id would leave the views with nothing to load.
    ref.id = f.id;
    ref.size = bytes.size();
    ref.name = name;
    ref.mime = mime;
    return ref;
  }
  FileRef photoFile(int w = 800, int h = 600, quint32 seed = 7) {
    return file(test::encoded(test::scene(w, h, seed), "JPEG", 85), "p.jpg", "image/jpeg");
  }
  Message photo(qint64 id, std::optional<FileRef> f = std::nullopt, const QString& text = {}) {
    // The third argument grows by 1000 with each id, so a run with rising ids also rises there, as
    // in a real conversation.
    Message m = message(id, chat.id, 1'700'000'000'000 + id * 1000, alice);
    m.kind = "photo";
    // Photos and videos from these helpers carry the same meta value, so a mixed run belongs to
    // one album.
    m.meta = "album:x";
    m.text = text;
    // The id seeds the default picture, so different ids give different scenes. A negative id is
    // fine too: the conversion to quint32 wraps, which is well defined.
    m.file = f ? *f : photoFile(800, 600, quint32(id));
    return m;
  }
  Message video(qint64 id) {
    Message m = message(id, chat.id, 1'700'000'000'000 + id * 1000, alice);
    m.kind = "video";
    m.meta = "album:x";
    m.file = file("not a video", "v.mp4", "video/mp4");
    return m;
  }
  AlbumBubble* bubble(QList<Message> run, bool mine, int width = 560) {
    // Both lists restart with each bubble, so a test's expectations cover just the bubble it built
    // last.
    opened.clear();
    menus.clear();
    auto* b = new AlbumBubble(
        *app, chat, std::move(run), mine, message_list::kBubbleMaxWidth,
        [this](const Message& m, QPoint) { menus.append(m.id); },
        [this](const Message& m) { opened.append(m.id); }, window.get());
    // No layout manages the bubble, so its height has to be asked for at the very width it gets.
    // The width is an int, and fractional rooms passed in are truncated.
    b->setGeometry(0, 0, width, b->heightForWidth(width));
    b->show();
    processEvents();
    return b;
  }
  bool picturesLoaded(AlbumBubble* b) {
    return waitUntil([b] {
      // A failed view counts as finished, so albums with broken files do not run into the time
      // limit. A view that is done but still has a null picture is waited for. Video tiles have no
      // FileImageView and do not hold up the result.
      for (FileImageView* v : b->findChildren<FileImageView*>())
        if (v->state() == FileImageView::State::pending ||
            (v->state() == FileImageView::State::done && v->picture().isNull()))
          return false;
      return true;
    });
  }
  PictureViewer* viewer() const {
    // A closing viewer can still be a child of the window for a while. Skipping it lets a test
    // treat null as "closed" and open the next viewer straight away.
    for (PictureViewer* v : window->findChildren<PictureViewer*>())
      if (!ModalLayer::of(v)->isClosing()) return v;
    return nullptr;
  }
  void setTheme(Brightness b) {
    themes.setMode(b == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
    if (themes.isAnimating()) clk.advance(theme::kThemeChange);
    processEvents();
  }
  void drag(QWidget* w, QPoint from, QPoint to, int steps, qint64 msPerStep) {
    QTest::mousePress(w, Qt::LeftButton, {}, from);
    for (int i = 1; i <= steps; ++i) {
      // The clock moves before each event, so msPerStep sets the speed of the gesture. From x 400
      // to 100 in 6 steps, the moves land on 350, 300 and so on to 100, and the release follows
      // one more step later at the same place.
      clk.advance(msPerStep);
      QTest::mouseMove(w, from + (to - from) * i / steps);
    }
    clk.advance(msPerStep);
    QTest::mouseRelease(w, Qt::LeftButton, {}, to);
    processEvents();
  }
  void pinch(QWidget* w, double value, QPointF at) {
    // The value is a change, not a scale: 0.01 means 1 % larger and -0.5 means half the size. The
    // event goes straight to the widget, so `at` is in that widget's own coordinates.
    QNativeGestureEvent e(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, at, at,
                          w->mapToGlobal(at), value, QPointF());
    QCoreApplication::sendEvent(w, &e);
  }

  test::FakeVideoPlayers players;
  ThemeController themes;
  std::unique_ptr<QWidget> window;
  lk::Chat chat;
  // Ids of the messages handed to the tap and menu callbacks, in call order.
  QList<qint64> opened;
  QList<qint64> menus;
};

TEST_F(AlbumTest, LayoutCaptionAndTime) {
  AlbumBubble* b =
      bubble({photo(1), photo(2, std::nullopt, "second holds the caption"), photo(3)}, true, 610);
  EXPECT_DOUBLE_EQ(b->bubbleRect().width(), 360);
  EXPECT_DOUBLE_EQ(b->bubbleRect().right(), 610) << "the user's own run sits at the right";
  ASSERT_EQ(b->tileRects().size(), 3);
  // Three tiles make rows of one and two. At width 360 the first tile is 360 * 0.62 = 223.2 high.
  // The pair starts 2 lower, at 225.2, and shares what the 2 wide gap leaves: (360 - 2) / 2 = 179
  // each.
  EXPECT_DOUBLE_EQ(b->tileRects().at(0).height(), 360 * 0.62);
  EXPECT_DOUBLE_EQ(b->tileRects().at(0).width(), 360);
  EXPECT_DOUBLE_EQ(b->tileRects().at(1).width(), (360 - 2) / 2.0);
  EXPECT_DOUBLE_EQ(b->tileRects().at(1).top(), 360 * 0.62 + 2);
  // The text sits on the second message, so the caption cannot simply be taken from the first one
  // of the run.
  EXPECT_EQ(b->caption(), "second holds the caption");
  EXPECT_FALSE(b->timeOnChip());
  EXPECT_GT(b->timeRow()->geometry().top(), b->tileRects().last().bottom())
      << "the time moves below the tiles";
  delete b;

  b = bubble({photo(1), photo(2)}, false, 610);
  EXPECT_DOUBLE_EQ(b->bubbleRect().left(), 0);
  EXPECT_TRUE(b->timeOnChip());
  // On the chip the time row's own geometry is relative to the chip. The chip's geometry is the
  // one to compare with the tile rectangles.
  EXPECT_TRUE(b->tileRects().last().contains(QRectF(b->timeRow()->parentWidget()->geometry())));
  delete b;

  // A narrower room: 82 % of it.
  b = bubble({photo(1), photo(2), photo(3)}, false, 300 / 0.82 + 0.5);
  EXPECT_NEAR(b->bubbleRect().width(), 300, 0.5);
  EXPECT_NEAR(b->tileRects().first().height(), 186, 0.5);
}

TEST_F(AlbumTest, TicksFollowTheChat) {
  struct Case {
    QString type;
    qint64 peerRead;
    bool mine;
    time_row::Status status;
  };
  // The run holds ids 1 and 2. A peerRead of 2 reaches the last one and turns the tick to read,
  // while 0 leaves it at sent. Saved messages and other people's runs show no tick at all.
  const QList<Case> cases = {
      {"private", 0, true, time_row::Status::sent},
      {"private", 2, true, time_row::Status::read},
      {"saved", 0, true, time_row::Status::none},
      {"private", 0, false, time_row::Status::none},
  };
  for (const Case& c : cases) {
    // The chat is changed before the bubble is built, because the bubble receives it at
    // construction.
    chat.type = c.type;
    chat.peerRead = c.peerRead;
    AlbumBubble* b = bubble({photo(1), photo(2)}, c.mine);
    auto* row = qobject_cast<TimeRow*>(b->timeRow());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status(), c.status) << c.type.toStdString() << c.peerRead;
    delete b;
  }
}

TEST_F(AlbumTest, TilesOpenAndOfferTheMenu) {
  AlbumBubble* b = bubble({photo(1), video(2), photo(3)}, false);
  // The pictures are waited for first, so that the clicks meet finished tiles and not ones still
  // loading.
  ASSERT_TRUE(picturesLoaded(b));
  QWidget* first = b->tile(0);
  QTest::mouseClick(first, Qt::LeftButton, {}, first->rect().center());
  processEvents();
  EXPECT_EQ(opened, QList<qint64>{1});
  QTest::mousePress(b->tile(2), Qt::RightButton, {}, b->tile(2)->rect().center());
  EXPECT_EQ(menus, QList<qint64>{3}) << "at the press";
  QTest::mouseRelease(b->tile(2), Qt::RightButton, {}, b->tile(2)->rect().center());
  EXPECT_EQ(menus, QList<qint64>{3});
  // A long press on a picture opens the menu, and its release opens nothing.
  QTest::mousePress(b->tile(0), Qt::LeftButton, {}, b->tile(0)->rect().center());
  // Advancing past the long-press time while the button is down is what makes this a hold. The
  // menu comes from the clock and not from the release.
  clk.advance(Hold::kLongPress + 10ms);
  QTest::mouseRelease(b->tile(0), Qt::LeftButton, {}, b->tile(0)->rect().center());
  processEvents();
  EXPECT_EQ(menus, (QList<qint64>{3, 1}));
  EXPECT_EQ(opened, QList<qint64>{1});
  // The list is set back to one entry so the next check shows exactly what the video tile adds.
  menus = {3};
  QWidget* videoTile = b->tile(1);
  EXPECT_EQ(videoTile->objectName(), QStringLiteral("a2/%1").arg(b->run().at(1).file->id));
  // Tile rectangles can have fractions, here a top of 225.2, while widgets need whole pixels.
  // toAlignedRect rounds outwards, so the widget covers the whole rectangle.
  EXPECT_EQ(videoTile->geometry(), b->tileRects().at(1).toAlignedRect());
  // A long press on the video tile opens the menu; its taps stay with the video.
  QTest::mousePress(videoTile, Qt::LeftButton, {}, videoTile->rect().center());
  clk.advance(Hold::kLongPress + 10ms);
  QTest::mouseRelease(videoTile, Qt::LeftButton, {}, videoTile->rect().center());
  EXPECT_EQ(menus, (QList<qint64>{3, 2}));
  EXPECT_EQ(opened, QList<qint64>{1});
}

TEST_F(AlbumTest, PicturesThatCannotBeDrawnShowTheBrokenBox) {
  // The real picture is 64 by 48, but two of the files claim 60000 by 60000. At four bytes a pixel
  // that would take 14.4 GB to decode, so they must be refused by their claimed size.
  const QByteArray jpeg = test::encoded(test::scene(64, 48), "JPEG", 80);
  AlbumBubble* b =
      bubble({photo(1, file(test::claimingJpegSize(jpeg, 60000, 60000), "big.jpg", "image/jpeg")),
              photo(2, file(test::blackPng(60000, 60000, false), "big.png", "image/png")),
              photo(3, file("not a picture", "x.jpg", "image/jpeg")), photo(4)},
             false);
  ASSERT_TRUE(picturesLoaded(b));
  const QList<FileImageView*> views = b->findChildren<FileImageView*>();
  ASSERT_EQ(views.size(), 4);
  int broken = 0;
  for (FileImageView* v : views)
    if (v->state() == FileImageView::State::failed) ++broken;
  // Three views fail and the fourth loads, which shows that broken neighbours do not spoil a good
  // picture. Each failure must also have its own placeholder.
  EXPECT_EQ(broken, 3);
  EXPECT_EQ(b->findChildren<QWidget*>("brokenPicture").size(), 3);
  // The viewer refuses the same files at its own decode size.
  album::showPictures(window.get(), *app, b->run(), b->run().at(1));
  processEvents();
  ASSERT_TRUE(viewer());
  // The viewer opened at index 1, so the pages checked are the current one and its two neighbours.
  for (int i : {0, 1, 2}) {
    auto* page = viewer()->page(i)->findChild<FileImageView*>();
    ASSERT_TRUE(page);
    EXPECT_TRUE(waitUntil([page] { return page->state() == FileImageView::State::failed; })) << i;
  }
}

TEST_F(AlbumTest, ViewerCounterAndSender) {
  // The sender's name is looked up among the app's known users, so Bob has to be there before the
  // viewer opens.
  app->users.insert(bob, lk::User::fromJson(server.store().user(bob)->toJson()));
  Message v = video(6);
  Message local = photo(-1);
  Message last = photo(7);
  last.senderId = bob;
  // picturesOf drops the video and the message with the negative id. Ids 5 and 7 remain, so the
  // last one is "2 / 2" although four messages went in.
  const QList<Message> pictures = message_list::picturesOf({photo(5), v, local, last});
  album::showPictures(window.get(), *app, pictures, last);
  processEvents();
  PictureViewer* w = viewer();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->counter(), "2 / 2");
  EXPECT_EQ(w->senderName(), "Bob");
  EXPECT_TRUE(w->dateText().contains(", "));
  // Not among them: nothing opens.
  ModalLayer::of(w)->close();
  processEvents();
  album::showPictures(window.get(), *app, pictures, v);
  processEvents();
  EXPECT_FALSE(viewer());
  // The two photo(5) calls build separate messages with a stored file each, so the start picture
  // is found by what they share and not as the same object. A lone picture shows no counter.
  album::showPictures(window.get(), *app, {photo(5)}, photo(5));
  processEvents();
  ASSERT_TRUE(viewer());
  EXPECT_EQ(viewer()->counter(), "");
}

TEST_F(AlbumTest, DragToCloseAndChrome) {
  struct Case {
    int release;
    qint64 msPerStep;
    bool closes;
  };
  // Slow drags close somewhere above 100 and at the latest at 120, in either direction. The last
  // case covers just 60 pixels, but in 8 steps of 5 ms, about 1.5 pixels per ms, and closes by
  // speed.
  const QList<Case> cases = {{100, 100, false}, {120, 100, true}, {-130, 100, true}, {60, 5, true}};
  for (const Case& c : cases) {
    album::showPictures(window.get(), *app, {photo(1), photo(2)}, photo(1));
    processEvents();
    PictureViewer* w = viewer();
    ASSERT_TRUE(w);
    const QPoint from(360, 300);
    QTest::mousePress(w, Qt::LeftButton, {}, from);
    for (int i = 1; i <= 8; ++i) {
      clk.advance(c.msPerStep);
      QTest::mouseMove(w, from + QPoint(0, c.release * i / 8));
    }
    // This drag goes out to 160 and comes back to 100 before the release. The viewer stays open,
    // so the distance at the release decides and not the farthest point reached.
    if (c.release == 100) {
      QTest::mouseMove(w, from + QPoint(0, 160));
      EXPECT_DOUBLE_EQ(w->backgroundOpacity(), 0.5);
      clk.advance(c.msPerStep);
      QTest::mouseMove(w, from + QPoint(0, 100));
    }
    clk.advance(c.msPerStep);
    QTest::mouseRelease(w, Qt::LeftButton, {}, from + QPoint(0, c.release));
    processEvents();
    EXPECT_EQ(viewer() == nullptr, c.closes) << c.release << " at " << c.msPerStep;
    // w is used again just when viewer() still finds one, because a closed viewer may already be
    // deleted.
    if (viewer()) {
      EXPECT_EQ(w->dragOffset(), 0);
      EXPECT_EQ(w->backgroundOpacity(), 1);
      // A tap toggles the chrome once no second tap follows.
      QTest::mouseClick(w, Qt::LeftButton, {}, from);
      EXPECT_TRUE(w->chromeVisible());
      clk.advance(Hold::kDoubleTap + 10ms);
      EXPECT_FALSE(w->chromeVisible());
      ModalLayer::of(w)->close();
      processEvents();
    }
  }
}

TEST_F(AlbumTest, DoubleClickZoomsAboutThePointAndStopsPaging) {
  album::showPictures(window.get(), *app, {photo(1), photo(2), photo(3)}, photo(2));
  processEvents();
  PictureViewer* w = viewer();
  ASSERT_TRUE(w);
  Zoomable* z = w->page(1);
  ASSERT_TRUE(z);
  const QPoint at(200, 150);
  QTest::mouseDClick(z, Qt::LeftButton, {}, at);
  processEvents();
  // Zooming to 2.5 about x = 200 shifts the picture by 200 * (1 - 2.5) = -300, which keeps that
  // point in place. The later pan check compares against this -1.5 * 200.
  EXPECT_DOUBLE_EQ(z->scale(), 2.5);
  EXPECT_EQ(z->transform().map(QPointF(at)), QPointF(at)) << "the point stays under the pointer";
  EXPECT_TRUE(w->zoomed());
  // Waiting out the double-tap time proves that no single tap was left pending to hide the chrome
  // afterwards.
  clk.advance(Hold::kDoubleTap + 10ms);
  EXPECT_TRUE(w->chromeVisible()) << "a double click is no tap";
  // Paging and drag-to-close are off: the drag pans the picture.
  drag(z, QPoint(400, 300), QPoint(100, 300), 6, 20);
  EXPECT_EQ(w->at(), 1);
  EXPECT_TRUE(viewer());
  // The drag goes left by 300, so the shift must now lie below the -300 that the zoom alone
  // caused.
  EXPECT_LT(z->transform().dx(), -1.5 * at.x());
  QTest::mouseDClick(z, Qt::LeftButton, {}, at);
  processEvents();
  EXPECT_TRUE(z->transform().isIdentity());
  EXPECT_FALSE(w->zoomed());
  drag(w, QPoint(500, 300), QPoint(100, 300), 6, 20);
  EXPECT_EQ(w->at(), 2);
  EXPECT_EQ(w->counter(), "3 / 3");
}

TEST_F(AlbumTest, PinchAndWheelKeepTheirLimits) {
  album::showPictures(window.get(), *app, {photo(1), photo(2)}, photo(1));
  processEvents();
  PictureViewer* w = viewer();
  Zoomable* z = w->page(0);
  ASSERT_TRUE(z);
  const QPointF centre = QRectF(z->rect()).center();
  // A change of 9 asks for ten times the size and is held at 6. Halving then gives 3 and 1.5, and
  // the next step, 0.75, is held at the lower limit of 0.8, where the remaining pinches leave it.
  pinch(z, 9, centre);
  EXPECT_DOUBLE_EQ(z->scale(), 6);
  EXPECT_TRUE(w->zoomed());
  for (int i = 0; i < 10; ++i)
    pinch(z, -0.5, centre);
  EXPECT_DOUBLE_EQ(z->scale(), 0.8);
  EXPECT_FALSE(w->zoomed());
  // Back to the identity, so the next pinch starts from exactly 1 and ends at 1.01.
  z->setTransform(QTransform());
  pinch(z, 0.01, centre);
  EXPECT_NEAR(z->scale(), 1.01, 1e-9);
  EXPECT_FALSE(w->zoomed()) << "1.01 is not zoomed";
  drag(w, QPoint(500, 300), QPoint(100, 300), 6, 20);
  EXPECT_EQ(w->at(), 1) << "paging stays on";
  // Ctrl+wheel zooms about the pointer.
  Zoomable* second = w->page(1);
  ASSERT_TRUE(second);
  const QPointF pointer(500, 200);
  // An angle delta of 240 is two notches of an ordinary wheel. The pixel delta is left empty, so
  // the zoom must come from the angle.
  QWheelEvent wheel(pointer, second->mapToGlobal(pointer), QPoint(), QPoint(0, 240), Qt::NoButton,
                    Qt::ControlModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(second, &wheel);
  EXPECT_GT(second->scale(), 1.3);
  EXPECT_NEAR(second->transform().map(pointer).x(), pointer.x(), 1e-6);
  EXPECT_NEAR(second->transform().map(pointer).y(), pointer.y(), 1e-6);
}

TEST_F(AlbumTest, Screenshots) {
  // The viewer on the app's window, over a page, narrow and wide.
  app->users.insert(alice, app->account->user);
  const Message first = photo(1, photoFile(1600, 1200, 3));
  const Message second = photo(2, photoFile(1200, 1600, 4), "A caption under the picture");
  for (const QSize size : {test::kNarrowWindow, test::kWideWindow}) {
    // The window gets a function that advances the test clock, so it can move time on itself while
    // it settles.
    test::AppWindow appWindow(*app, size, [this](std::chrono::milliseconds d) { clk.advance(d); });
    appWindow.setTheme(Brightness::dark);
    QWidget* page = appWindow.show(new QWidget);
    album::showPictures(page, *app, {first, second}, photo(2));
    appWindow.settle();
    PictureViewer* w = nullptr;
    for (PictureViewer* v : appWindow.widget()->findChildren<PictureViewer*>())
      if (!ModalLayer::of(v)->isClosing()) w = v;
    ASSERT_TRUE(w);
    // A picture taken before the file is decoded would show an empty page, so the current page
    // must hold a real picture first. The view is looked up on each poll because it may not exist
    // at once.
    ASSERT_TRUE(waitUntil([w] {
      auto* v = w->page(1)->findChild<FileImageView*>();
      return v && !v->picture().isNull();
    }));
    for (Brightness b : {Brightness::light, Brightness::dark}) {
      appWindow.setTheme(b);
      appWindow.saveShot(QStringLiteral(LK_MEDIA_SHOTS),
                         QStringLiteral("viewer%1%2")
                             .arg(size == test::kWideWindow ? "-wide" : "")
                             .arg(b == Brightness::dark ? "-dark" : "-light"));
    }
  }
}

// Albums of 1 to 11 tiles sent through the test server, shown in a chat in
// the app's window, narrow and wide, in both themes.
class AlbumChat : public test::ChatViewFixture {
 protected:
  void SetUp() override {
    ChatViewFixture::SetUp();
    server.installFileRoutes();
    players.configure = [](test::FakeVideoPlayer& p) { p.answer = QStringLiteral("not a video"); };
    chat = addChat("private", {alice, bob});
  }
  // An album of n tiles on the server (the second of four a video, the
  // second of three with a caption); the id of its first message.
  int album(int n, int from, qint64 at) {
    int first = 0;
    for (int i = 1; i <= n; ++i) {
      const bool clip = n == 4 && i == 2;
      // The seed n * 20 + i differs for each tile, as i stays below 20. The third of four tiles
      // gets 83, for example.
      const QByteArray bytes = clip ? QByteArray("not a video")
                                    : test::encoded(test::scene(800, 600, quint32(n * 20 + i)), "JPEG", 85);
      const auto& f =
          server.store().addFile(bytes, clip ? "v.mp4" : "p.jpg", clip ? "video/mp4" : "image/jpeg", from);
      // The store returns a reference to its own message, so the lines below change the stored
      // one, which is what the app later loads.
      test::Message& m = server.store().addMessage(chat, from, n == 3 && i == 2 ? "Evening at the lake" : "");
      m.kind = clip ? "video" : "photo";
      m.createdAt = at + i * 1000;
      m.extra.insert("file", f.toJson());
      // The tag is the same within an album and differs between albums as long as each tile count
      // is used once, as the test does.
      m.extra.insert("meta", QStringLiteral("album:a%1").arg(n));
      if (i == 1) first = m.id;
    }
    return first;
  }
  // Looked up again at each check: a late answer can build the row anew, and
  // an older page landing above can move it out of view (scrolled back to).
  bool picturesLoaded(const QString& key) {
    return waitUntil([&] {
      QWidget* row = view->list()->widgetFor(key);
      if (!row) {
        // A row scrolled out of view has no widget. Scrolling to it and answering false leaves the
        // check to the next poll, when the widget may be there.
        view->list()->scrollToKey(key, VirtualList::Align::center);
        return false;
      }
      for (FileImageView* v : row->findChildren<FileImageView*>())
        if (v->state() == FileImageView::State::pending ||
            (v->state() == FileImageView::State::done && v->picture().isNull()))
          return false;
      return true;
    });
  }

  test::FakeVideoPlayers players;
  int chat = 0;
};

TEST_F(AlbumChat, AlbumsInAChat) {
  const qint64 start = clk.now() - 3'600'000;
  QList<std::pair<int, int>> albums;  // tiles, first id
  int k = 0;
  // Albums start 120 seconds apart and span at most 11 seconds, so they do not overlap, and the
  // last still lies well before now. Odd counts come from alice and even ones from bob, which
  // shows both sides of the chat.
  for (int n : {1, 2, 3, 4, 5, 7, 11})
    albums.append({n, album(n, n % 2 == 1 ? alice : bob, start + 120'000 * k++)});
  for (const QSize size : {test::kNarrowWindow, test::kWideWindow})
    for (const Brightness b : {Brightness::light, Brightness::dark}) {
      const QString suffix =
          QString(size == test::kWideWindow ? "-wide" : "") + (b == Brightness::dark ? "-dark" : "-light");
      SCOPED_TRACE(suffix.toStdString());
      openInApp(chat, b, size);
      for (const auto& [n, first] : albums) {
        const QString key =
            (n == 1 ? QStringLiteral("in") : QStringLiteral("album")) + QString::number(first);
        ASSERT_TRUE(view->list()->scrollToKey(key, VirtualList::Align::center))
            << key.toStdString() << " of " << app->messages.value(chat).size() << " messages";
        // A scroll to the top may load an older page first: scroll there until it shows.
        ASSERT_TRUE(waitUntil([&] {
          appWindow->settle();
          if (view->list()->widgetFor(key)) return true;
          view->list()->scrollToKey(key, VirtualList::Align::center);
          return false;
        })) << key.toStdString();
        QWidget* row = view->list()->widgetFor(key);
        if (n > 1) {
          auto* bubble = row->findChild<AlbumBubble*>();
          ASSERT_TRUE(bubble) << key.toStdString();
          // The video among the four tiles has no FileImageView, so three views plus one make up
          // the four.
          EXPECT_EQ(bubble->findChildren<FileImageView*>().size() + (n == 4 ? 1 : 0), n);
        }
        ASSERT_TRUE(picturesLoaded(key)) << key.toStdString();
        // Lets the header's slide clear of the window's buttons end.
        for (int i = 0; i < 6; ++i) {
          clk.advance(50);
          processEvents();
        }
        appWindow->settle();
        appWindow->saveShot(QStringLiteral(LK_MEDIA_SHOTS), QStringLiteral("album-%1%2").arg(n).arg(suffix));
      }
    }
}

}  // namespace
}  // namespace lk
