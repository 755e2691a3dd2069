// The kit's shared controls: notices, avatars, initials, pictures from the
// server, the hold gesture and the conversion of Apple-only pictures.

#include <QBuffer>
#include <QDesktopServices>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocumentFragment>

#include <gtest/gtest.h>

#include <libheif/heif.h>

#include "base/clock.h"
#include "common/scoped_clock.h"
#include "common/test_support.h"
#include "fake_media.h"
#include "kit/avatar.h"
#include "kit/file_image.h"
#include "kit/hold.h"
#include "kit/marks.h"
#include "kit/notices.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "server/test_server.h"

namespace lk {
namespace {

using namespace std::chrono_literals;

// Drives the shared controls as real widgets and checks their state, geometry and painted pixels.
// Timed behaviour runs on a ManualClock that has to be installed before the control starts its
// timers and is then moved by hand, while downloads and decodes are awaited with test::waitUntil.
// Pictures come from a local test server or from files served by FakeMedia, whose gate and call
// count show when and how often a control asks. Avatar pictures and the sticker factory are shared
// by the whole process, so the tests that depend on them clear or restore them.
QList<Notice*> visibleNotices(QWidget& window) {
  QList<Notice*> out;
  // A child is visible only while its window is, so a test has to show the window before it counts
  // notices.
  for (Notice* n : window.findChildren<Notice*>()) {
    if (n->isVisible()) out.append(n);
  }
  return out;
}

QByteArray png(int w, int h, QColor color) {
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(color);
  QByteArray out;
  QBuffer b(&out);
  b.open(QIODevice::WriteOnly);
  // The buffer has no file name to take a format from, so it is named here.
  img.save(&b, "PNG");
  return out;
}

// Puts a hand-driven clock in place for each test and takes it out afterwards, so that no later
// test is left with a pointer to this fixture's member.
class ClockTest : public testing::Test {
 protected:
  void SetUp() override { clock::install(&clock); }
  void TearDown() override { clock::install(nullptr); }
  void advance(qint64 ms) {
    // Moves in slices of at most 10 ms and runs the events after each, so that a timer started by
    // an earlier one begins close to its proper time. 299 ms is 29 slices of 10 and one of 9.
    for (qint64 done = 0; done < ms; done += 10) {
      clock.advance(std::min<qint64>(10, ms - done));
      test::processEvents();
    }
  }
  ManualClock clock;
};

using ToastTest = ClockTest;

TEST_F(ToastTest, ASecondNoticeReplacesTheFirstAfterItLeaves) {
  QWidget window;
  window.resize(1000, 600);
  window.show();
  widgets::toast(&window, QStringLiteral("Saved"));
  // Long enough for the notice to have come in before its text and width are read.
  advance(300);
  ASSERT_EQ(visibleNotices(window).size(), 1);
  EXPECT_EQ(visibleNotices(window).first()->text(), QStringLiteral("Saved"));
  EXPECT_EQ(visibleNotices(window).first()->width(), 360);

  widgets::toast(&window, QStringLiteral("Copied"));
  // The second notice waits: for now the only visible one is still the first, already on its way
  // out.
  ASSERT_EQ(visibleNotices(window).size(), 1);
  EXPECT_TRUE(visibleNotices(window).first()->isLeaving());
  // The old one leaves at once instead of after its 2 s; the new one follows.
  advance(Notice::kTransition.count() + 20);
  ASSERT_EQ(visibleNotices(window).size(), 1);
  EXPECT_EQ(visibleNotices(window).first()->text(), QStringLiteral("Copied"));
  // It lasts 2 s and closes by itself.
  advance(1900);
  // About 1920 ms of its 2 s have passed here: the 20 ms left over from the step above, then 1900.
  EXPECT_EQ(visibleNotices(window).size(), 1);
  advance(400 + Notice::kTransition.count());
  EXPECT_TRUE(visibleNotices(window).isEmpty());
}

TEST_F(ToastTest, WidthIsTheWindowLess24KeptBetween200And360) {
  // The values sit on both sides of each bound: 224 − 24 is exactly 200 and 384 − 24 exactly 360,
  // while 150 − 24 = 126 is raised to 200.
  const std::pair<int, int> cases[] = {{150, 200}, {224, 200}, {300, 276}, {384, 360}, {1000, 360}};
  for (const auto& [windowWidth, expected] : cases) {
    EXPECT_EQ(Notice::widthFor(windowWidth), expected) << windowWidth;
  }
  QWidget narrow;
  // The least width holds even when the window is narrower than the notice.
  narrow.resize(150, 400);
  narrow.show();
  widgets::toast(&narrow, QStringLiteral("A notice in a narrow window"));
  advance(300);
  ASSERT_EQ(visibleNotices(narrow).size(), 1);
  EXPECT_EQ(visibleNotices(narrow).first()->width(), 200);
}

TEST_F(ToastTest, ANoticeStandsAboveTheBarsUnderIt) {
  struct Case {
    const char* name;
    QRect bar;  // in a 1000 × 600 window; the notice spans x 320..680
    bool shown;
    int floor;  // the line the notice's bottom keeps above
  };
  // A bar counts only if it is visible and shares some x with the notice. The bar 321 wide covers
  // x 0 to 320 and so meets the notice in a single column; the one 300 wide ends short of it.
  const Case cases[] = {
      {"a composer across the bottom", QRect(300, 520, 700, 80), true, 520},
      {"a tab bar beside the notice", QRect(0, 540, 300, 60), true, 600},
      {"a bar just touching its left end", QRect(0, 500, 321, 100), true, 500},
      {"a hidden bar", QRect(0, 500, 1000, 100), false, 600},
  };
  for (const Case& c : cases) {
    QWidget window;
    window.resize(1000, 600);
    auto* bar = new QWidget(&window);
    bar->setGeometry(c.bar);
    // Hidden explicitly before the window is shown, as showing a parent also shows the children
    // that were not hidden themselves.
    bar->setVisible(c.shown);
    notices::keepAbove(bar);
    window.show();
    widgets::toast(&window, QStringLiteral("Forwarded"));
    advance(300);
    ASSERT_EQ(visibleNotices(window).size(), 1) << c.name;
    // QRect::bottom() is the last row inside the rectangle, one less than top plus height, hence
    // the + 1.
    EXPECT_EQ(visibleNotices(window).first()->geometry().bottom() + 1, c.floor - Notice::kBottomGap)
        << c.name;
  }
}

TEST_F(ToastTest, ANoticeFollowsTheBarUnderItWhileItShows) {
  QWidget window;
  window.resize(600, 600);
  auto* composer = new QWidget(&window);
  composer->setGeometry(0, 540, 600, 60);
  notices::keepAbove(composer);
  window.show();
  widgets::toast(&window, QStringLiteral("Copied"));
  advance(300);
  // value(0) gives null for an empty list, which the assertion below catches, where first() would
  // be undefined.
  Notice* notice = visibleNotices(window).value(0);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->geometry().bottom() + 1, 540 - Notice::kBottomGap);
  // The composer grows by a line: the notice rises with it.
  composer->setGeometry(0, 500, 600, 100);
  // Neither the clock nor the event loop runs in between, so the notice has to move during the
  // setGeometry call itself.
  EXPECT_EQ(notice->geometry().bottom() + 1, 500 - Notice::kBottomGap);
  // It goes (a page over the chat): the notice drops to the window's edge.
  composer->hide();
  // A hidden bar stops counting at once, although it is still registered.
  EXPECT_EQ(notice->geometry().bottom() + 1, 600 - Notice::kBottomGap);
}

TEST(Widgets, DangerColourByTheme) {
  ThemeController controller;
  controller.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
  QWidget view;
  controller.attach(&view);
  // Read before any mode is set. The light theme's red below differs, so the colour must be looked
  // up again after a change and not kept.
  EXPECT_EQ(widgets::dangerColor(&view).rgba(), 0xFFFF5A4Fu);
  {
    test::ScopedClock c;
    controller.setMode(ThemeMode::light);
    // The colour is read only after 300 ms on the clock, so that a gradual change of theme has
    // ended.
    c.advance(300);
  }
  EXPECT_EQ(widgets::dangerColor(&view).rgba(), 0xFFD92D20u);
}

TEST(Widgets, InitialsByUserPerceivedCharacter) {
  // The first and the last word each give a letter, and the words between are skipped. A letter is
  // a whole grapheme cluster: the family joined by zero-width joiners and the flag's two regional
  // indicators stay in one piece. A name with nothing but white space gives "?".
  const std::pair<QString, QString> cases[] = {
      {QStringLiteral("anna maria smith"), QStringLiteral("AS")},
      {QStringLiteral("  Anna  "), QStringLiteral("A")},
      {QStringLiteral("борис петров"), QStringLiteral("БП")},
      {QStringLiteral("élodie"), QStringLiteral("É")},
      {QStringLiteral("e\u0301lodie durand"), QStringLiteral("E\u0301D")},  // e + combining acute
      {QStringLiteral("😀"), QStringLiteral("😀")},
      {QStringLiteral("👨‍👩‍👧‍👦 family"), QStringLiteral("👨‍👩‍👧‍👦F")},
      {QStringLiteral("🇫🇷 paris"), QStringLiteral("🇫🇷P")},
      {QStringLiteral("ﬁona"), QStringLiteral("FI")},  // the ligature upper-cases to two letters
      {QStringLiteral(""), QStringLiteral("?")},
      {QStringLiteral("   "), QStringLiteral("?")},
      {QStringLiteral("\t\n"), QStringLiteral("?")},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(widgets::initials(name), expected) << name.toStdString();
}

TEST(Avatar, HashAndColourPair) {
  struct Case {
    QString name;
    qint64 userId;
    qint64 hash;
    int pair;
  };
  // The pair is the hash modulo 7: 440920331 = 7 × 62988618 + 5 gives pair 5. These hashes fix the
  // colour a person gets, so changing the hash would recolour people.
  const Case cases[] = {
      {QStringLiteral("abc"), 0, 440920331, 5},
      {QStringLiteral("Anna Maria Smith"), 0, 184389254, 0},
      {QStringLiteral("Борис Петров"), 0, 148167217, 2},
      {QStringLiteral("😀"), 0, 1261552824, 0},
      {QStringLiteral("👨‍👩‍👧‍👦 Family"), 0, 1257689824, 6},
      {QStringLiteral("  abc  "), 0, 440920331, 5},  // trimmed first
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Avatar::_stableHash(c.name.trimmed()), c.hash) << c.name.toStdString();
    EXPECT_EQ(Avatar::pairIndex(c.name, c.userId), c.pair) << c.name.toStdString();
  }
  // A blank name takes its colour from the user id, negative ids by their absolute value.
  EXPECT_EQ(Avatar::pairIndex(QStringLiteral("   "), 10), 3);
  EXPECT_EQ(Avatar::pairIndex(QStringLiteral(""), -10), 3);
  // The smallest qint64 has no positive counterpart in its own type, so a plain negation would
  // overflow. Its absolute value is 2^63, and 2^63 modulo 7 is 1.
  EXPECT_EQ(Avatar::pairIndex(QString(), std::numeric_limits<qint64>::min()), 1);
  EXPECT_EQ(Avatar::kPairs[5], std::make_pair(QRgb(0xFFEC4899), QRgb(0xFFF472B6)));
}

TEST(Avatar, SavedMarkWinsOverPictureAndInitials) {
  test::FakeMedia media;
  media.client = std::make_shared<Api>(QStringLiteral("http://127.0.0.1:9"), QStringLiteral("t"));
  // It has a picture id and a client as well, so the saved mark has to win over a possible
  // picture, not just over the letters.
  Avatar saved(&media, QStringLiteral("Anna"), 1, 42, 48, false, true);
  EXPECT_EQ(saved.face(), Avatar::Face::saved);
  Avatar letters(&media, QStringLiteral("Anna"), 1, std::nullopt, 48);
  EXPECT_EQ(letters.face(), Avatar::Face::letters);
  EXPECT_EQ(letters.size(), QSize(48, 48));
  test::FakeMedia noClient;
  // A picture id is no use without a client to fetch it, so the letters show.
  Avatar withoutServer(&noClient, QStringLiteral("Anna"), 1, 42, 48);
  EXPECT_EQ(withoutServer.face(), Avatar::Face::letters);
}

// An avatar given another user or chat paints as one made for it: another
// colour pair and initials, the saved mark, the online dot on and off.
TEST(Avatar, GivenAnotherPersonPaintsAsOneMadeForIt) {
  struct Person {
    QString name;
    qint64 userId;
    bool online;
    bool saved;
  };
  // The order switches each mark on and then off again: online for Bob, saved for the next,
  // neither after that. A mark that setPerson failed to clear would show in the following
  // comparison. The blank name takes its colour from id 10.
  const Person people[] = {
      {QStringLiteral("Bob Ray"), 2, true, false},
      {QStringLiteral("Saved"), 3, false, true},
      {QStringLiteral("   "), 10, false, false},
      {QStringLiteral("Anna Maria Smith"), 4, false, false},
  };
  test::FakeMedia media;
  QWidget window;
  window.resize(100, 48);
  auto* kept = new Avatar(&media, QStringLiteral("Anna"), 1, std::nullopt, 48, false, false, &window);
  window.show();
  const auto shot = [](Avatar& a) { return a.grab().toImage(); };
  // Painted once as Anna first, so anything kept from that painting would show up as a difference
  // below.
  shot(*kept);
  for (const Person& person : people) {
    kept->setPerson(person.name, person.userId, std::nullopt, person.online, person.saved);
    // Lives on the stack although it has a parent: it is destroyed at the end of each round and
    // removes itself from the window, so the window does not delete it again.
    Avatar made(&media, person.name, person.userId, std::nullopt, 48, person.online, person.saved, &window);
    made.move(50, 0);
    made.show();
    EXPECT_EQ(kept->face(), made.face()) << person.name.toStdString();
    EXPECT_EQ(kept->accessibleName(), person.name);
    EXPECT_EQ(shot(*kept), shot(made)) << person.name.toStdString();
  }
}

TEST(Avatar, ServerPictureWithTheBearerElseInitials) {
  // The pictures outlive a single test, so an earlier result under the same key could otherwise
  // stand in for the download.
  AvatarPictures::instance().clear();
  test::TestServer server;
  auto& user = server.store().addUser(QStringLiteral("anna"));
  // Picture 7 exists and any other id gets 404. Without the user's token neither is served, so a
  // picture that shows proves the token was sent.
  server.route("GET", QStringLiteral("/api/v1/files/{id}"), [&](const test::Request& r) {
    if (r.token != user.token) return test::Response::error(401, QStringLiteral("unauthorized"));
    if (r.intParam(QStringLiteral("id")) != 7) return test::Response::error(404, QStringLiteral("not found"));
    return test::Response::raw(200, png(400, 400, Qt::red), "image/png");
  });
  test::FakeMedia media;
  media.client = std::make_shared<Api>(server.url(), user.token);
  QWidget window;
  auto* good = new Avatar(&media, QStringLiteral("Anna"), 1, 7, 40, false, false, &window);
  auto* bad = new Avatar(&media, QStringLiteral("Anna"), 1, 8, 40, false, false, &window);
  bad->move(50, 0);
  window.resize(100, 40);
  window.show();
  ASSERT_TRUE(test::waitUntil([&] {
    auto& pics = AvatarPictures::instance();
    // The key is the file's address plus the size in pixels, so each size of a picture has a state
    // of its own.
    const QString url = media.client->fileUrl(7) + QStringLiteral("@40");
    const QString url8 = media.client->fileUrl(8) + QStringLiteral("@40");
    return pics.state(url) == AvatarPictures::State::ready &&
           pics.state(url8) == AvatarPictures::State::failed;
  }));
  EXPECT_TRUE(test::waitUntil([&] { return good->face() == Avatar::Face::picture; }));
  test::processEvents(20ms);
  EXPECT_EQ(good->face(), Avatar::Face::picture);
  EXPECT_EQ(bad->face(), Avatar::Face::letters);
  // Decoded at the avatar's size, not the file's.
  EXPECT_EQ(AvatarPictures::instance().image(media.client->fileUrl(7) + QStringLiteral("@40")).width(), 40);
  const QImage shot = window.grab().toImage();
  EXPECT_EQ(shot.pixelColor(20, 20), QColor(Qt::red));
  const auto& pair = Avatar::kPairs[size_t(Avatar::pairIndex(QStringLiteral("Anna"), 1))];
  // Six pixels in from the left edge is background, clear of the initials in the middle. The wide
  // tolerance allows for shading between the pair's two colours.
  const QColor letterFace = shot.pixelColor(50 + 6, 20);
  EXPECT_NEAR(letterFace.red(), QColor::fromRgba(pair.first).red(), 40);
  // One request per picture, however often the avatars repaint.
  window.repaint();
  test::processEvents(20ms);
  // One request for file 7 and one for file 8: repainting does not ask again for a failed picture
  // either.
  EXPECT_EQ(server.requests("GET", QStringLiteral("/api/v1/files/{id}")).size(), 2);
}

// A picture download that stalls for 30 s leaves the initials; a later avatar asks again.
TEST(Avatar, StalledPictureShowsInitialsAndALaterAvatarLoadsIt) {
  AvatarPictures::instance().clear();
  ManualClock clock;
  clock::install(&clock);
  test::TestServer server;
  auto& user = server.store().addUser(QStringLiteral("anna"));
  server.route("GET", QStringLiteral("/api/v1/files/{id}"), [&](const test::Request&) {
    return test::Response::raw(200, png(40, 40, Qt::red), "image/png");
  });
  // The fault is used up by one request, so the second one reaches the route above and gets the
  // picture.
  server.fault(QStringLiteral("/api/v1/files/{id}"), test::Response::stall(), 1);
  test::FakeMedia media;
  media.client = std::make_shared<Api>(server.url(), user.token);
  const QString key = media.client->fileUrl(7) + QStringLiteral("@40");
  QWidget window;
  window.resize(100, 40);
  auto* first = new Avatar(&media, QStringLiteral("Anna"), 1, 7, 40, false, false, &window);
  window.show();
  // The request has to be at the server before the clock jumps, or the stall limit could start
  // counting only after the jump.
  ASSERT_TRUE(test::waitUntil([&] { return server.stalledCount() == 1; }));
  clock.advance(api::kStallLimit);
  ASSERT_TRUE(test::waitUntil(
      [&] { return AvatarPictures::instance().state(key) == AvatarPictures::State::failed; }));
  test::processEvents(20ms);
  EXPECT_EQ(first->face(), Avatar::Face::letters);

  // A failure is not final for the key: a new avatar starts another download under it.
  auto* later = new Avatar(&media, QStringLiteral("Anna"), 1, 7, 40, false, false, &window);
  later->move(50, 0);
  later->show();
  ASSERT_TRUE(
      test::waitUntil([&] { return AvatarPictures::instance().state(key) == AvatarPictures::State::ready; }));
  EXPECT_TRUE(test::waitUntil([&] { return later->face() == Avatar::Face::picture; }));
  EXPECT_EQ(later->face(), Avatar::Face::picture);
  // The stalled request and the one made for the later avatar.
  EXPECT_EQ(server.requests("GET", QStringLiteral("/api/v1/files/{id}")).size(), 2);
  clock::install(nullptr);
}

TEST(Widgets, AppleOnlyPictures) {
  // Only the last extension decides, in any letter case: "photo.heic.png" is a PNG, and "heic"
  // without a dot has no extension.
  const std::pair<QString, bool> cases[] = {
      {QStringLiteral("photo.HEIC"), true},      {QStringLiteral("x.heif"), true},
      {QStringLiteral("a.HeIf"), true},          {QStringLiteral("heic.jpg"), false},
      {QStringLiteral("photo.heic.png"), false}, {QStringLiteral("heic"), false},
  };
  for (const auto& [name, apple] : cases)
    EXPECT_EQ(widgets::isAppleOnlyImage(name), apple) << name.toStdString();
}

TEST(Widgets, ToPngNarrowsWidePicturesAndRefusesGarbage) {
  const auto wide = test::run(widgets::toPng(png(3200, 800, Qt::blue)));
  ASSERT_TRUE(wide.has_value());
  const QImage out = QImage::fromData(*wide, "PNG");
  // The width is limited to 1600 and the height follows: 3200 × 800 is halved. The smaller picture
  // below keeps its size and is not enlarged.
  EXPECT_EQ(out.size(), QSize(1600, 400));
  const auto small = test::run(widgets::toPng(png(300, 200, Qt::green)));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(QImage::fromData(*small, "PNG").size(), QSize(300, 200));
  EXPECT_FALSE(test::run(widgets::toPng(QByteArray("not a picture at all"))).has_value());
  EXPECT_FALSE(test::run(widgets::toPng(QByteArray())).has_value());
  QByteArray truncated = png(300, 200, Qt::green);
  // The PNG signature (8 bytes) and header chunk (25) still fit in 40 bytes, so the size can be
  // read but the pixels cannot. A readable header must not be enough.
  truncated.truncate(40);
  EXPECT_FALSE(test::run(widgets::toPng(truncated)).has_value());
}

// A HEIC file made with libheif's encoder, when this build has one.
std::optional<QByteArray> heic(int w, int h, QColor color) {
  // No encoder gives nullopt instead of a failure, so that the caller can skip its test.
  if (!heif_have_encoder_for_format(heif_compression_HEVC)) return std::nullopt;
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
    heif_context_free(ctx);
    return std::nullopt;
  }
  heif_image* image = nullptr;
  heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  // Interleaved RGB at 8 bits a channel: one plane, three bytes a pixel.
  heif_image_add_plane(image, heif_channel_interleaved, w, h, 8);
  int stride = 0;
  uint8_t* data = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Rows are stepped by the stride libheif reports, as a row may be padded beyond w × 3 bytes.
      data[y * stride + x * 3] = uint8_t(color.red());
      data[y * stride + x * 3 + 1] = uint8_t(color.green());
      data[y * stride + x * 3 + 2] = uint8_t(color.blue());
    }
  }
  heif_context_encode_image(ctx, image, encoder, nullptr, nullptr);
  QByteArray out;
  // libheif takes a plain C callback, so the lambda captures nothing and gets the output array
  // through userdata. It appends, so the data may arrive in several pieces.
  heif_writer writer{1, [](heif_context*, const void* d, size_t n, void* userdata) {
                       static_cast<QByteArray*>(userdata)->append(static_cast<const char*>(d), qsizetype(n));
                       return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                     }};
  heif_context_write(ctx, &writer, &out);
  // The file's bytes have been copied into the output by now, so the libheif objects can go.
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(ctx);
  return out;
}

