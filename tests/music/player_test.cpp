// The full player and the mini player against the real AppState, the one
// VoicePlayback and the test server: times, buttons, keeping tracks, the
// queue, scrubbing, the disc's faces in every header and the panel.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include "kit/file_image.h"
#include "kit/hold.h"
#include "kit/sheet.h"
#include "music/audio_card.h"
#include "music/mini_player.h"
#include "music/pages_support.h"
#include "music/player_page.h"
#include "shared/header.h"

namespace lk::test {
namespace {

// Encodes one flat color in memory, 200 by 200 pixels, as the bytes a cover picture holds. The
// result of save() is not looked at: if Qt cannot write JPEG, the array comes back empty.
QByteArray jpegOf(QColor color) {
  QImage image(QSize(200, 200), QImage::Format_RGB32);
  image.fill(color);
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPG");
  return out;
}

// Steps build on each other: load() fills the library that playLibrary() queues, and window() must
// have run before openPlayer() or tapDisc(), since shown() is null until then.
class PlayerTest : public PagesFixture {
 protected:
  // The task of the sheet is detached, so the test goes on while the player is open. The view is
  // then looked up by type among the visible widgets whose layer is not closing; null means none
  // opened.
  PlayerView* openPlayer() {
    detached(showPlayer(shown(), *app));
    settle();
    return shown<PlayerView>();
  }
  // The queue is the whole library in the order of tracks(), so index counts in that order and
  // must be within a loaded library. A failed wait returns from this helper only; the calling test
  // goes on.
  void playLibrary(int index = 0, std::optional<bool> shuffled = std::nullopt) {
    const QList<lk::Message> q = libraryQueue();
    run(app->voice().playTrack(q, q[index], shuffled));
    ASSERT_TRUE(settleUntil([&] { return !app->voice().loading(); }));
  }
  bool on(QToolButton* b) { return b && b->isVisible() && b->isEnabled(); }
  // The panel a tap on a disc placed at `at` opens.
  NowPlayingPanel* tapDisc(NowPlayingDisc* disc, QPoint at) {
    // The tap goes through the window to the disc's Hold child, so the disc has to be placed,
    // shown and settled before it can be hit.
    disc->move(at);
    disc->show();
    settle();
    auto* hold = disc->findChild<Hold*>();
    if (!hold) return nullptr;
    click(hold);
    settle();
    return shown<NowPlayingPanel>();
  }
};

TEST_F(PlayerTest, TimesWhileLoadingAndWithoutDuration) {
  EXPECT_EQ(player_page::rightTime(true, 0, 0, 0), "Loading…");
  // The percentage is cut, not rounded: 0.017 is 1.7 %, which rounding would show as 2%.
  EXPECT_EQ(player_page::rightTime(true, 0.017, 0, 0), "1%");
  // The sign is U+2212, the minus sign, and not a hyphen. An unknown duration of 0 leaves zero
  // time to go.
  EXPECT_EQ(player_page::rightTime(false, 0, 0, 0), "\u22120:00");
  EXPECT_EQ(player_page::rightTime(false, 0, 200'000, 100'000), "\u22120:00");  // past the end
  // Fractions are held within 0 to 1: -50 of 1000 gives 0, and 5000 of 1000 gives 1 instead of 5.
  // A duration of 0 gives 0 and is never divided by.
  EXPECT_EQ(player_page::fractionOf(-50, 1000), 0);
  EXPECT_EQ(player_page::fractionOf(5000, 1000), 1);
  EXPECT_EQ(player_page::fractionOf(5, 0), 0);
  EXPECT_EQ(mini_player::fraction(500, 0), 0);

  // Both the artist and the duration are missing, which brings out the fallback texts checked
  // below.
  toneTrack("Harbour", "", 0);
  load();
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    window(b);
    // The file request stays unanswered, which holds the player in its loading state for as long
    // as the checks need it.
    server.fault("/api/v1/files/{id}", Response::stall());
    const QList<lk::Message> q = libraryQueue();
    // The task is kept and not passed to run() here: it cannot finish before the stalled request
    // is answered further down.
    QCoro::Task<> playing = app->voice().playTrack(q, q[0]);
    ASSERT_TRUE(settleUntil([&] { return app->voice().loading(); }));
    PlayerView* player = openPlayer();
    ASSERT_TRUE(player);
    EXPECT_EQ(player->height(), int(std::lround(shown()->height() * 0.98)));
    EXPECT_EQ(player->rightTime()->text(), "Loading…");
    EXPECT_TRUE(player->spinner()->isVisible());
    EXPECT_FALSE(player->button("Play")->isVisible());
    EXPECT_EQ(player->scrubber()->objectName(), "player-line");
    EXPECT_EQ(player->scrubber()->valueText(), "0%");
    EXPECT_FALSE(player->scrubber()->active());
    // Alone and without an artist: the queue caption.
    EXPECT_EQ(player->artistLabel()->text(), "Playing list · 1 track");
    // A click in the middle of an inactive scrubber must have no effect: the generation stays the
    // same and no drag position is left behind.
    const auto generation = app->voice().generation();
    click(player->scrubber(), QPoint(player->scrubber()->width() / 2, 10));
    EXPECT_EQ(app->voice().generation(), generation);
    EXPECT_FALSE(player->dragPosition());
    // The key is the file id of the cover behind the player, as BackdropBlursOncePerCover checks;
    // 0 stands for no cover.
    EXPECT_EQ(player->backdropKey(), 0);
    // The disc spins while the track loads.
    NowPlayingDisc disc(*app, 44, 8, nav->top());
    // The disc is a local child of the page, so it is destroyed at the end of this turn, before
    // the next window() takes the page down.
    EXPECT_TRUE(disc.showing());
    EXPECT_TRUE(disc.spinning());
    EXPECT_EQ(disc.progress(), 0);
    shoot(QString("player_loading_") + (b == Brightness::dark ? "dark" : "light"));
    // The fault goes first so that later requests are answered normally. Then the held request
    // fails, and only after that can the playing task end. It is awaited before the next turn
    // replaces the window.
    server.clearFaults();
    server.releaseStalled(Response::error(500, "gone"));
    run(std::move(playing));
    sheet::close(player);
    settle();
  }
}

TEST_F(PlayerTest, TransportShuffleRepeatAndScrubbing) {
  toneTrack("Harbour", "Low Tide", 6000, "a.wav");
  toneTrack("Gulls", "Low Tide", 6000, "b.wav");
  // A title of 1000 letters without a break and an artist written right to left put the player's
  // layout under strain.
  toneTrack(QString(1000, QChar('R')), QString::fromUtf8("فرقة"), 6000, "c.wav");
  load();
  window(Brightness::light);
  // One track, repeat off: no "Next".
  const QList<lk::Message> q = libraryQueue();
  // The queue holds one track although the library has three: "Next" goes by what was queued, not
  // by the library.
  run(app->voice().playTrack({q[0]}, q[0]));
  ASSERT_TRUE(settleUntil([&] { return app->voice().playing(); }));
  PlayerView* player = openPlayer();
  ASSERT_TRUE(player);
  EXPECT_FALSE(player->button("Next")->isEnabled());
  EXPECT_EQ(player->artistLabel()->text(), "Low Tide");
  // The button is still looked up as "Play" while it plays; only its tooltip follows the state.
  EXPECT_EQ(player->button("Play")->toolTip(), "Pause");

  // Repeat all, on the last of three: "Next" wraps to the first.
  playLibrary(2);
  click(player->button("Repeat"));
  EXPECT_EQ(app->voice().repeat(), 1);
  settle();
  EXPECT_TRUE(player->button("Next")->isEnabled());
  click(player->button("Next"));
  // The wait asks for both conditions, because the new track can be current while its file is
  // still loading.
  ASSERT_TRUE(settleUntil([&] { return app->voice().current()->id == q[0].id && !app->voice().loading(); }));

  // "Previous" after 3.5 s restarts the track.
  run(app->voice().seek(*app->voice().current(), 0.75));
  // Three quarters of 6000 ms is 4500 ms, well beyond the 3500 ms that matter for "Previous".
  ASSERT_TRUE(settleUntil([&] { return app->voice().position() > 3500; }));
  click(player->button("Previous"));
  // A low position alone could also mean another track has started, so the id is compared as well.
  ASSERT_TRUE(settleUntil([&] { return app->voice().position() < 1500; }));
  EXPECT_EQ(app->voice().current()->id, q[0].id);

  // Shuffle with the queue shown: reordered at once, the current first.
  click(player->button("Playing list"));
  settle();
  EXPECT_TRUE(player->listShown());
  auto* queue = player->findChild<QWidget*>("player-queue");
  ASSERT_TRUE(queue && queue->isVisible());
  click(player->button("Shuffle"));
  settle();
  EXPECT_TRUE(app->voice().shuffled());
  QList<QWidget*> rows;
  for (QWidget* w : queue->findChildren<TrackList*>())
    if (w->isVisible()) rows.append(w);
  ASSERT_EQ(rows.size(), 3);
  // findChildren() follows the object tree, not the screen, so the rows are sorted by their height
  // in the list before the first one is taken.
  std::sort(rows.begin(), rows.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
  // Each row is named "q" plus the id of its message.
  EXPECT_EQ(rows.first()->objectName(), "q" + QString::number(app->voice().current()->id));
  shoot("player_queue_light");
  click(player->button("Playing list"));
  settle();

  // A drag moves the elapsed time; the seek comes at release only.
  Scrubber* line = player->scrubber();
  ASSERT_TRUE(line->active());
  const auto generation = app->voice().generation();
  const qint64 before = app->voice().position();
  // The press travels through the window, so anything lying over the line would take it. This
  // fails early with a clear reason.
  ASSERT_TRUE(appWindow->reaches(line, QPoint(5, 10)));
  appWindow->press(appWindow->pointOf(line, QPoint(5, 10)));
  appWindow->move(appWindow->pointOf(line, QPoint(line->width() / 4, 10)));
  appWindow->move(appWindow->pointOf(line, QPoint(line->width() * 9 / 10, 10)));
  EXPECT_TRUE(player->dragPosition());
  // The drag position is a fraction of the line; the tolerance of 0.02 covers rounding to whole
  // pixels.
  EXPECT_NEAR(*player->dragPosition(), 0.9, 0.02);
  // Nine tenths of 6000 ms is 5400 ms, cut to whole seconds.
  EXPECT_EQ(player->leftTime()->text(), "0:05");
  EXPECT_EQ(line->valueText(), "90%");
  // Playback runs on during the drag, so the position gets some room instead of an exact
  // comparison.
  EXPECT_LT(std::abs(app->voice().position() - before), 2000);  // not sought yet
  // shoot() settles for 600 ms first, so the drag also has to last through thirty clock steps with
  // the button down.
  shoot("player_drag_light");
  appWindow->release(appWindow->pointOf(line, QPoint(line->width() * 9 / 10, 10)));
  EXPECT_FALSE(player->dragPosition());
  // The release seeks to about 5400 ms; 4500 is the lower bound accepted here.
  ASSERT_TRUE(settleUntil([&] { return app->voice().position() > 4500; }));
  (void)generation;

  // The grab handle closes the sheet.
  click(player->findChild<QToolButton*>("playerHandle"));
  settle();
  EXPECT_FALSE(shown<PlayerView>());
}

TEST_F(PlayerTest, KeepingTracks) {
  window(Brightness::dark);
  // The home loads the library as it comes up: it is not loaded yet here.
  run(app->music().reset());
  // A chat track, the library not loaded yet: nothing to keep.
  const int fileId = server.store().addFile(toneWav(3000), "Sea - Waves.wav", "audio/wav", bob).id;
  lk::Message m = message(901, 5, 1'700'000'000'000, bob);
  m.kind = "file";
  m.file = FileRef{};
  // The file id ties the message to the library: byFile() finds the kept track by it.
  m.file->id = fileId;
  m.file->name = "Sea - Waves.wav";
  m.file->mime = "audio/wav";
  m.file->size = 100;
  run(app->voice().playTrack({m}, m));
  PlayerView* player = openPlayer();
  ASSERT_TRUE(player);
  EXPECT_FALSE(player->findChild<QToolButton*>("To my music")->isVisible());
  EXPECT_FALSE(player->button("To an album")->isEnabled());
  load();
  settle();
  auto* keep = player->findChild<QToolButton*>("To my music");
  ASSERT_TRUE(keep && keep->isVisible() && keep->isEnabled());
  EXPECT_TRUE(player->button("To an album")->isEnabled());
  shoot("player_chat_track_dark");
  click(keep);
  ASSERT_TRUE(settleUntil([&] { return app->music().byFile(fileId).has_value(); }));
  settle();
  // A kept track shows under another name, and its button is disabled, so a second tap cannot post
  // the track again.
  auto* inMusic = player->findChild<QToolButton*>("In my music");
  ASSERT_TRUE(inMusic);
  EXPECT_FALSE(inMusic->isEnabled());
  // This is the count to hold on to: choosing an album below must leave it at one.
  EXPECT_EQ(asked("POST", "/music/tracks").size(), 1);
  // A kept track: "To an album" only changes the album.
  const int album = music->addAlbum(alice, "Sea", {});
  // The album was put straight into the server's data, so the app only learns of it by loading
  // again.
  load();
  click(player->button("To an album"));
  settle();
  auto* chooser = shown<QWidget>("albumChooser");
  ASSERT_TRUE(chooser);
  // Rows of the chooser are named by album id, which keeps the click independent of titles and
  // order.
  click(chooser->findChild<QWidget*>("albumRow" + QString::number(album)));
  ASSERT_TRUE(settleUntil([&] { return app->music().album(album)->trackIds.size() == 1; }));
  EXPECT_EQ(asked("POST", "/music/tracks").size(), 1);
  shoot("player_kept_dark");

  // A sealed file: neither "To my music" nor "To an album".
  lk::Message sealed = m;
  sealed.id = 902;
  // A file of its own is needed: under the first file's id the library would still find the kept
  // track.
  sealed.file->id = server.store().addFile(toneWav(2000), "x.wav", "audio/wav", bob).id;
  sealed.file->sealed = true;
  run(app->voice().playTrack({sealed}, sealed));
  settle();
  // The button may be absent or merely hidden; both count as not offered.
  EXPECT_FALSE(player->findChild<QToolButton*>("To my music") &&
               player->findChild<QToolButton*>("To my music")->isVisible());
  EXPECT_FALSE(player->button("To an album")->isEnabled());

  // Stop: the open player goes empty and stays.
  run(app->voice().stop());
  settle();
  EXPECT_TRUE(player->empty());
  EXPECT_TRUE(shown<PlayerView>());
  shoot("player_empty_dark");
}

TEST_F(PlayerTest, BackdropBlursOncePerCover) {
  // The file is stored by hand because its id is needed below, while toneTrack() returns the id of
  // the track.
  const int fileId = server.store().addFile(toneWav(4000), "c.wav", "audio/wav", alice).id;
  music->addTrack(server.store(), alice, fileId, "Cover", "Band", 4000);
  load();
  TrackInfo info;
  info.title = "Cover";
  info.picture = jpegOf(QColor(0xC0, 0x40, 0x80));
  window(Brightness::light);
  playLibrary();
  // The stored tone carries no tag, so its info is set under the file id by hand, before the
  // player opens and first paints.
  app->voice().id3Tags()[fileId] = info;
  PlayerView* player = openPlayer();
  ASSERT_TRUE(player);
  // repaint() paints at once, where update() would wait for the event loop, so the blur is done
  // before it is counted.
  player->repaint();
  EXPECT_EQ(player->backdropKey(), fileId);
  const int blurs = player->blurs();
  EXPECT_EQ(blurs, 1);
  // Ten rounds of playing time with a forced paint each: the count only holds if the blurred
  // picture is reused.
  for (int i = 0; i < 10; ++i) {
    settle(40);
    player->repaint();
  }
  EXPECT_EQ(player->blurs(), blurs);
  shoot("player_cover_light");
  window(Brightness::dark);
  // window() destroyed the first player together with its window, so the pointer must be taken
  // anew before any use.
  player = openPlayer();
  shoot("player_cover_dark");
}

TEST_F(PlayerTest, DiscFacesInEveryHeader) {
  toneTrack("Harbour", "Low Tide", 4000);
  load();
  window(Brightness::light);
  auto* header =
      new SideHeader("Chats", new NowPlayingDisc(*app, lk::header::kDiscSize), nullptr, nullptr, nav->top());
  // No layout holds the header here, so it gets its place and size by hand.
  header->setGeometry(0, 0, shown()->width(), header->sizeHint().height());
  header->show();
  NowPlayingDisc chatDisc(*app, 44, 8, nav->top());
  NowPlayingDisc albumDisc(*app, 38, 4, nav->top());
  // The cast holds because the header was built with a NowPlayingDisc above.
  QList<NowPlayingDisc*> discs{static_cast<NowPlayingDisc*>(header->disc()), &chatDisc, &albumDisc};
  for (NowPlayingDisc* d : discs) {
    EXPECT_FALSE(d->showing());
    // An empty size hint makes a header leave no gap while nothing plays.
    EXPECT_EQ(d->sizeHint(), QSize(0, 0));
  }
  // A voice message takes no room.
  const int voiceFile = server.store().addFile(toneWav(2000), "voice.ogg", "audio/ogg", bob).id;
  lk::Message voice = message(950, 5, 1'700'000'000'000, bob);
  voice.kind = "voice";
  voice.file = FileRef{};
  voice.file->id = voiceFile;
  voice.file->name = "voice.ogg";
  voice.file->mime = "audio/ogg";
  QCoro::Task<> toggling = app->voice().toggle(voice);
  // From here a message is current and the discs must still stay away: having something current is
  // not enough to show them. They are checked while toggle() is under way and again once it has
  // ended.
  ASSERT_TRUE(settleUntil([&] { return app->voice().current().has_value(); }));
  for (NowPlayingDisc* d : discs)
    EXPECT_FALSE(d->showing());
  run(std::move(toggling));
  for (NowPlayingDisc* d : discs)
    EXPECT_FALSE(d->showing());
  run(app->voice().stop());

  // Music: the now-playing face, with its name.
  playLibrary();
  for (NowPlayingDisc* d : discs) {
    EXPECT_EQ(d->objectName(), "now-playing-disc");
    EXPECT_EQ(d->accessibleName(), "Now playing: Harbour");
  }
  // The last constructor argument is added to the width only: 44 + 8 by 44, and below 38 + 4 by
  // 38.
  EXPECT_EQ(chatDisc.sizeHint(), QSize(52, 44));
  EXPECT_EQ(albumDisc.sizeHint(), QSize(42, 38));

  // A minimized group call wins in every header; a tap brings it back without a haptic.
  GroupCallPeer::enter(app->groupCalls(), 77, true);
  // There is no settle after enter(), so the discs must have changed by the time its changed()
  // signal returns.
  for (NowPlayingDisc* d : discs) {
    EXPECT_EQ(d->objectName(), "group-call-disc");
    EXPECT_EQ(d->accessibleName(), "Return to the call");
  }
  chatDisc.move(100, 100);
  chatDisc.show();
  shoot("disc_call_light");
  feels.clear();
  // The tap goes to whichever child lies at that point, or to the disc itself where childAt()
  // finds none.
  click(chatDisc.childAt(20, 20) ? chatDisc.childAt(20, 20) : &chatDisc, QPoint(20, 20));
  settle();
  EXPECT_FALSE(app->groupCalls().minimized());
  EXPECT_TRUE(feels.calls().isEmpty());
  // The track is still current under the call, so its face comes back.
  for (NowPlayingDisc* d : discs)
    EXPECT_EQ(d->objectName(), "now-playing-disc");
  // The call id set by hand is taken back too, so no call is left when the long press comes.
  GroupCallPeer::enter(app->groupCalls(), std::nullopt, false);

  // A long press opens the full player with a "press" haptic.
  feels.clear();
  auto* hold = chatDisc.findChild<Hold*>();
  ASSERT_TRUE(hold);
  ASSERT_TRUE(appWindow->reaches(hold, QPoint(20, 20)));
  appWindow->press(appWindow->pointOf(hold, QPoint(20, 20)));
  // The press is held for 25 clock steps of 20 ms before the release.
  settle(500);
  appWindow->release(appWindow->pointOf(hold, QPoint(20, 20)));
  settle();
  EXPECT_TRUE(shown<PlayerView>());
  EXPECT_FALSE(feels.calls().isEmpty());
  // The release after a long press must not count as a tap, which would open the panel as well.
  EXPECT_FALSE(shown<NowPlayingPanel>());

  // A position tick repaints the discs only when the ring moved.
  const int paints = chatDisc.paints();
  for (int i = 0; i < 5; ++i)
    Q_EMIT app->voice().changed();
  processEvents();
  // Qt merges updates asked for before the event loop runs, so five signals may cost one paint at
  // most, and none if the ring stood still.
  EXPECT_LE(chatDisc.paints() - paints, 1);
}

TEST_F(PlayerTest, PanelPlacesStopsAndCloses) {
  toneTrack("Harbour", "Low Tide", 4000);
  load();
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    // Wider than two panels, so the side it is aligned to shows.
    window(b, {800, 600});
    // The panel keeps 12 pixels free on both sides, 300 - 24 = 276, and stops growing at 320,
    // where a window of 800 would leave 776.
    EXPECT_EQ(mini_player::panelWidth(300), 276);
    EXPECT_EQ(mini_player::panelWidth(800), 320);
    playLibrary();
    auto* disc = new NowPlayingDisc(*app, 44, 8, nav->top());
    auto* panel = tapDisc(disc, QPoint(shown()->width() - 60, 20));  // right of the middle
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->width(), 320);
    const QRect box(panel->mapTo(shown(), QPoint(0, 0)), panel->size());
    // QRect::right() is the last column inside the box, hence the + 1: the panel ends at 788 and
    // begins at 468.
    EXPECT_EQ(box.right() + 1, shown()->width() - 12);
    EXPECT_EQ(box.left(), 800 - 12 - 320);
    // The panel hangs below the disc: top 20, height 44 and a gap of 8 make 72.
    EXPECT_EQ(box.top(), 20 + 44 + 8);
    EXPECT_EQ(panel->titleLabel()->text(), "Harbour");
    EXPECT_EQ(layer()->accessibleName(), "Close");
    shoot(QString("panel_") + (b == Brightness::dark ? "dark" : "light"));
    // The barrier only closes.
    appWindow->click(appWindow->pointOf(layer(), QPoint(10, layer()->height() - 10)));
    settle();
    EXPECT_FALSE(shown<NowPlayingPanel>());
    EXPECT_TRUE(app->voice().current());
    delete disc;
  }
  // "Close" stops the music: the discs go and an open player goes empty.
  auto* disc = new NowPlayingDisc(*app, 44, 8, nav->top());
  disc->move(10, 20);
  disc->show();
  settle();
  PlayerView* player = openPlayer();
  ASSERT_TRUE(player);
  // The panel is opened directly because the player sheet now lies above the page that holds the
  // disc.
  detached(_showPanel(disc, *app));
  settle();
  auto* panel = shown<NowPlayingPanel>();
  ASSERT_TRUE(panel);
  // The disc stands at 10, yet the panel starts at 12: it lines up with the window's margin, not
  // with the disc.
  EXPECT_EQ(panel->mapTo(shown(), QPoint(0, 0)).x(), 12);  // left of the middle
  click(panel->findChild<QToolButton*>("Close"));
  ASSERT_TRUE(settleUntil([&] { return !app->voice().current(); }));
  settle();
  EXPECT_FALSE(disc->showing());
  EXPECT_TRUE(player->empty());
  // A disc not laid out opens nothing.
  NowPlayingDisc hidden(*app, 44);
  // run() waits for the task, so getting past this line shows that it ended without a panel to
  // wait for.
  run(_showPanel(&hidden, *app));
}

