// The group-call screens offscreen on the real AppState with the fake engine
// against the test server: the grid, the ring, the lost note, the call screen
// with its tiles and keys, the notices, the start sheet, the banner and the
// chat mark; each rendered in both themes.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include "base/i18n.h"
#include "calls/call_mark.h"
#include "calls/group_call_banner.h"
#include "calls/group_call_overlay.h"
#include "calls/group_support.h"
#include "calls/video_view.h"
#include "common/app_window.h"
#include "common/shots.h"
#include "core/chat_support.h"
#include "kit/avatar.h"
#include "kit/file_image.h"
#include "kit/notices.h"
#include "kit/sheet.h"
#include "kit/theme.h"
#include "root/main.h"
#include "server/call_routes.h"
#include "server/group_call_routes.h"

using namespace lk;
using namespace lk::test;
using namespace std::chrono_literals;

namespace {

// A flat 640x360 frame with the label in its middle stands for camera video, so a saved picture
// tells by colour and name whose frame landed in which tile.
QImage pattern(QColor colour, const QString& label) {
  QImage img(QSize(640, 360), QImage::Format_RGB32);
  img.fill(colour);
  QPainter p(&img);
  p.setPen(Qt::white);
  p.setFont(QFont("Sans", 28, QFont::Bold));
  p.drawText(img.rect(), Qt::AlignCenter, label);
  return img;
}

// The grid is checked as plain arithmetic, without a window: gridShape picks columns and rows from
// the head count and the orientation, and groupGrid turns an area into tile rectangles with 8
// pixels between them. A count of 0 still yields one cell.
TEST(GroupGridTest, ColumnsRowsAndPlaces) {
  const struct {
    int n, w, h, columns, rows;
  } shapes[] = {{1, 400, 600, 1, 1}, {2, 900, 500, 2, 1}, {2, 400, 600, 1, 2}, {2, 500, 500, 1, 2},
                {3, 900, 500, 2, 2}, {4, 400, 600, 2, 2}, {5, 900, 500, 3, 2}, {6, 400, 600, 2, 3},
                {7, 900, 500, 4, 2}, {8, 400, 600, 2, 4}, {0, 400, 600, 1, 1}};
  for (const auto& s : shapes) {
    // The wide flag is a strict w > h, so a square area counts as upright: two people in 500x500
    // get one column and two rows, while 900x500 puts them side by side.
    const GridShape g = gridShape(s.n, s.w > s.h);
    EXPECT_EQ(g.columns, s.columns) << s.n << " " << s.w << "x" << s.h;
    EXPECT_EQ(g.rows, s.rows) << s.n << " " << s.w << "x" << s.h;
  }
  const QList<QRect> three = groupGrid(3, 400, 600);
  // Two columns in 400 pixels leave (400 - 8) / 2 = 196 for a tile, and two rows in 600 leave (600
  // - 8) / 2 = 296. The third tile is alone in its row, so it is centred at (400 - 196) / 2 = 102,
  // with its top at 296 + 8 = 304.
  EXPECT_EQ(three, (QList<QRect>{{0, 0, 196, 296}, {204, 0, 196, 296}, {102, 304, 196, 296}}));
  const QList<QRect> five = groupGrid(5, 900, 500);
  ASSERT_EQ(five.size(), 5);
  // Three columns in 900 give (900 - 16) / 3 = 294 after rounding down, and the third starts at 2
  // * (294 + 8) = 604.
  EXPECT_EQ(five[2], QRect(604, 0, 294, 246));
  EXPECT_EQ(five[3], QRect(151, 254, 294, 246)) << "shifted by (w + 8) / 2";
  EXPECT_EQ(five[4], QRect(453, 254, 294, 246));
  EXPECT_EQ(groupGrid(1, 300, 200), QList<QRect>{QRect(0, 0, 300, 200)});
  // Beyond the grid, further rows lie below the area.
  EXPECT_GT(groupGrid(9, 400, 600)[8].top(), 600);
}

TEST(PeopleCountTest, EnglishAndRussianForms) {
  run(i18n::loadLanguage("en"));
  EXPECT_EQ(peopleCount(1), "1 participant");
  EXPECT_EQ(peopleCount(0), "0 participants");
  EXPECT_EQ(peopleCount(5), "5 participants");
  run(i18n::loadLanguage("ru"));
  // The last two digits choose among the three Russian forms: 21 takes the singular but 11 and 111
  // do not, and 22 takes the few form but 12 does not. A rule that looked at the last digit alone
  // would pass 1, 4, 21, 22 and 25 and fail on 11, 12 and 111.
  const std::pair<int, const char*> ru[] = {
      {1, "1 участник"},     {21, "21 участник"},   {22, "22 участника"},  {4, "4 участника"},
      {11, "11 участников"}, {12, "12 участников"}, {25, "25 участников"}, {111, "111 участников"}};
  for (const auto& [n, text] : ru)
    EXPECT_EQ(peopleCount(n), QString::fromUtf8(text)) << n;
  // The loaded language outlives the test, so English is put back for tests that compare English
  // text.
  run(i18n::loadLanguage("en"));
}

// The status code alone does not settle the notice: the two 409 answers differ by their message,
// and the message is matched with its case. A 404 with "not found" asks for a server update, while
// a 404 with "Not Found" falls through to the general sentence with the message appended.
TEST(JoinNoticeTest, TheServersOwnWordsPickTheNotice) {
  run(i18n::loadLanguage("en"));
  const struct {
    std::function<void()> raise;
    const char* notice;
  } cases[] = {
      {[] { throw ApiException(409, "call is full"); }, "The call is full."},
      {[] { throw GroupCallError("busy"); }, "You are in another call."},
      {[] { throw ApiException(409, "you are in another call"); }, "You are in another call."},
      {[] { throw ApiException(403, "only admins start a call in this channel"); },
       "Only admins start a call in this channel."},
      {[] { throw ApiException(404, "not found"); },
       "This server has no group calls yet. Update the server."},
      {[] { throw ApiException(404, "Not Found"); }, "Could not join the call: Not Found"},
      {[] { throw std::runtime_error("no microphone"); }, "Could not join the call: no microphone"},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
    } catch (const std::exception& e) {
      EXPECT_EQ(joinNotice(e), QString::fromUtf8(c.notice));
    }
  }
}