TEST(Widgets, ToPngConvertsHeic) {
  const auto file = heic(2000, 500, QColor(200, 40, 40));
  if (!file) GTEST_SKIP() << "no HEVC encoder in this libheif";
  const auto out = test::run(widgets::toPng(*file));
  ASSERT_TRUE(out.has_value());
  const QImage img = QImage::fromData(*out, "PNG");
  // 2000 wide comes down to 1600, a factor of 0.8, which takes the height from 500 to 400.
  EXPECT_EQ(img.size(), QSize(1600, 400));
  // HEVC loses some detail and colour, so the red may differ a little from 200.
  EXPECT_NEAR(img.pixelColor(800, 200).red(), 200, 12);
}

using HoldTest = ClockTest;

TEST_F(HoldTest, LongPressAndSecondaryClickAskForTheMenu) {
  QList<QPoint> holds;
  int taps = 0;
  // The handlers are, in order, hold, tap and double tap, then the child. An empty handler turns
  // its gesture off.
  Hold hold([&](QPoint at) { holds.append(at); }, [&] { ++taps; }, {}, new QLabel(QStringLiteral("row")));
  hold.resize(200, 40);
  hold.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&hold, int(lk::test::kWaitLimit.count())));
  QTest::mousePress(&hold, Qt::LeftButton, {}, QPoint(30, 20));
  // Pressed but not released: the hold has to fire while the button is still down, after 299 ms
  // and by 304.
  advance(299);
  EXPECT_TRUE(holds.isEmpty());
  advance(5);
  ASSERT_EQ(holds.size(), 1);
  // The position is given on the screen, not within the widget, as a menu needs it.
  EXPECT_EQ(holds[0], hold.mapToGlobal(QPoint(30, 20)));
  QTest::mouseRelease(&hold, Qt::LeftButton, {}, QPoint(30, 20));
  EXPECT_EQ(taps, 0);  // the long press was not a tap
  QTest::mouseClick(&hold, Qt::RightButton, {}, QPoint(120, 10));
  // The secondary click asks at once, with no time passing on the clock.
  ASSERT_EQ(holds.size(), 2);
  EXPECT_EQ(holds[1], hold.mapToGlobal(QPoint(120, 10)));
  advance(500);
  QTest::mouseClick(&hold, Qt::LeftButton, {}, QPoint(60, 20));
  // No clock step is needed: without a double-tap handler a tap has nothing to wait for.
  EXPECT_EQ(taps, 1);
}