// The title is cut for the panel's width once it has grown, not for the label's first size.
TEST_F(PlayerTest, PanelTitleShowsWholeWhereItFits) {
  const QString name = QStringLiteral("Harbour Bell at Dawn");
  toneTrack(name, "Low Tide", 4000);
  load();
  window(Brightness::light, {800, 600});
  playLibrary();
  auto* disc = new NowPlayingDisc(*app, 44, 8, nav->top());
  auto* panel = tapDisc(disc, QPoint(10, 100));
  ASSERT_TRUE(panel);
  const QLabel* title = panel->titleLabel();
  // Checked first, because in a label narrower than the name a cut title would be right.
  ASSERT_GT(title->width(), title->fontMetrics().horizontalAdvance(name));
  EXPECT_EQ(title->text(), name);
  delete disc;
}

TEST_F(PlayerTest, PanelBeforeTheDurationIsKnown) {
  toneTrack("Harbour", "", 4000);
  load();
  window(Brightness::light, {420, 600});
  server.fault("/api/v1/files/{id}", Response::stall());
  const QList<lk::Message> q = libraryQueue();
  QCoro::Task<> playing = app->voice().playTrack(q, q[0]);
  ASSERT_TRUE(settleUntil([&] { return app->voice().loading(); }));
  auto* disc = new NowPlayingDisc(*app, 44, 8, nav->top());
  disc->move(10, 10);
  disc->show();
  settle();
  detached(_showPanel(disc, *app));
  settle();
  auto* panel = shown<NowPlayingPanel>();
  ASSERT_TRUE(panel);
  // The library lists 4000 ms for this track, but while the file loads the panel shows neither
  // that length nor any progress.
  EXPECT_EQ(panel->fraction(), 0);
  EXPECT_EQ(panel->timeLabel()->text(), "0:00");
  EXPECT_EQ(panel->lengthLabel()->text(), "Loading…");
  EXPECT_FALSE(panel->findChild<QToolButton*>("Play")->isEnabled());
  EXPECT_EQ(disc->progress(), 0);
  shoot("panel_loading_light");
  server.clearFaults();
  server.releaseStalled(Response::error(500, "gone"));
  run(std::move(playing));
  settle();
  EXPECT_FALSE(disc->showing());  // a failed load clears the disc
}