// The app under test belongs to alice and runs the real controller; members placed by seat exist
// just as server data and fake links. Widgets change through queued events and a clock that moves
// when told to, so a test settles before it reads them. screen() must be asked anew after the call
// was put away, since it is null until a new screen is made.
class GroupScreensTest : public ChatFixture {
 protected:
  // Users and chats are added before the chat list is fetched, and the fake engine is installed
  // before a join can ask for media. members starts with bob and carol, followed by the five added
  // users, so members[2] is Ann Lee.
  void SetUp() override {
    ChatFixture::SetUp();
    run(i18n::loadLanguage("en"));
    installCallRoutes(server);
    data = installGroupCallRoutes(server);
    const char* names[] = {"Ann Lee", "Dan Ford", "Eve Moss", "Fay Wu", "Gus Hale"};
    members = {bob, carol};
    for (const char* n : names)
      members.append(server.store().addUser(QString::fromLatin1(n).section(' ', 0, 0).toLower(), "pw", n).id);
    QList<int> all{alice};
    all.append(members);
    chat = addChat("group", all, "Hikers");
    other = addChat("group", {alice, bob}, "Climbers");
    run(app->refreshChats());
    group_media::install(borrow(fake));
    // The root's own group call overlay in the app's window, over an empty page.
    appWindow = std::make_unique<AppWindow>(*app, kNarrowWindow,
                                            [this](std::chrono::milliseconds d) { clk.advance(d); });
    appWindow->show(new QWidget);
    overlay = appWindow->root()->findChild<GroupCallOverlay*>();
    ASSERT_TRUE(overlay);
  }
  // The call is reset while the window and the fake engine are still there. The window goes next
  // because it refers to *app. The engine maker holds a bare reference to fake, so it is taken out
  // before the fixture dies.
  void TearDown() override {
    if (app) run(app->groupCalls().reset());
    appWindow.reset();
    group_media::install(nullptr);
    ChatFixture::TearDown();
  }
  GroupCallController& calls() { return app->groupCalls(); }
  void resize(int w, int h) {
    appWindow->resize(QSize(w, h));
    settle();
  }
  QWidget* window() const { return appWindow->widget(); }
  // A click where w is drawn, through the window.
  void click(QWidget* w) { appWindow->click(w); }
  void setTheme(Brightness b) { appWindow->setTheme(b); }
  // The first pass brings queued changes to the widgets, the 300 ms step moves the animations
  // along, and the second pass delivers what the step set off. Server replies come in real time
  // and need waitUntil instead.
  void settle() {
    processEvents();
    clk.advance(300);
    processEvents();
  }
  // A call in the chat with the first n − 1 members, which this user joins.
  void seat(int n, bool video = false, QList<int> cams = {}) {
    // n counts this user: seat(4) lists members 0 to 2, with the mic off for index 1. The call is
    // written straight into the server's data, so join meets a running call. cams holds indices
    // into members and must stay below n - 1, because a member who is not listed has no link to
    // carry a picture.
    GroupCallData::Call c;
    c.id = ++data->nextId;
    c.chatId = chat;
    c.startedBy = bob;
    c.video = video;
    for (int i = 0; i < n - 1; ++i)
      c.people.append({members[i], i != 1, cams.contains(i)});
    data->live[c.id] = c;
    run(calls().join(chat, video));
    ASSERT_TRUE(calls().callId());
    const QColor colours[] = {QColor(0x2F6FD6), QColor(0x1E9E6A), QColor(0xD08A1E), QColor(0x8E4FD6),
                              QColor(0xC2416B), QColor(0x2A9FB0), QColor(0x5E6B7D)};
    // The links are there once join has returned. Emitting track on a fake peer plays the arrival
    // of a remote camera, and the frame follows it so that the receiving side is already set up. A
    // failed ASSERT here ends seat but not the calling test.
    for (int i : cams) {
      auto* pc = static_cast<FakePeer*>(calls().engine()->peerOf(members[i]).get());
      ASSERT_NE(pc, nullptr);
      auto track = std::make_shared<FakeTrack>("video", QString("cam%1").arg(i));
      remote.append(track);
      emit pc->track(rtc::TrackEvent{track, {}});
      track->push(pattern(colours[i % 7], server.store().user(members[i])->name));
    }
    if (video && calls().engine()->cameraTrack())
      std::static_pointer_cast<FakeTrack>(calls().engine()->cameraTrack())
          ->push(pattern(QColor(0xB03A3A), "You"));
    settle();
  }
  GroupCallScreen* screen() const { return overlay->screen(); }
  QStringList keyLabels(const QList<CallKey*>& keys) const {
    QStringList out;
    for (CallKey* k : keys)
      out << k->label();
    return out;
  }
  // Keys are found by their present label, so a key must be looked up again after a toggle: "Mute"
  // is then found as "Unmute". A missing key gives null, which tap reports as a failure.
  CallKey* key(const QList<CallKey*>& keys, const QString& label) const {
    for (CallKey* k : keys)
      if (k->label() == label) return k;
    return nullptr;
  }
  void tap(CallKey* k) {
    ASSERT_NE(k, nullptr);
    click(k->circle());
    settle();
  }
  // Dark comes last, so the window is left in the dark theme, and the two settles have moved the
  // fake clock by 600 ms.
  void shot(QWidget* w, const QString& name) {
    for (Brightness b : {Brightness::light, Brightness::dark}) {
      setTheme(b);
      settle();
      saveShot(w, QStringLiteral(LK_CALL_SHOTS), name + (b == Brightness::dark ? "-dark" : "-light"));
    }
  }
  QList<QJsonObject> pings() const {
    QList<QJsonObject> out;
    for (const Request& r : server.requests("POST", "/api/v1/group-calls/{id}/ping"))
      out.append(r.object());
    return out;
  }
  QString notice() const {
    Notice* n = NoticeArea::of(window())->current();
    return n ? n->text() : QString();
  }