TEST_F(HoldTest, OnlyATapHandlerIgnoresLongPressAndRightClick) {
  int taps = 0;
  Hold hold(
      {}, [&] { ++taps; }, {}, nullptr);
  hold.resize(200, 40);
  hold.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&hold, int(lk::test::kWaitLimit.count())));
  QTest::mousePress(&hold, Qt::LeftButton, {}, QPoint(30, 20));
  advance(1000);
  QTest::mouseRelease(&hold, Qt::LeftButton, {}, QPoint(30, 20));
  EXPECT_EQ(taps, 1);  // held long, still only a tap
  // Built by hand, as QTest's mouse calls do not give back the event whose accepted flag is
  // checked.
  QMouseEvent right(QEvent::MouseButtonPress, QPointF(30, 20), hold.mapToGlobal(QPointF(30, 20)),
                    Qt::RightButton, Qt::RightButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&hold, &right);
  EXPECT_FALSE(right.isAccepted());  // passed on to whatever lies behind
  EXPECT_EQ(taps, 1);
}

TEST_F(HoldTest, DoubleTapWinsOverTwoTaps) {
  int taps = 0;
  int doubles = 0;
  Hold hold(
      {}, [&] { ++taps; }, [&] { ++doubles; }, nullptr);
  hold.resize(200, 40);
  hold.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&hold, int(lk::test::kWaitLimit.count())));
  QTest::mouseClick(&hold, Qt::LeftButton, {}, QPoint(30, 20));
  advance(100);
  QTest::mouseClick(&hold, Qt::LeftButton, {}, QPoint(30, 20));
  // Enough time for a held-back first tap to come through, if the double tap had not cancelled it.
  advance(400);
  EXPECT_EQ(doubles, 1);
  EXPECT_EQ(taps, 0);
  QTest::mouseClick(&hold, Qt::LeftButton, {}, QPoint(30, 20));
  EXPECT_EQ(taps, 0);  // waits to see whether a second tap comes
  // With a double-tap handler, the price of telling the two apart is that a single tap arrives
  // late.
  advance(400);
  EXPECT_EQ(taps, 1);
}