// The queue of the player page keeps the style's scroll bar, as the app's
// lists do: no style sheet rule reaches it.
TEST_F(PlayerTest, TheQueueKeepsTheStylesScrollBar) {
  // Fourteen rows are meant to overflow a window 600 pixels high; the check of the bar's maximum
  // below makes sure they do.
  for (int i = 0; i < 14; ++i)
    toneTrack(QStringLiteral("Track %1").arg(i + 1), "Low Tide", 3000, QStringLiteral("t%1.wav").arg(i));
  load();
  window(Brightness::light, {420, 600});
  playLibrary(0);
  PlayerView* player = openPlayer();
  ASSERT_TRUE(player);
  click(player->button("Playing list"));
  settle();
  ASSERT_TRUE(player->listShown());
  auto* queue = player->findChild<QWidget*>("player-queue");
  ASSERT_TRUE(queue && queue->isVisible());
  QScrollArea* area = queue->findChild<QScrollArea*>();
  ASSERT_TRUE(area);
  ASSERT_GT(area->verticalScrollBar()->maximum(), 0);
  QStringList styled;
  for (QScrollBar* bar : player->findChildren<QScrollBar*>())
    if (bar->testAttribute(Qt::WA_StyleSheetTarget)) styled << describeWidget(bar);
  // The widgets are joined into one text so that a failure names every bar a style sheet has
  // reached.
  EXPECT_EQ(styled.join("\n").toStdString(), "");
  shoot("player_queue_light");
  // The theme changes with the queue open, so the same widgets have to take on the new colors.
  appWindow->setTheme(Brightness::dark);
  shoot("player_queue_dark");
}

}  // namespace
}  // namespace lk::test