  std::shared_ptr<GroupCallData> data;
  QList<int> members;
  int chat = 0, other = 0;
  FakeEngine fake;
  QList<std::shared_ptr<FakeTrack>> remote;
  std::unique_ptr<AppWindow> appWindow;
  GroupCallOverlay* overlay = nullptr;
};

TEST_F(GroupScreensTest, AloneTheScreenShowsOneFullTileAndSaysNobodyElseJoined) {
  seat(1);
  ASSERT_EQ(overlay->shows(), GroupCallOverlay::Shows::screen);
  EXPECT_TRUE(GroupCallOverlay::covers(*app));
  ASSERT_EQ(screen()->tiles().size(), 1);
  EXPECT_EQ(screen()->tiles()[0]->geometry(), QRect(QPoint(0, 0), screen()->gridArea().size()));
  EXPECT_EQ(screen()->tiles()[0]->name(), "You");
  EXPECT_TRUE(screen()->alone());
  EXPECT_TRUE(screen()->findChild<QLabel*>("aloneLine")->isVisible());
  EXPECT_EQ(screen()->title(), "Hikers");
  EXPECT_EQ(screen()->status(), "1 participant · 0:00");
  // Together with the 300 ms from seat's settle, 65 000 ms make 65 whole seconds, shown as 1:05.
  clk.advance(65'000);
  EXPECT_EQ(screen()->status(), "1 participant · 1:05");
  // Camera off: four keys, no flip.
  EXPECT_EQ(keyLabels(screen()->keys()), (QStringList{"Camera", "Mute", "Speaker", "Leave"}));
  shot(window(), "group-alone");

  // The own tile never shows as speaking alone: there are no links to measure on.
  clk.advance(GroupCallController::kSpeakingPeriod);
  EXPECT_FALSE(screen()->tiles()[0]->speaking());

  // Put away: the app shows again; Return brings it back.
  click(screen()->findChild<CallKey*>("putAway")->circle());
  settle();
  EXPECT_EQ(overlay->shows(), GroupCallOverlay::Shows::nothing);
  EXPECT_FALSE(overlay->isVisible());
  EXPECT_FALSE(GroupCallOverlay::covers(*app));
  // The call went on while it was put away, so clearing the flag brings a screen back without a
  // new join.
  calls().minimize(false);
  settle();
  ASSERT_NE(screen(), nullptr);

  tap(key(screen()->keys(), "Leave"));
  ASSERT_TRUE(waitUntil([&] { return !calls().callId(); }));
  settle();
  EXPECT_EQ(overlay->shows(), GroupCallOverlay::Shows::nothing);
}

TEST_F(GroupScreensTest, JoiningSaysConnectingWithoutTheAloneLine) {
  // The stalled reply holds the join at its request, which is the state under test. run() would
  // wait for it without end, so the join is detached, and a stalledCount of 1 shows that the
  // request got to the server.
  server.fault("/api/v1/chats/{id}/group-call", Response::stall());
  detached(calls().join(chat, false));
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  settle();
  ASSERT_NE(screen(), nullptr);
  EXPECT_EQ(screen()->status(), "Connecting…");
  EXPECT_FALSE(screen()->alone());
  EXPECT_TRUE(calls().joining());
  shot(window(), "group-joining");
  run(calls().leave());
  server.clearFaults();
  // The held request is answered after the leave, so the detached join is not left waiting.
  server.releaseStalled(Response::error(500, "gone"));
}

// Bob joins with a controller of his own; both hear the call on their own sockets.
TEST_F(GroupScreensTest, OnceOthersLeftTheScreenNoLongerSaysNobodyElseJoined) {
  // Bob's part ends in two ways, by his own leave and by the server taking him out. The whole
  // course runs for both, since the screen must remember that someone was there however he went.
  const std::function<void(GroupCallController&, int)> departures[] = {
      [](GroupCallController& bobCalls, int) { run(bobCalls.leave()); },
      [this](GroupCallController&, int callId) {
        ASSERT_TRUE(removeGroupMember(server, *data, callId, bob));
      },
  };
  // Bob's coming and going reaches the app's controller as events on this socket. It is open
  // before he joins, so none of them is sent while nobody listens.
  GroupSocket aliceSocket(*app->api, calls());
  ASSERT_TRUE(waitUntil([&] { return aliceSocket.open(); }));
  const auto line = [&] { return screen()->findChild<QLabel*>("aloneLine"); };
  for (const auto& depart : departures) {
    // bobFake is declared before the owner, controller and socket, so it is destroyed after them:
    // borrow gives out a pointer that does not keep it alive. The same order ends the socket
    // before the controller it calls.
    FakeEngine bobFake;
    const test::User& bobUser = *server.store().user(bob);
    TestGroupOwner bobOwner(std::make_shared<Api>(server.url(), bobUser.token), borrow(bobFake),
                            appUser(bobUser));
    GroupCallController bobCalls(bobOwner);
    GroupSocket bobSocket(*bobOwner.client, bobCalls);
    ASSERT_TRUE(waitUntil([&] { return bobSocket.open(); }));
    run(calls().join(chat, false));
    settle();
    ASSERT_NE(screen(), nullptr);
    EXPECT_TRUE(line()->isVisible()) << "alone from the start";
    run(bobCalls.join(chat, false));
    ASSERT_TRUE(waitUntil([&] { return screen()->tiles().size() == 2; }));
    EXPECT_FALSE(line()->isVisible());
    // The area is taken with two tiles and no line; a hidden line that still took up room would
    // make it differ after bob is gone.
    const QRect area = screen()->gridArea();
    depart(bobCalls, int(*calls().callId()));
    ASSERT_TRUE(waitUntil([&] { return screen()->tiles().size() == 1; }));
    settle();
    EXPECT_TRUE(screen()->alone());
    EXPECT_FALSE(line()->isVisible()) << "bob came and went";
    EXPECT_EQ(screen()->gridArea(), area) << "no room kept for the line";
    // Put away and brought back, the new screen still knows.
    click(screen()->findChild<CallKey*>("putAway")->circle());
    settle();
    ASSERT_EQ(screen(), nullptr);
    calls().minimize(false);
    settle();
    ASSERT_NE(screen(), nullptr);
    EXPECT_FALSE(line()->isVisible());
    run(calls().leave());
    settle();
  }
  // A new call starts alone again.
  run(calls().join(chat, false));
  settle();
  ASSERT_NE(screen(), nullptr);
  EXPECT_TRUE(line()->isVisible());
}

TEST_F(GroupScreensTest, TilesFillTheGridInBothOrientations) {
  for (const QSize size : {QSize(420, 760), QSize(900, 560)}) {
    for (int n = 2; n <= 8; ++n) {
      resize(size.width(), size.height());
      // Index 2 needs three other members, and n = 4 is the first call to have them.
      seat(n, false, n >= 4 ? QList<int>{0, 2} : QList<int>{0});
      ASSERT_EQ(screen()->tiles().size(), n);
      const QRect area = screen()->gridArea();
      const QList<QRect> places = groupGrid(n, area.width(), area.height());
      for (int i = 0; i < n; ++i) {
        GroupTile* t = screen()->tiles()[i];
        // target() is where a tile is heading, so the check does not depend on how far it has
        // glided.
        EXPECT_EQ(t->target(), places[i]) << n;
        EXPECT_EQ(t->objectName(), QString("tile%1").arg(t->person().userId));
      }
      EXPECT_TRUE(screen()->tiles().last()->isMe());
      EXPECT_EQ(screen()->status().section(" · ", 0, 0), peopleCount(n));
      if (n == 2) {
        // At 420x760 the test is 420 > 560, which is false, so the two tiles are stacked; at
        // 900x560 it is 900 > 360, so they share a top.
        EXPECT_EQ(places[0].top() == places[1].top(), size.width() > size.height() - 200);
      }
      if (n <= 5 || n == 8)
        shot(window(),
             QString("group-%1-%2").arg(n).arg(size.width() > size.height() ? "landscape" : "portrait"));
      run(calls().leave());
      // The seated members have no client to leave with, so their call would stay on the server.
      // Clearing it lets the next seat set up the chat's one call.
      data->live.clear();
    }
  }
}

TEST_F(GroupScreensTest, SpeakingMutedSpinnerAndPictures) {
  seat(4, true, {0});
  ASSERT_EQ(screen()->tiles().size(), 4);
  // Ann (index 0) speaks, Dan (index 1) speaks with his mic flag off.
  auto* annPc = static_cast<FakePeer*>(calls().engine()->peerOf(members[0]).get());
  auto* danPc = static_cast<FakePeer*>(calls().engine()->peerOf(members[1]).get());
  // Both links report the same level, so the controller lists both members in speaking(). The tile
  // also looks at the listed mic flag, which seat sets to false for index 1, and that is why the
  // set and the tile differ for members[1] below.
  annPc->scriptedStats = {{"in", "inbound-rtp", {{"kind", "audio"}, {"audioLevel", 0.3}}}};
  danPc->scriptedStats = {{"in", "inbound-rtp", {{"kind", "audio"}, {"audioLevel", 0.3}}}};
  clk.advance(GroupCallController::kSpeakingPeriod);
  ASSERT_TRUE(waitUntil([&] { return calls().speaking().contains(members[0]); }));
  settle();
  GroupTile* ann = screen()->findChild<GroupTile*>(QString("tile%1").arg(members[0]));
  GroupTile* dan = screen()->findChild<GroupTile*>(QString("tile%1").arg(members[1]));
  ASSERT_TRUE(ann && dan);
  EXPECT_TRUE(ann->speaking());
  EXPECT_TRUE(calls().speaking().contains(members[1]));
  EXPECT_FALSE(dan->speaking()) << "mic flag off: never green";
  EXPECT_TRUE(ann->picture());
  ASSERT_NE(ann->video(), nullptr);
  EXPECT_EQ(ann->video()->geometry().size(), ann->size() - QSize(4, 4));
  EXPECT_FALSE(dan->picture());
  EXPECT_FALSE(dan->avatar()->isHidden());
  // The own camera shows in the own tile; with video five keys.
  EXPECT_TRUE(screen()->tiles().last()->picture());
  EXPECT_EQ(keyLabels(screen()->keys()), (QStringList{"Camera", "Flip", "Mute", "Speaker", "Leave"}));
  // A listed member without a link spins.
  QJsonObject state = groupCallJson(server, data->live.begin()->second);
  QJsonArray people = state.value("participants").toArray();
  people.append(QJsonObject{{"user_id", members[4]}, {"name", "Gus Hale"}, {"mic", true}, {"cam", false}});
  state.insert("participants", people);
  calls().onState(state);
  settle();
  GroupTile* gus = screen()->findChild<GroupTile*>(QString("tile%1").arg(members[4]));
  ASSERT_NE(gus, nullptr);
  EXPECT_TRUE(gus->connecting());
  EXPECT_NE(gus->findChild<Spinner*>(), nullptr);
  EXPECT_EQ(ann->findChild<Spinner*>(), nullptr);
  // The fifth tile changes the grid from two columns or rows to a new shape, so the glide has to
  // end before the picture is taken.
  clk.advance(GroupTile::kGlide);
  settle();
  shot(window(), "group-speaking");

  // Mute: the key turns white, the ping says so, the own tag is crossed out.
  tap(key(screen()->keys(), "Mute"));
  EXPECT_FALSE(calls().mic());
  ASSERT_TRUE(waitUntil([&] {
    return !pings().isEmpty() && pings().last() == QJsonObject{{"mic", false}, {"cam", true}};
  }));
  CallKey* unmute = key(screen()->keys(), "Unmute");
  ASSERT_NE(unmute, nullptr);
  EXPECT_EQ(unmute->fill(), QColor(Qt::white));
  EXPECT_EQ(unmute->iconColor(), QColor(Qt::black));
  // Camera off: four keys again.
  tap(key(screen()->keys(), "Camera"));
  ASSERT_TRUE(waitUntil([&] { return !calls().camera(); }));
  settle();
  EXPECT_EQ(keyLabels(screen()->keys()), (QStringList{"Camera", "Unmute", "Speaker", "Leave"}));
  EXPECT_FALSE(screen()->tiles().last()->picture());
  tap(key(screen()->keys(), "Speaker"));
  EXPECT_FALSE(calls().speaker());
  // Unlike Mute, this key keeps its label and tells its state by the icon.
  EXPECT_EQ(key(screen()->keys(), "Speaker")->icon(), "ear");
  shot(window(), "group-muted");
}

TEST_F(GroupScreensTest, RingScreensForVoiceVideoAndAnUnknownChat) {
  // The id comes from the chat, so a second ring for one chat carries the same call id, here with
  // video instead of voice. The call exists in the ring's payload alone; the server does not hold
  // it yet.
  const auto ring = [&](int chatId, bool video, const QString& title) {
    GroupCallData::Call c;
    c.id = 90 + chatId;
    c.chatId = chatId;
    c.startedBy = bob;
    c.video = video;
    c.people.append({bob, true, video});
    calls().onRing(QJsonObject{{"call", groupCallJson(server, c)}, {"title", title}});
    settle();
  };
  ring(chat, false, "Hikers");
  ASSERT_EQ(overlay->shows(), GroupCallOverlay::Shows::ringing);
  EXPECT_EQ(keyLabels(overlay->ringing()->keys()), (QStringList{"Ignore", "Join"}));
  EXPECT_EQ(overlay->ringing()->kindText(), "Group call · Bob");
  shot(window(), "group-ring-voice");
  ring(chat, true, "Hikers");
  EXPECT_EQ(keyLabels(overlay->ringing()->keys()), (QStringList{"Ignore", "Without video", "Join"}));
  EXPECT_EQ(overlay->ringing()->kindText(), "Group video call · Bob");
  shot(window(), "group-ring-video");
  // The app has no chat 777, so the title has to come from the ring. Plain text format shows its
  // tags as typed, where a label left to detect the format would render them.
  ring(777, false, "<b>Strangers</b>");
  EXPECT_EQ(overlay->ringing()->findChild<QLabel*>("ringTitle")->textFormat(), Qt::PlainText);
  shot(window(), "group-ring-unknown");
  tap(key(overlay->ringing()->keys(), "Ignore"));
  EXPECT_FALSE(calls().ringing());
  EXPECT_EQ(overlay->shows(), GroupCallOverlay::Shows::nothing);

  // Join from the ring: the ring stops and the screen comes with the camera asked for.
  ring(chat, true, "Hikers");
  // The ring left nothing on the server to join, so the call is stored under the ring's id, 90 +
  // chat, before the tap.
  data->live[90 + chat] = GroupCallData::Call{90 + chat, chat, bob, true, 0, {{bob, true, true}}};
  tap(key(overlay->ringing()->keys(), "Join"));
  ASSERT_TRUE(waitUntil([&] { return calls().callId().has_value(); }));
  settle();
  EXPECT_FALSE(calls().ringing());
  EXPECT_TRUE(calls().camera());
  EXPECT_EQ(overlay->shows(), GroupCallOverlay::Shows::screen);
}

TEST_F(GroupScreensTest, TheLostNoteShowsUntilTappedAndLetsTheAppThrough) {
  seat(2);
  // The server drops alice first; the ping then meets a call that no longer lists her, and the
  // controller turns that into the lost state.
  removeGroupMember(server, *data, int(*calls().callId()), alice);
  run(calls().ping());
  settle();
  ASSERT_EQ(overlay->shows(), GroupCallOverlay::Shows::lost);
  EXPECT_FALSE(GroupCallOverlay::covers(*app));
  // The mask cuts the overlay down to the note. An empty mask would mean no cut at all, and one
  // that held a point far from the note would keep clicks from the page.
  EXPECT_FALSE(overlay->mask().isEmpty());
  EXPECT_FALSE(overlay->mask().contains(QPoint(10, 700))) << "the app below takes clicks";
  shot(window(), "group-lost");
  click(overlay->note());
  settle();
  EXPECT_EQ(calls().lost(), "");
  EXPECT_EQ(overlay->shows(), GroupCallOverlay::Shows::nothing);
}

TEST_F(GroupScreensTest, AFailedJoinShowsItsNotice) {
  // With room for one person and bob already listed, the server refuses the join; joinGroupCall
  // turns that into a notice and leaves no chat set.
  data->max = 1;
  data->live[1] = GroupCallData::Call{1, chat, bob, false, 0, {{bob, true, false}}};
  data->nextId = 1;
  run(joinGroupCall(window(), *app, chat, false));
  EXPECT_EQ(notice(), "The call is full.");
  EXPECT_FALSE(calls().chatId());
}

TEST_F(GroupScreensTest, TheSheetAsksOnlyWithoutAKnownCall) {
  auto* host = appWindow->show(new QWidget);
  // Dismissed: nothing starts.
  setTheme(Brightness::light);
  settle();
  bool done = false;
  // The lambda captures nothing and takes what it needs as parameters: a coroutine keeps copies of
  // its parameters, while captures live in the lambda object, which is gone after this statement.
  detached([](QWidget* h, AppState* a, int c, bool* flag) -> QCoro::Task<> {
    QCoro::Task<> t = group_call_page::startGroupCallSheet(h, *a, c);
    co_await std::move(t);
    *flag = true;
  }(host, app.get(), chat, &done));
  clk.advance(1000);
  settle();
  QWidget* sheetContent = window()->findChild<QWidget*>("groupCallSheet");
  ASSERT_NE(sheetContent, nullptr);
  EXPECT_EQ(sheetContent->findChild<QLabel*>("sheetNote")->text(),
            "Up to 8 people with sound, up to 6 with video.");
  saveShot(window(), QStringLiteral(LK_CALL_SHOTS), "group-sheet-light");
  sheet::close(sheetContent);
  // The sheet closes on the fake clock, so the condition itself moves it by 50 ms at each look;
  // with a still clock done would stay false.
  ASSERT_TRUE(waitUntil([&] {
    clk.advance(50);
    return done;
  }));
  EXPECT_TRUE(server.requests("POST", "/api/v1/chats/{id}/group-call").isEmpty());

  // "Video call" joins with video; this sheet opens in the dark theme.
  setTheme(Brightness::dark);
  settle();
  done = false;
  detached([](QWidget* h, AppState* a, int c, bool* flag) -> QCoro::Task<> {
    QCoro::Task<> t = group_call_page::startGroupCallSheet(h, *a, c);
    co_await std::move(t);
    *flag = true;
  }(host, app.get(), chat, &done));
  settle();
  // The newest sheet; the dismissed one may still be leaving.
  ASSERT_FALSE(window()->findChildren<QWidget*>("groupCallSheet").isEmpty());
  sheetContent = window()->findChildren<QWidget*>("groupCallSheet").last();
  clk.advance(1000);
  settle();
  saveShot(window(), QStringLiteral(LK_CALL_SHOTS), "group-sheet-dark");
  QWidget* videoRow = sheetContent->findChild<QWidget*>("videoRow");
  ASSERT_NE(videoRow, nullptr);
  ASSERT_TRUE(videoRow->isVisible());
  click(videoRow);
  ASSERT_TRUE(waitUntil([&] {
    clk.advance(50);
    return done;
  }));
  ASSERT_EQ(server.requests("POST", "/api/v1/chats/{id}/group-call").size(), 1);
  EXPECT_EQ(server.requests("POST", "/api/v1/chats/{id}/group-call").first().object(),
            (QJsonObject{{"video", true}}));
  run(calls().leave());

  // A known video call: joined with video at once, unasked.
  data->live[50] = GroupCallData::Call{50, other, bob, true, 0, {{bob, true, true}}};
  run(calls().load());
  ASSERT_TRUE(calls().calls().contains(other));
  // load() has made the call known, so the join follows without a question. run() would not come
  // back if a sheet opened here, as nothing taps it.
  run(group_call_page::startGroupCallSheet(host, *app, other));
  EXPECT_EQ(calls().chatId(), other);
  EXPECT_TRUE(calls().camera());
  EXPECT_EQ(server.requests("POST", "/api/v1/chats/{id}/group-call").last().object(),
            (QJsonObject{{"video", true}}));
  // The joined chat: only the screen comes back.
  calls().minimize(true);
  run(group_call_page::startGroupCallSheet(host, *app, other));
  EXPECT_FALSE(calls().minimized());
  // One request came from the video row and one from the known call; coming back to the screen
  // sends none.
  EXPECT_EQ(server.requests("POST", "/api/v1/chats/{id}/group-call").size(), 2);
}

TEST_F(GroupScreensTest, TheBannerAndTheMarkFollowTheCalls) {
  auto* page = new QWidget;
  page->setAutoFillBackground(true);
  auto* banner = new GroupCallBanner(*app, chat, page);
  banner->setGeometry(0, 60, 420, GroupCallBanner::kHeight);
  auto* avatarBox = new QWidget(page);
  avatarBox->setGeometry(40, 200, 54, 54);
  auto* mark = new CallMark(*app, chat, page);
  // The rectangle is handed over as a function, so the mark can ask for the avatar's place again;
  // 2 is how far it reaches past the avatar's corner.
  mark->follow([avatarBox] { return avatarBox->geometry(); }, 2);
  appWindow->show(page);
  EXPECT_FALSE(GroupCallBanner::shows(*app, chat));
  EXPECT_FALSE(mark->showing());

  // Another device's call: "Join".
  GroupCallData::Call c{7, chat, bob, false, 0, {{bob, true, false}, {members[2], true, false}}};
  QJsonObject state = groupCallJson(server, c);
  QJsonArray people = state.value("participants").toArray();
  // The nameless person is added to the state and not to the server's call. He counts in "3
  // participants", and his empty name leaves the line ending in a separator.
  people.append(QJsonObject{{"user_id", 99}, {"name", ""}});
  state.insert("participants", people);
  data->live[7] = c;
  data->nextId = 7;
  calls().onState(state);
  settle();
  EXPECT_TRUE(GroupCallBanner::shows(*app, chat));
  EXPECT_EQ(banner->firstLine(), "Group call");
  EXPECT_EQ(banner->secondLine(), "3 participants · Bob, Ann, ");
  EXPECT_EQ(banner->button()->text(), "Join");
  EXPECT_TRUE(banner->button()->isEnabled());
  ASSERT_TRUE(mark->showing());
  // The mark is 22 pixels square, and its far corner lies 2 pixels beyond the avatar's: left is 40
  // + 54 + 2 - 22 = 74 and top is 200 + 54 + 2 - 22 = 234.
  EXPECT_EQ(mark->geometry(), QRect(40 + 54 + 2 - 22, 200 + 54 + 2 - 22, 22, 22));
  EXPECT_EQ(mark->accessibleName(), "Group call");
  shot(page, "group-banner-join");

  // During any join every banner's button is disabled.
  server.fault("/api/v1/chats/{id}/group-call", Response::stall());
  // The join is for the other chat, so the button must follow the controller's joining state and
  // not just its own chat.
  detached(calls().join(other, false));
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  settle();
  EXPECT_FALSE(banner->button()->isEnabled());
  calls().minimize(true);
  settle();
  shot(page, "group-banner-disabled");
  run(calls().leave());
  server.clearFaults();
  server.releaseStalled(Response::error(500, "gone"));
  settle();

  // Joined: "Return" brings the screen back.
  click(banner->button());
  ASSERT_TRUE(waitUntil([&] { return calls().callId().has_value(); }));
  settle();
  EXPECT_EQ(banner->button()->text(), "Return");
  calls().minimize(true);
  settle();
  shot(page, "group-banner-return");
  click(banner->button());
  settle();
  EXPECT_FALSE(calls().minimized());

  // A call that lists only this user is forgotten on leave: banner and mark go.
  data->live[7].people = {{alice, true, false}};
  // The ping brings the shortened list to the controller before the leave; without it the
  // controller would still have the earlier names.
  run(calls().ping());
  run(calls().leave());
  settle();
  EXPECT_FALSE(GroupCallBanner::shows(*app, chat));
  EXPECT_FALSE(mark->showing());
  EXPECT_FALSE(mark->isVisible());
}

}  // namespace

namespace {

TEST_F(GroupScreensTest, NoOneToOneCallWhileAGroupCallIsJoined) {
  seat(2);
  // The store holds the test server's own user type, and going through JSON gives the app's
  // lk::User.
  const lk::User peer = lk::User::fromJson(server.store().user(bob)->toJson());
  // The joined group call stops start before its first request, so the phase stays idle.
  run(app->calls().start(peer, false));
  EXPECT_EQ(app->calls().phase(), CallPhase::idle);
  EXPECT_TRUE(server.requests("POST", "/api/v1/calls").isEmpty());
}

}  // namespace