// Serves two one-coloured pictures of 1200 × 600 as files 1 and 2; any other id has no path and
// fails to load. The different colours let a test tell from a pixel which file is shown.
class FileImageTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("wide.png"));
    QImage img(1200, 600, QImage::Format_ARGB32);
    img.fill(Qt::darkCyan);
    ASSERT_TRUE(img.save(path));
    media.paths.insert(1, path);
    const QString second = dir.filePath(QStringLiteral("second.png"));
    img.fill(Qt::magenta);
    ASSERT_TRUE(img.save(second));
    media.paths.insert(2, second);
    window.resize(800, 600);
  }
  FileRef file(qint64 id, const char* mime = "image/png") {
    FileRef f;
    f.id = id;
    f.mime = QString::fromLatin1(mime);
    return f;
  }
  // setParent hides a widget, so it needs its own show() even when the window is already visible.
  // The window owns the view from here on.
  FileImageView* show(FileImageView* v) {
    v->setParent(&window);
    v->setGeometry(0, 0, 300, 200);
    window.show();
    v->show();
    return v;
  }
  // Only waits for some picture. After a change of file the old one may still be there, so those
  // tests compare cache keys instead.
  bool decoded(FileImageView* v) {
    return test::waitUntil([v] { return !v->picture().isNull(); });
  }
  QTemporaryDir dir;
  test::FakeMedia media;
  // Members are destroyed in reverse order, so the window and the views in it go before the media
  // they point to.
  QWidget window;
};

TEST_F(FileImageTest, SpinnerWhileLoadingThenThePictureAtTheDecodeWidth) {
  // The gate holds the file back, so the pending state lasts until open() and does not depend on
  // timing.
  media.gated = true;
  auto* v = show(new FileImageView(&media, file(1), BoxFit::cover));
  test::processEvents();
  EXPECT_EQ(v->state(), FileImageView::State::pending);
  // With no picture yet there is no size to take, so the view asks for a fixed one.
  EXPECT_EQ(v->sizeHint(), QSize(240, 180));
  auto* spinner = v->findChild<Spinner*>();
  ASSERT_NE(spinner, nullptr);
  EXPECT_TRUE(spinner->isSpinning());
  window.hide();
  // The spinner stops with its window, so an unseen view costs no animation.
  EXPECT_FALSE(spinner->isSpinning());
  window.show();
  EXPECT_TRUE(spinner->isSpinning());
  media.open();
  ASSERT_TRUE(decoded(v));
  EXPECT_EQ(v->state(), FileImageView::State::done);
  // Shown no more once the picture is there, and so still.
  EXPECT_FALSE(spinner->isVisible());
  EXPECT_FALSE(spinner->isSpinning());
  // The window's shorter side (600) is capped at 560.
  EXPECT_EQ(v->picture().width(), 560);
  // Hiding and showing the window did not ask for the file again.
  EXPECT_EQ(media.cachedCalls, 1);
}

TEST_F(FileImageTest, DecodeWidthFollowsTheLimitAndFullResolution) {
  // The last argument limits the decode width to 300, below the 560 that would otherwise apply.
  // The flag set for the other view lifts the limit, so it gets the file's own 1200.
  auto* limited = show(new FileImageView(&media, file(1), std::nullopt, {}, false, true, 300));
  auto* full = show(new FileImageView(&media, file(1), std::nullopt, {}, true));
  ASSERT_TRUE(decoded(limited));
  ASSERT_TRUE(decoded(full));
  EXPECT_EQ(limited->picture().width(), 300);
  EXPECT_EQ(full->picture().width(), 1200);
}

TEST_F(FileImageTest, FitAndErrorBuilderChangesKeepThePicture) {
  auto* v = show(new FileImageView(&media, file(1)));
  ASSERT_TRUE(decoded(v));
  // The cache key names the pixel data, so an unchanged key means the picture was not decoded
  // again; equal pixels alone would not prove that.
  const qint64 key = v->picture().cacheKey();
  v->setFit(BoxFit::contain);
  v->setErrorBuilder([](QWidget*, const QString&) { return new QLabel(QStringLiteral("x")); });
  v->setFile(file(1, "image/jpeg"));  // same id: same result
  test::processEvents(20ms);
  EXPECT_EQ(v->picture().cacheKey(), key);
  EXPECT_EQ(media.cachedCalls, 1);
  v->setFile(file(2));
  ASSERT_TRUE(test::waitUntil([&] { return v->picture().cacheKey() != key && !v->picture().isNull(); }));
  EXPECT_EQ(media.cachedCalls, 2);
  EXPECT_EQ(v->picture().pixelColor(5, 5), QColor(Qt::magenta));
}

// The next file's picture replaces the previous one only once decoded.
TEST_F(FileImageTest, ThePreviousPictureStaysWhileTheNextFileLoads) {
  auto* v = show(new FileImageView(&media, file(1)));
  ASSERT_TRUE(decoded(v));
  const qint64 key = v->picture().cacheKey();
  // Closed only now, after the first picture has loaded, so that just the second file is held
  // back.
  media.gated = true;
  v->setFile(file(2));
  test::processEvents(20ms);
  EXPECT_EQ(v->state(), FileImageView::State::pending);
  EXPECT_EQ(v->picture().cacheKey(), key);
  // Beside the spinner, in the picture's box.
  EXPECT_EQ(window.grab().toImage().pixelColor(20, 100), QColor(Qt::darkCyan));
  media.open();
  ASSERT_TRUE(test::waitUntil([&] { return v->picture().cacheKey() != key; }));
  EXPECT_EQ(v->picture().pixelColor(5, 5), QColor(Qt::magenta));
  EXPECT_EQ(window.grab().toImage().pixelColor(20, 100), QColor(Qt::magenta));
}

TEST_F(FileImageTest, FailureShowsTheBuildersViewOrTheBrokenIcon) {
  auto* plain = show(new FileImageView(&media, file(9)));
  QString seen;
  auto* custom =
      show(new FileImageView(&media, file(9), std::nullopt, [&](QWidget* parent, const QString& error) {
        // The builder gets the error's text along with the parent for the view it returns.
        seen = error;
        return new QLabel(QStringLiteral("no picture"), parent);
      }));
  ASSERT_TRUE(test::waitUntil([&] {
    return plain->state() == FileImageView::State::failed && custom->state() == FileImageView::State::failed;
  }));
  // The broken icon is no label, so finding none shows that the default view was used.
  EXPECT_TRUE(plain->findChildren<QLabel*>().isEmpty());
  ASSERT_EQ(custom->findChildren<QLabel*>().size(), 1);
  EXPECT_EQ(custom->findChildren<QLabel*>().first()->text(), QStringLiteral("no picture"));
  EXPECT_FALSE(seen.isEmpty());
}

TEST_F(FileImageTest, AStickerGoesToTheStickerViewAndNeverToTheCache) {
  auto* v =
      show(new FileImageView(&media, file(5, "application/x-tgsticker"), std::nullopt, {}, false, false));
  test::processEvents(20ms);
  EXPECT_EQ(v->state(), FileImageView::State::sticker);
  ASSERT_NE(v->sticker(), nullptr);
  EXPECT_EQ(media.cachedCalls, 0);
  EXPECT_EQ(v->sticker()->geometry(), v->rect());
}

TEST_F(FileImageTest, TheRegisteredFactoryBuildsTheStickerView) {
  // The factory is shared by the whole process, so the app's own is kept here and put back below.
  // Other sticker tests rely on it.
  const FileImageView::StickerViewFactory app = FileImageView::stickerViewFactory();
  ASSERT_TRUE(app);  // registered at start-up
  struct Asked {
    MediaSource* source;
    qint64 file;
    bool animate;
    BoxFit fit;
    QWidget* parent;
  };
  QList<Asked> asked;
  FileImageView::setStickerViewFactory(
      [&](MediaSource* source, const FileRef& f, bool animate, BoxFit fit, QWidget* parent) -> QWidget* {
        asked.append({source, f.id, animate, fit, parent});
        return new QLabel(QStringLiteral("sticker"), parent);
      });
  auto* v = show(new FileImageView(&media, file(5, "application/x-tgsticker"), BoxFit::cover));
  // Becomes a sticker through setFile before it is ever shown. The count of 0 at the end also
  // proves that creating a view for picture 1 does not yet ask the cache.
  auto* plain = new FileImageView(&media, file(1));
  plain->setFile(file(6, "application/x-tgsticker"));
  show(plain);
  FileImageView::setStickerViewFactory({});
  auto* bare = show(new FileImageView(&media, file(7, "application/x-tgsticker")));
  // Put back before the assertions that follow, so that one ending the test early cannot leave the
  // empty factory behind.
  FileImageView::setStickerViewFactory(app);
  test::processEvents(20ms);

  // Files 5 and 6; the view for file 7 was made while no factory was set.
  ASSERT_EQ(asked.size(), 2);
  EXPECT_EQ(asked[0].source, &media);
  EXPECT_EQ(asked[0].file, 5);
  EXPECT_TRUE(asked[0].animate);
  EXPECT_EQ(asked[0].fit, BoxFit::cover);
  EXPECT_EQ(asked[0].parent, v);
  EXPECT_EQ(asked[1].file, 6);
  EXPECT_EQ(asked[1].fit, BoxFit::contain);  // no fit given
  EXPECT_EQ(asked[1].parent, plain);
  EXPECT_EQ(qobject_cast<QLabel*>(v->sticker())->text(), QStringLiteral("sticker"));
  EXPECT_EQ(v->sticker()->geometry(), v->rect());
  EXPECT_EQ(plain->state(), FileImageView::State::sticker);
  EXPECT_TRUE(plain->sticker()->isVisible());
  // Without a factory a sticker shows nothing and still never reaches the cache.
  EXPECT_EQ(bare->state(), FileImageView::State::sticker);
  EXPECT_EQ(bare->sticker(), nullptr);
  EXPECT_EQ(media.cachedCalls, 0);
}

// Receives the links the app opens in the browser.
class Browser : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public Q_SLOTS:
  // Qt calls this slot by its name, "open", so renaming it would break the handler without an
  // error from the compiler.
  void open(const QUrl& url) { opened.append(url); }
};

TEST(Marks, TermsNoteOpensTheTermsAndTheCreditsNameTheDeveloper) {
  Browser browser;
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
  TermsNote note;
  note.resize(320, 80);
  note.show();
  EXPECT_TRUE(
      note.text().startsWith(QStringLiteral("By creating an account you agree to the Terms of Use. ")));
  QTest::mouseClick(&note, Qt::LeftButton, {}, QPoint(300, 70));  // anywhere on the paragraph
  // Removed before the first assertion that can end the test, as the browser is a local object and
  // Qt would be left with a pointer to it.
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  ASSERT_EQ(browser.opened.size(), 1);
  EXPECT_EQ(browser.opened[0], QUrl(TermsNote::termsUrl()));

  AboutCredit credit(QStringLiteral("Larkspur 1.2 (34)"));
  QStringList lines;
  for (auto* l : credit.findChildren<QLabel*>())
    lines.append(QTextDocumentFragment::fromHtml(l->text()).toPlainText());
  // The second line is counted but its text is not checked.
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(lines[0], QStringLiteral("Larkspur 1.2 (34)"));
  EXPECT_EQ(lines[2], QStringLiteral("Developer: ") + AboutCredit::developer());

  AdminCrown crown;
  EXPECT_EQ(crown.toolTip(), QStringLiteral("Server administrator"));
  EXPECT_EQ(crown.size(), QSize(20, 15));
  LogoMark logo(84);
  EXPECT_EQ(logo.size(), QSize(84, 84));
  EXPECT_NEAR(PageMark::lighter().lightnessF(), QColor::fromRgba(PageMark::kColor).lightnessF() + 0.1, 0.01);
  EXPECT_NEAR(PageMark::darker().lightnessF(), QColor::fromRgba(PageMark::kColor).lightnessF() - 0.1, 0.01);
}

}  // namespace
}  // namespace lk

#include "widgets_test.moc"
