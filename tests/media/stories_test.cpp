// Stories: the model, the bar above the chat list, the viewer and the publish
// page, against the real AppState and the test server on the manual clock.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "base/errors.h"
#include "common/fake_video_player.h"
#include "common/picture_files.h"
#include "common/app_window.h"
#include "common/shots.h"
#include "common/video_files.h"
#include "core/chat_support.h"
#include "core/stories.h"
#include "kit/file_image.h"
#include "kit/navigator.h"
#include "kit/notices.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "media/stories_bar.h"
#include "media/story_viewer.h"
#include "server/send_routes.h"
#include "server/story_routes.h"

namespace lk::test {
namespace {

using stories_bar::Picked;

// ---------------------------------------------------------------------------
// The model

QJsonObject storyJson(QJsonObject extra = {}) {
  // The smallest story the model accepts, as the base for the variants.
  QJsonObject o{{"id", 7},
                {"created_at", 1000},
                {"expires_at", 2000},
                {"file", QJsonObject{{"id", 9}, {"mime", "image/png"}, {"name", "a.png"}}}};
  // insert() replaces a key that is already there, so a test changes one field and keeps the
  // others valid.
  for (auto it = extra.begin(); it != extra.end(); ++it)
    o.insert(it.key(), it.value());
  return o;
}

TEST(StoryModel, ReadsByTheTable) {
  // A row names only what differs from the plain story, and for a throwing row the values after
  // the flag are not used. Real numbers lose their fraction towards zero (3.9 gives 3, -2.7 gives
  // -2), only a JSON true counts as seen, null reads as an empty caption or 0 views, and other
  // wrong types throw. 2^53 is still exact as the double that JSON carries.
  struct Case {
    const char* what;
    QJsonObject json;
    bool throws;
    qint64 id = 7;
    bool seen = false;
    QString caption;
    qint64 views = 0;
  } cases[] = {
      {"plain", storyJson(), false},
      {"real id", storyJson({{"id", 3.9}}), false, 3},
      {"negative real id", storyJson({{"id", -2.7}}), false, -2},
      {"seen true", storyJson({{"seen", true}}), false, 7, true},
      {"seen text", storyJson({{"seen", "true"}}), false, 7, false},
      {"seen 1", storyJson({{"seen", 1}}), false, 7, false},
      {"caption null", storyJson({{"caption", QJsonValue::Null}}), false, 7, false, ""},
      {"caption", storyJson({{"caption", "hi"}}), false, 7, false, "hi"},
      {"caption number", storyJson({{"caption", 5}}), true},
      {"views real", storyJson({{"views", 4.8}}), false, 7, false, "", 4},
      {"views null", storyJson({{"views", QJsonValue::Null}}), false, 7, false, "", 0},
      {"views -1", storyJson({{"views", -1}}), false, 7, false, "", -1},
      {"views 2^53", storyJson({{"views", 9007199254740992.0}}), false, 7, false, "", qint64(1) << 53},
      {"views text", storyJson({{"views", "3"}}), true},
      {"id text", storyJson({{"id", "7"}}), true},
      {"file missing",
       [] {
         // Built in place by a lambda, because storyJson() can add or replace a field but not take
         // one out.
         QJsonObject o = storyJson();
         o.remove("file");
         return o;
       }(),
       true},
      {"file not an object", storyJson({{"file", 9}}), true},
      {"expires missing",
       [] {
         QJsonObject o = storyJson();
         o.remove("expires_at");
         return o;
       }(),
       true},
      {"created missing",
       [] {
         QJsonObject o = storyJson();
         o.remove("created_at");
         return o;
       }(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.throws) {
      EXPECT_THROW(Story::fromJson(c.json), JsonTypeError);
      continue;
    }
    const Story s = Story::fromJson(c.json);
    EXPECT_EQ(s.id, c.id);
    EXPECT_EQ(s.createdAt, 1000);
    EXPECT_EQ(s.seen(), c.seen);
    // Rows without a caption hold a null QString, which Qt compares equal to an empty one.
    EXPECT_EQ(s.caption, c.caption);
    EXPECT_EQ(s.views, c.views);
    EXPECT_EQ(s.file.id, 9);
  }
}

TEST(StoryModel, VideoByMimeAndASharedSeenFlag) {
  // The mime type decides, and by its start: "image/video" below contains the word and is still no
  // video.
  Story video = Story::fromJson(storyJson({{"file", QJsonObject{{"id", 1}, {"mime", "video/mp4"}}}}));
  EXPECT_TRUE(video.isVideo());
  EXPECT_FALSE(Story::fromJson(storyJson()).isVideo());
  EXPECT_FALSE(
      Story::fromJson(storyJson({{"file", QJsonObject{{"id", 1}, {"mime", "image/video"}}}})).isVideo());

  StoryGroup group;
  // A group without stories has nothing unseen, so it counts as seen.
  EXPECT_TRUE(group.allSeen());
  group.stories = {Story::fromJson(storyJson({{"seen", true}})), Story::fromJson(storyJson())};
  EXPECT_FALSE(group.allSeen());
  const QList<StoryGroup> copy{group};
  // The list is const, so nothing is detached here and setSeen() must work on a const story. The
  // viewer and the bar depend on this sharing: marking a story in one turns the ring in the other.
  copy.first().stories[1].setSeen(true);
  EXPECT_TRUE(group.allSeen());  // the copy's flag is the original's
}

// ---------------------------------------------------------------------------
// Against the test server

QCoro::Task<QList<Picked>> answerPicks(QList<Picked> picks) {
  // The list is a by-value parameter and so lives in the coroutine frame; it answers without ever
  // suspending.
  co_return picks;
}

// Fixture for the bar, the viewer and the publish page. photo() and video() put stories on the
// test server, makeBar() or loaded() brings them into app->stories, and open() shows them in a
// viewer on top of the navigator. Timed steps run on the manual clock, so a test moves it itself.
// The widgets sit in a plain window, or after inAppWindow() in the app's own; only one of the two
// exists at a time.
class StoriesTest : public ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    // The order matters: the story routes are given the data that installing the send routes
    // returned.
    server.installFileRoutes();
    sending = installSendRoutes(server);
    data = installStoryRoutes(server, sending);
    ASSERT_TRUE(dir.isValid());
    window = std::make_unique<QWidget>();
    window->resize(420, 760);
    themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    themes.attach(window.get());
    nav = new Navigator(window.get());
    nav->setGeometry(window->rect());
    root = new QWidget;
    rootLayout = new QVBoxLayout(root);
    rootLayout->setContentsMargins(0, 0, 0, 0);
    nav->setRoot(root);
    window->show();
    // Replaces the file dialog for the whole process. picks is read at the time of the call, so a
    // test may fill it after SetUp.
    stories_bar::setPicker([this](QWidget*) {
      ++pickerRuns;
      return answerPicks(picks);
    });
  }
  void TearDown() override {
    // The picker holds a pointer to this fixture, so it has to go before the fixture does.
    stories_bar::setPicker({});
    // The widgets were built on the app state, so both windows go before the base class takes its
    // parts down.
    appWindow.reset();
    window.reset();
    ChatFixture::TearDown();
  }

  // The root page and the navigator in the app's window instead (its tree,
  // theme and layers), the page's column below the window's own buttons.
  void inAppWindow(QSize size) {
    // Takes the old navigator, root page and layout with it; all three pointers are set anew
    // below. A bar made before this call would be gone, so call it first.
    window.reset();
    // The window gets a way to move the same manual clock, so its own waits and the test's share
    // one time.
    appWindow = std::make_unique<AppWindow>(*app, size, [this](std::chrono::milliseconds d) { clk.advance(d); });
    root = new QWidget;
    rootLayout = new QVBoxLayout(root);
    rootLayout->setContentsMargins(0, kTitleInset, 0, 0);
    appWindow->show(root);
    nav = appWindow->navigator();
  }
  QWidget* shown() const { return appWindow ? appWindow->widget() : window.get(); }

  void setTheme(Brightness b) {
    if (appWindow) {
      appWindow->setTheme(b);
      return;
    }
    themes.setMode(b == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
    // The change of theme is animated; moving the clock by its full length makes a screenshot show
    // the final colours.
    if (themes.isAnimating()) clk.advance(theme::kThemeChange);
    processEvents();
  }

  QByteArray png(QColor colour = QColor(60, 140, 200)) {
    return encoded(scene(360, 640, colour.rgb()), "PNG");
  }
  int photo(int user, const QString& caption = {}, bool seen = false) {
    const File& f = server.store().addFile(png(), "p.png", "image/png", user);
    ServerStory& s = data->add(user, f.id, caption, clk.now());
    // alice is the signed-in user, so her id in seenBy is what makes the server report the story
    // as seen.
    if (seen) s.seenBy.insert(alice);
    return s.id;
  }
  // The default bytes cannot be decoded, which is enough for the fake players. A test with a real
  // player passes a real file.
  int video(int user, const QByteArray& bytes = QByteArray("not really a video")) {
    const File& f = server.store().addFile(bytes, "v.mp4", "video/mp4", user);
    return data->add(user, f.id, {}, clk.now()).id;
  }
  // Changes the server's record only; the app sees the new name with its next load.
  void rename(int user, const QString& name) { server.store().user(user)->name = name; }

  StoriesBar* makeBar() {
    auto* bar = new StoriesBar(*app, root);
    rootLayout->addWidget(bar);
    rootLayout->addStretch(1);
    // Nothing here asks for a load: the first one follows from the bar being there. The events
    // after it let the bar build its circles.
    EXPECT_TRUE(waitUntil([&] { return app->storiesLoaded; }));
    processEvents();
    return bar;
  }
  QStringList labels(StoriesBar* bar) {
    QStringList out;
    for (StoryCircle* c : bar->circles())
      out.append(c->label());
    return out;
  }
  void tap(QWidget* w, QPoint at) { QTest::mouseClick(w, Qt::LeftButton, {}, at); }
  void tapCircle(StoriesBar* bar, int i) {
    // value() gives null for an index out of range, so a wrong index fails the test instead of
    // reading past the list.
    StoryCircle* c = bar->circles().value(i);
    ASSERT_TRUE(c);
    tap(c, c->avatarRect().center() - QPoint(10, 10));
  }
  // Moves the page transitions along.
  void settle() {
    // Four steps with events between them, so that work started by one step can go on in the next.
    // The 400 ms also run off an open story: a photo of 6000 ms has 5600 left afterwards.
    for (int i = 0; i < 4; ++i) {
      clk.advance(100);
      processEvents();
    }
    // processEvents() does not by itself deliver deferred deletes, so they are sent here. A
    // pointer to a viewer that has closed is dangling after this.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Moves the clock along until the viewer has gone.
  bool viewerGone() {
    // Without moving the clock: the stories' own bars must not close it.
    const bool gone = waitUntil([&] { return !viewer(); });
    settle();
    return gone;
  }
  StoryViewer* viewer() {
    auto* v = qobject_cast<StoryViewer*>(nav->top());
    // A closed viewer can still be on top while its transition runs, so it is treated as gone.
    return v && !v->closed() ? v : nullptr;
  }
  StoryViewer* open(QList<StoryGroup> groups, int index) {
    openStories(root, *app, std::move(groups), index);
    // Moves the clock by 400 ms, so a story has already run for a while when this returns.
    settle();
    StoryViewer* v = viewer();
    EXPECT_TRUE(v);
    return v;
  }
  QList<StoryGroup> loaded() {
    run(app->loadStories());
    // A copy of the list, but its seen flags are still those of app->stories.
    return app->stories;
  }
  StoryGroup groupOf(int user) {
    // An unknown user fails the test and gives an empty group, so the caller goes on without a
    // crash.
    for (const StoryGroup& g : app->stories) {
      if (g.user.id == user) return g;
    }
    ADD_FAILURE() << "no group of " << user;
    return {};
  }
  // The window is 420 wide: x = 40 lies well in the left part and x = 380 in tapRight() well in
  // the right.
  void tapLeft(StoryViewer* v) { tap(v->mediaArea(), QPoint(40, 300)); }
  void tapRight(StoryViewer* v) { tap(v->mediaArea(), QPoint(380, 300)); }
  int views(int storyId) {
    // Counts the requests in the server's log, so a view reported twice would show as 2.
    return int(asked("POST", QStringLiteral("/stories/%1/view").arg(storyId)).size());
  }
  bool toasted(const QString& text) {
    return waitUntil([&] {
      // Searches the plain window, so this and notices() are for tests that did not call
      // inAppWindow(), which leaves window empty.
      for (Notice* n : window->findChildren<Notice*>()) {
        if (n->text() == text) return true;
      }
      return false;
    });
  }
  QStringList notices() {
    QStringList out;
    for (Notice* n : window->findChildren<Notice*>())
      out.append(n->text());
    return out;
  }

  std::shared_ptr<SendData> sending;
  std::shared_ptr<StoryData> data;
  QTemporaryDir dir;
  std::unique_ptr<QWidget> window;
  std::unique_ptr<AppWindow> appWindow;
  ThemeController themes;
  // Not owned here: the navigator, the root page and its layout belong to the window that is in
  // use.
  Navigator* nav = nullptr;
  QWidget* root = nullptr;
  QVBoxLayout* rootLayout = nullptr;
  QList<Picked> picks;
  int pickerRuns = 0;
};

// ---- loading and the bar

TEST_F(StoriesTest, TheBarWaitsForTheFirstAnswerEvenAnUnreadableOne) {
  // Served once, for the first load. The story has no "file", so reading it throws and the whole
  // answer is dropped.
  server.fault("/api/v1/stories",
               Response::json(QJsonArray{QJsonObject{
                   {"user", QJsonObject{{"id", bob}}},
                   {"stories", QJsonArray{QJsonObject{{"id", 1}, {"created_at", 1}, {"expires_at", 2}}}}}}),
               1, "GET");
  auto* bar = new StoriesBar(*app, root);
  rootLayout->addWidget(bar);
  EXPECT_EQ(bar->height(), 0);  // before any answer
  // Taken before events run, so the comparison below shows that listeners are told even about a
  // failed load.
  const int before = notified;
  ASSERT_TRUE(waitUntil([&] { return app->storiesLoaded; }));
  processEvents();
  EXPECT_TRUE(app->stories.isEmpty());  // a missing "file" dropped the answer
  EXPECT_GT(notified, before);
  // A failed load still counts as an answer: the bar opens, with "New story" alone.
  EXPECT_EQ(bar->height(), stories_bar::kHeight);
  EXPECT_EQ(labels(bar), QStringList{"New story"});
}

TEST_F(StoriesTest, UnreadableAnswersKeepTheList) {
  // One good load first, so that there is a list to lose.
  photo(bob);
  loaded();
  ASSERT_EQ(app->stories.size(), 1);
  const QJsonObject good = storyJson();
  // The damage sits one level deeper each time: no array, a group without a user, stories that are
  // a number, then a story with a text id and one with a number as its caption. None may replace
  // the list, not even in part.
  const QList<QJsonValue> bad = {
      QJsonObject{},
      QJsonArray{QJsonObject{{"stories", QJsonArray{good}}}},
      QJsonArray{QJsonObject{{"user", QJsonObject{{"id", bob}}}, {"stories", 1}}},
      QJsonArray{
          QJsonObject{{"user", QJsonObject{{"id", bob}}}, {"stories", QJsonArray{storyJson({{"id", "x"}})}}}},
      QJsonArray{QJsonObject{{"user", QJsonObject{{"id", bob}}},
                             {"stories", QJsonArray{storyJson({{"caption", 5}})}}}},
  };
  for (const QJsonValue& answer : bad) {
    SCOPED_TRACE(QJsonDocument::fromVariant(answer.toVariant()).toJson().toStdString());
    // A count of 1 means each pass gets its own bad answer and no later request meets it.
    server.fault("/api/v1/stories", Response::json(answer), 1, "GET");
    run(app->loadStories());
    ASSERT_EQ(app->stories.size(), 1);
    EXPECT_EQ(app->stories.first().user.id, bob);
  }
}

TEST_F(StoriesTest, EntriesOfTheBar) {
  // Names are changed before the bar loads. Only the first word is shown, so "Anna Maria" becomes
  // "Anna", while the second name is one long word and has to be cut by width instead.
  rename(bob, "Anna Maria");
  rename(carol, "Bartholomew-Maximilian-Alexander");
  photo(bob);
  photo(alice);
  photo(carol);
  StoriesBar* bar = makeBar();
  // The stories were added for bob, alice and carol in that order, and the own group still comes
  // right after "New story".
  EXPECT_EQ(labels(bar), (QStringList{"New story", "My story", "Anna", "Bartholomew-Maximilian-Alexander"}));
  const QList<StoryCircle*> c = bar->circles();
  ASSERT_EQ(c.size(), 4);
  EXPECT_EQ(c[0]->ring(), StoryCircle::Ring::none);
  EXPECT_TRUE(c[0]->hasBadge());
  EXPECT_EQ(c[0]->width(), 100);
  // photo(alice) left no seen mark, yet the own ring is drawn as seen.
  EXPECT_EQ(c[1]->ring(), StoryCircle::Ring::seen);
  EXPECT_EQ(c[2]->ring(), StoryCircle::Ring::unseen);
  EXPECT_EQ(c[3]->width(), 86);
  // label() keeps the full name; only the drawn text ends with the ellipsis.
  EXPECT_TRUE(c[3]->shownLabel().endsWith(QChar(0x2026))) << c[3]->shownLabel().toStdString();
  for (StoryCircle* e : c.mid(1))
    EXPECT_FALSE(e->hasBadge());

  // Both the badge and the rest of the entry pick a file (here none).
  tap(c[0], c[0]->badgeRect().center());
  tap(c[0], QPoint(10, 10));
  EXPECT_EQ(pickerRuns, 2);

  // Without a signed-in user every group is another's.
  app->account.reset();
  app->notify(Change::Stories);
  processEvents();
  EXPECT_EQ(labels(bar), (QStringList{"Anna", "Alice", "Bartholomew-Maximilian-Alexander"}));
}

TEST_F(StoriesTest, AnOthersCircleOpensTheOthersOnly) {
  photo(bob);
  photo(alice);
  photo(carol);
  StoriesBar* bar = makeBar();
  // Entry 3 of the bar is group 1 of the viewer: "New story" and "My story" are left out of the
  // groups that are handed over, which are bob and carol.
  tapCircle(bar, 3);  // carol
  settle();
  StoryViewer* v = viewer();
  ASSERT_TRUE(v);
  ASSERT_EQ(v->groups().size(), 2);
  EXPECT_EQ(v->groups()[0].user.id, bob);
  EXPECT_EQ(v->groupIndex(), 1);
  tapRight(v);  // past carol's last story: closed, never into the own group
  settle();
  EXPECT_FALSE(viewer());
  // Depth 1 is the root page alone, so the viewer is off the stack and not merely closing.
  EXPECT_EQ(nav->depth(), 1);

  // "My story" holds the own group alone.
  tapCircle(bar, 1);
  settle();
  v = viewer();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->groups().size(), 1);
  EXPECT_TRUE(v->_mine());
  EXPECT_EQ(v->nameText(), "My story");
  EXPECT_EQ(views(data->stories[1].id), 0);  // own stories are never reported
  // "New story" picks a file over the viewer; with nothing picked the bar runs on.
  ASSERT_TRUE(v->newStoryButton());
  const int runs = pickerRuns;
  v->newStoryButton()->click();
  processEvents();
  EXPECT_EQ(pickerRuns, runs + 1);
  // The picker answered an empty list, so no publish page opened and the story goes on.
  EXPECT_TRUE(v->bar().isAnimating());
}

TEST_F(StoriesTest, SeenFlagsTurnTheRingGreyWithoutAReload) {
  const int first = photo(bob, {}, true);
  const int second = photo(bob);
  StoriesBar* bar = makeBar();
  // Without an own story, bob's circle follows directly after "New story", at index 1.
  ASSERT_EQ(bar->circles()[1]->ring(), StoryCircle::Ring::unseen);
  tapCircle(bar, 1);
  settle();
  StoryViewer* v = viewer();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->storyIndex(), 1);  // the first unseen one
  // Checked while the viewer is still open: the bar reads the same flag that the viewer has just
  // set. The count of GET requests further down shows that no reload took part.
  EXPECT_EQ(bar->circles()[1]->ring(), StoryCircle::Ring::seen);
  // The report travels in the background, so it is waited for.
  ASSERT_TRUE(waitUntil([&] { return views(second) == 1; }));
  tapLeft(v);  // back to the seen one, and forward again
  EXPECT_EQ(v->storyIndex(), 0);
  tapRight(v);
  EXPECT_EQ(v->storyIndex(), 1);
  // Leaves time for a wrong extra report to arrive; the counts below would mean nothing right
  // after the tap.
  processEvents(50ms);
  EXPECT_EQ(views(first), 0);
  EXPECT_EQ(views(second), 1);
  EXPECT_EQ(asked("GET", "/stories").size(), 1);
  // The server counts the view for the author.
  EXPECT_TRUE(data->find(second)->seenBy.contains(alice));
}

TEST_F(StoriesTest, OpeningStartsAtTheFirstUnseenStory) {
  // The third story is the first unseen in the first row. With all seen, the viewer starts over at
  // 0, and a seen story after an unseen one makes no difference.
  struct Case {
    QList<bool> seen;
    int index;
  } cases[] = {{{true, true, false}, 2}, {{true, true, true}, 0}, {{false, true}, 0}};
  for (const Case& c : cases) {
    // Emptied on the server, then loaded again, so each row sees only its own stories.
    data->stories.clear();
    for (const bool s : c.seen)
      photo(bob, {}, s);
    loaded();
    StoryViewer* v = open({groupOf(bob)}, 0);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->storyIndex(), c.index);
    // Closed before the next row replaces the stories that the viewer shows.
    v->closeButton()->click();
    settle();
    EXPECT_FALSE(viewer());
  }
}

TEST_F(StoriesTest, GroupsWithoutStoriesArePassedOver) {
  photo(bob);
  photo(carol);
  loaded();
  // Stands at both ends and between the two real groups, so each direction has to skip it: the
  // opening goes from 0 to 1, a right tap from 1 to 3 and a left tap from 3 back to 1.
  const StoryGroup empty{lk::User::fromJson(server.store().user(alice)->toJson()), {}};
  StoryViewer* v = open({empty, groupOf(bob), empty, groupOf(carol), empty}, 0);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->groupIndex(), 1);
  tapRight(v);
  EXPECT_EQ(v->groupIndex(), 3);
  tapLeft(v);
  EXPECT_EQ(v->groupIndex(), 1);
  // Only the empty group lies before this one, so the viewer stays where it is.
  tapLeft(v);
  EXPECT_EQ(v->groupIndex(), 1);
  tapRight(v);
  tapRight(v);
  settle();
  EXPECT_FALSE(viewer());
  // Nothing to show at all: the viewer closes.
  openStories(root, *app, {empty}, 0);
  settle();
  EXPECT_FALSE(viewer());
  EXPECT_EQ(nav->depth(), 1);
}

TEST_F(StoriesTest, BadStoriesNeverBreakTheViewer) {
  // A huge caption is cut, a file that is no picture shows the broken look,
  // odd view counts show as plain numbers.
  const QString huge(100'000, QLatin1Char('w'));
  // An id no other test used: decoded pictures are cached for the process.
  File bad{987'654, alice, "no picture", "p.png", "image/png"};
  // Put into the store by hand, because the id has to be the chosen one. The bytes claim to be a
  // PNG, so the failure comes only when they are decoded.
  server.store().files[bad.id] = bad;
  data->add(alice, bad.id, huge, clk.now());
  loaded();
  // The model keeps the caption whole; only the viewer cuts it for display.
  ASSERT_EQ(app->stories.first().stories.first().caption.size(), 100'000);
  StoryViewer* v = open({groupOf(alice)}, 0);
  ASSERT_TRUE(v);
  EXPECT_LT(v->captionText().size(), 2000);
  EXPECT_TRUE(v->captionText().endsWith(QChar(0x2026)));
  FileImageView* picture = v->findChild<FileImageView*>();
  EXPECT_TRUE(waitUntil([&] { return picture->state() == FileImageView::State::failed; }));
  saveShot(window.get(), QStringLiteral(LK_MEDIA_SHOTS), "stories_viewer_broken");
  // A negative count shows as 0, and 2^53 with all its digits, neither shortened nor rounded. Both
  // fit exactly into the double used for the JSON below.
  for (const qint64 views : {qint64(-1), qint64(1) << 53}) {
    // Closed before the reload, which may take the viewer down with the stories it showed.
    v->closeButton()->click();
    settle();
    server.fault("/api/v1/stories",
                 Response::json(
                     QJsonArray{QJsonObject{{"user", server.store().user(alice)->toJson()},
                                            {"stories", QJsonArray{storyJson({{"views", double(views)}})}}}}),
                 1, "GET");
    loaded();
    v = open({groupOf(alice)}, 0);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->viewsText(), views < 0 ? "0" : "9007199254740992");
  }
}

// ---- durations and video

TEST_F(StoriesTest, HowLongEachStoryRuns) {
  // While this object lives, the viewer gets fake players, so no file has to be decoded and a test
  // sets the length and the outcome.
  FakeVideoPlayers players;
  // An empty answer means that the player opened, a text is its error. A length of 0 stands for an
  // unknown one and runs 10,000 ms. A video that fails runs as long as a photo, 6000 ms, with the
  // spinner left on.
  struct Case {
    const char* what;
    bool isVideo;
    std::optional<QString> answer;
    qint64 length;
    qint64 runs;
    bool spinner;
  } cases[] = {
      {"photo", false, QString(), 0, 6000, false},
      {"25 s video", true, QString(), 25'000, 25'000, false},
      {"video of unknown length", true, QString(), 0, 10'000, false},
      {"video that fails", true, QString("no"), 0, 6000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the story opens, since the player is made and configured during the opening.
    players.configure = [&](FakeVideoPlayer& p) {
      p.answer = c.answer;
      p.length = c.length;
    };
    data->stories.clear();
    c.isVideo ? video(bob) : photo(bob);
    loaded();
    // Taken before open(), whose settle() already moves the clock.
    const qint64 opened = clk.now();
    StoryViewer* v = open({groupOf(bob)}, 0);
    ASSERT_TRUE(v);
    if (c.isVideo) {
      ASSERT_TRUE(waitUntil([&] { return v->bar().isAnimating(); }));
      // Streamed with the account's headers: no token in any address.
      ASSERT_FALSE(players.made.isEmpty());
      if (FakeVideoPlayer* p = players.last()) {
        EXPECT_TRUE(p->onDevice);
        EXPECT_FALSE(p->url.toString().contains(server.store().user(alice)->token));
      }
      // A failed video leaves no player behind, only the spinner.
      EXPECT_EQ(v->player() != nullptr, !c.spinner);
      if (v->player()) {
        EXPECT_TRUE(v->player()->isPlaying());
      }
    }
    EXPECT_EQ(v->loading(), c.spinner);
    // Stops 100 ms before the end. For a photo, 400 ms went by in open(), so this adds 6000 - 100
    // - 400 = 5500; the 200 ms further down then pass the end at 6000.
    clk.advance(c.runs - 100 - (clk.now() - opened));
    processEvents();
    EXPECT_TRUE(viewer()) << "closed early";
    clk.advance(200);
    settle();
    EXPECT_FALSE(viewer());
  }
}

TEST_F(StoriesTest, ASupersededVideoOnlyReleasesItsPlayer) {
  FakeVideoPlayers players;
  // With no answer set, the player stays in the middle of opening until the test settles it.
  players.configure = [](FakeVideoPlayer& p) { p.answer.reset(); };
  video(bob);
  photo(bob);
  loaded();
  StoryViewer* v = open({groupOf(bob)}, 0);
  ASSERT_TRUE(v);
  ASSERT_TRUE(waitUntil([&] { return players.made.size() == 1; }));
  EXPECT_EQ(v->bar().value(), 0);  // while a video loads the bar stands at 0
  EXPECT_FALSE(v->bar().isAnimating());
  tapRight(v);  // on to the photo before the video opened
  ASSERT_TRUE(v->bar().isAnimating());
  // The opening ends only now, when the viewer is already on the photo.
  players.last()->settle();
  processEvents();
  // The list's entry turns null once the player is deleted, which is how the release shows. The
  // late video must not bring the viewer back or change the length of the photo's bar.
  EXPECT_FALSE(players.made.first());  // released
  EXPECT_EQ(v->storyIndex(), 1);
  EXPECT_FALSE(v->player());
  EXPECT_EQ(v->bar().duration(), story_viewer::kPhoto);
}

TEST_F(StoriesTest, ARealVideoStoryPlays) {
  // A real file through the real player: its 30 frames last about one second, which the bar has to
  // take over as its own length, within 150 ms.
  const QByteArray mp4 = videoBytes(dir.filePath("s.mp4"), {.width = 160, .height = 90, .frames = 30});
  ASSERT_FALSE(mp4.isEmpty());
  video(bob, mp4);
  loaded();
  StoryViewer* v = open({groupOf(bob)}, 0);
  ASSERT_TRUE(v);
  ASSERT_TRUE(waitUntil([&] { return v->player() != nullptr; }));
  EXPECT_NEAR(double(v->bar().duration().count()), 1000, 150);
  EXPECT_FALSE(v->loading());
}

// ---- gestures

TEST_F(StoriesTest, TapsMoveThroughStoriesAndGroups) {
  photo(bob);
  photo(bob);
  // Carol's first story is seen and her second is not.
  photo(carol, {}, true);
  photo(carol);
  loaded();
  StoryViewer* v = open({groupOf(bob), groupOf(carol)}, 0);
  ASSERT_TRUE(v);
  // A photo runs 6000 ms, so 2000 ms alone bring the bar to a third, above the 0.3 asked for.
  // There has to be some progress, or the restart by the left tap could not be seen.
  clk.advance(2000);
  EXPECT_GT(v->bar().value(), 0.3);
  tapLeft(v);  // the very first story starts again
  EXPECT_EQ(v->groupIndex(), 0);
  EXPECT_EQ(v->storyIndex(), 0);
  EXPECT_LT(v->bar().value(), 0.01);
  tapRight(v);
  EXPECT_EQ(v->storyIndex(), 1);
  tapRight(v);  // the next group starts at 0, seen or not
  EXPECT_EQ(v->groupIndex(), 1);
  EXPECT_EQ(v->storyIndex(), 0);
  tapLeft(v);  // back to the previous group's last
  EXPECT_EQ(v->groupIndex(), 0);
  EXPECT_EQ(v->storyIndex(), 1);
  // From bob's last story the two taps go to carol's first and then her second, which is the last
  // of all.
  tapRight(v);
  tapRight(v);
  EXPECT_EQ(v->storyIndex(), 1);
  tapRight(v);  // a right tap on the last closes
  settle();
  EXPECT_FALSE(viewer());
}

TEST_F(StoriesTest, HoldFreezesBarAndVideoTheReplyFieldOnlyTheBar) {
  FakeVideoPlayers players;
  // With 20,000 ms, each second is 0.05 of the bar; the sums below use that.
  players.configure = [](FakeVideoPlayer& p) { p.length = 20'000; };
  video(bob);
  loaded();
  StoryViewer* v = open({groupOf(bob)}, 0);
  ASSERT_TRUE(v);
  ASSERT_TRUE(waitUntil([&] { return v->player() && v->bar().isAnimating(); }));
  QWidget* media = v->mediaArea();
  clk.advance(2000);
  QTest::mousePress(media, Qt::LeftButton, {}, QPoint(200, 300));
  // The hold is timed on the app clock, so this step is what turns the press into a long one.
  clk.advance(600);  // a long press
  const double held = v->bar().value();
  EXPECT_FALSE(v->bar().isAnimating());
  EXPECT_FALSE(v->player()->isPlaying());
  // A quarter of the whole bar, so a bar that was still running could not be missed.
  clk.advance(5000);
  EXPECT_EQ(v->bar().value(), held);
  QTest::mouseRelease(media, Qt::LeftButton, {}, QPoint(200, 300));
  EXPECT_TRUE(v->bar().isAnimating());
  EXPECT_TRUE(v->player()->isPlaying());
  EXPECT_EQ(v->storyIndex(), 0);  // the release is no tap
  clk.advance(1000);
  EXPECT_NEAR(v->bar().value(), held + 0.05, 0.01);

  // Focus in the reply field stops the bar, not the video.
  const int pauses = players.last()->pauses;
  v->replyField()->setFocus();
  processEvents();
  const double typed = v->bar().value();
  QTest::keyClicks(v->replyField(), "abc");
  clk.advance(3000);
  EXPECT_EQ(v->bar().value(), typed);
  EXPECT_TRUE(v->player()->isPlaying());
  EXPECT_EQ(players.last()->pauses, pauses);
  // Losing the focus is enough to start the bar again; nothing has to be sent.
  v->replyField()->clearFocus();
  processEvents();
  EXPECT_TRUE(v->bar().isAnimating());
}

TEST_F(StoriesTest, AFastDownwardDragCloses) {
  photo(bob);
  loaded();
  // Both the direction and the speed count. 20 px in 100 ms and 80 px in 400 ms are the same slow
  // 200 px/s; 120 px in 100 ms is 1200 px/s and closes, but only downwards.
  struct Case {
    int dy;
    qint64 ms;
    bool closes;
  } cases[] = {{20, 100, false}, {80, 400, false}, {-120, 100, false}, {120, 100, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dy);
    // A drag that did not close leaves the viewer open, and the next row goes on with it.
    StoryViewer* v = viewer() ? viewer() : open({groupOf(bob)}, 0);
    ASSERT_TRUE(v);
    QWidget* media = v->mediaArea();
    QTest::mousePress(media, Qt::LeftButton, {}, QPoint(200, 300));
    // The path is split up with the clock moving in between, because a jump within one instant has
    // no usable speed. For the last row the finger is at 30 px after 0 ms, at 60 after 50 and at
    // 120 after 100.
    QTest::mouseMove(media, QPoint(200, 300 + c.dy / 4));
    clk.advance(c.ms / 2);
    QTest::mouseMove(media, QPoint(200, 300 + c.dy / 2));
    clk.advance(c.ms / 2);
    QTest::mouseMove(media, QPoint(200, 300 + c.dy));
    QTest::mouseRelease(media, Qt::LeftButton, {}, QPoint(200, 300 + c.dy));
    settle();
    const bool closed = !viewer();
    EXPECT_EQ(closed, c.closes);
    // A closed viewer has been deleted.
    if (!closed) {
      EXPECT_EQ(v->storyIndex(), 0);
    }
  }
}

// ---- replies and delete

TEST_F(StoriesTest, RepliesGoToThePrivateChat) {
  photo(bob);
  loaded();
  StoryViewer* v = open({groupOf(bob)}, 0);
  ASSERT_TRUE(v);
  v->replyField()->setFocus();
  QTest::keyClicks(v->replyField(), "   ");
  QTest::keyClick(v->replyField(), Qt::Key_Return);
  // Gives a wrong request time to reach the server before its absence is checked.
  processEvents(50ms);
  EXPECT_TRUE(asked("POST", "/chats/private").isEmpty());

  v->replyField()->clear();
  QTest::keyClicks(v->replyField(), "  hello ");
  QTest::keyClick(v->replyField(), Qt::Key_Return);
  // The field is emptied and left right away, ahead of the notice that the reply was sent.
  EXPECT_TRUE(v->replyField()->text().isEmpty());
  EXPECT_FALSE(v->replyField()->hasFocus());
  ASSERT_TRUE(toasted("Sent"));
  ASSERT_EQ(asked("POST", "/chats/private").size(), 1);
  EXPECT_EQ(asked("POST", "/chats/private").first().object().value("user_id").toInt(), bob);
  Chat* chat = nullptr;
  // The chat came into being through the reply, so its id is not known here and it is found by its
  // members.
  for (Chat* c : server.store().chatsOf(alice)) {
    if (c->type == "private" && c->members.contains(bob)) chat = c;
  }
  ASSERT_TRUE(chat);
  ASSERT_TRUE(server.store().lastMessage(chat->id));
  // The spaces around the typed text are gone, and the fixed words in front tell the reader what
  // it answers.
  EXPECT_EQ(server.store().lastMessage(chat->id)->text, "Reply to your story: hello");
}

TEST_F(StoriesTest, ARefusedReplyShowsTheErrorNotSent) {
  photo(bob);
  loaded();
  StoryViewer* v = open({groupOf(bob)}, 0);
  ASSERT_TRUE(v);
  // The private chat still opens and only the message is refused, so success must not be reported
  // after the first of the two steps. The fault stays on, so trying again would not help either.
  server.fault("/api/v1/chats/{id}/messages", Response::error(403, "you cannot write here"),
               TestServer::kAlways, "POST");
  QTest::keyClicks(v->replyField(), "hi");
  v->sendButton()->click();
  ASSERT_TRUE(toasted("You cannot write here")) << notices().join("|").toStdString();
  EXPECT_FALSE(notices().contains("Sent"));

  // Now the first step fails too. The server's text appears with a capital letter in both cases.
  server.fault("/api/v1/chats/private", Response::error(404, "user not found"), TestServer::kAlways, "POST");
  QTest::keyClicks(v->replyField(), "again");
  v->sendButton()->click();
  ASSERT_TRUE(toasted("User not found")) << notices().join("|").toStdString();
  EXPECT_FALSE(notices().contains("Sent"));
}

TEST_F(StoriesTest, DeletingClosesEvenAfterAFailure) {
  const int mine = photo(alice);
  photo(alice);
  loaded();
  StoryViewer* v = open({groupOf(alice)}, 0);
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->deleteButton());
  // An own story offers deleting and the view count in place of the reply field.
  EXPECT_FALSE(v->replyField());
  EXPECT_EQ(v->viewsText(), "0");
  // Counted before the click, so that exactly one new load can be tied to the deletion.
  const int gets = int(asked("GET", "/stories").size());
  v->deleteButton()->click();
  ASSERT_TRUE(waitUntil([&] { return int(asked("GET", "/stories").size()) == gets + 1; }));
  // The viewer closes although a second own story is left to show.
  EXPECT_TRUE(viewerGone());
  EXPECT_FALSE(data->find(mine));
  ASSERT_EQ(app->stories.size(), 1);
  // The lambda lists the requests the server saw; gtest runs it only if the comparison fails.
  EXPECT_EQ(app->stories.first().stories.size(), 1) << [&] {
    QStringList l;
    for (const Request& r : server.log())
      l.append(QString::fromLatin1(r.method) + " " + r.path);
    return l.join(", ").toStdString();
  }();

  server.fault("/api/v1/stories/{id}", Response::error(500, "storage is down"), TestServer::kAlways,
               "DELETE");
  v = open({groupOf(alice)}, 0);
  ASSERT_TRUE(v);
  v->deleteButton()->click();
  ASSERT_TRUE(toasted("Storage is down")) << notices().join("|").toStdString();
  // The error is shown and the viewer closes all the same, leaving the story on the server.
  EXPECT_TRUE(viewerGone());

  // Someone else's story cannot be deleted on the server.
  const int bobs = photo(bob);
  // Asked through the API directly, with alice's token, to test the server's own refusal.
  auto api = std::make_shared<Api>(server.url(), server.store().user(alice)->token);
  EXPECT_THROW(run(api->del(QStringLiteral("/stories/%1").arg(bobs))), ApiException);
  EXPECT_TRUE(data->find(bobs));
}

// ---- publishing

class PublishTest : public StoriesTest {
 protected:
  StoryPublish* publishPage(const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    EXPECT_TRUE(writeFile(path, bytes));
    // The replaced picker hands this file to addStory(), which runs detached, since its page is
    // still open when this helper returns.
    picks = {{name, path}};
    detached(addStory(root, *app));
    settle();
    auto* page = qobject_cast<StoryPublish*>(nav->top());
    EXPECT_TRUE(page);
    return page;
  }
  QList<UploadedFile> uploads() const {
    QList<UploadedFile> out;
    for (const auto& [id, f] : sending->files)
      out.append(f);
    return out;
  }
};

TEST_F(PublishTest, HeicTurnsIntoAPngAndTheCaptionIsTrimmed) {
  // The picture really decodes, so it is uploaded as a PNG under a new name, not under the one
  // that was picked.
  StoryPublish* page = publishPage("IMG.HEIC", heic(scene(320, 240)));
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->_video());
  QTest::keyClicks(page->captionField(), "  hi ");
  page->publishButton()->click();
  // Checked straight after the click: the button has to be off before the upload gets going, or a
  // second press would publish twice.
  EXPECT_TRUE(page->busy());
  EXPECT_FALSE(page->publishButton()->isEnabled());
  ASSERT_TRUE(waitUntil([&] { return !asked("POST", "/stories").isEmpty(); }));
  EXPECT_TRUE(waitUntil([&] { return nav->depth() == 1; }));  // closed after the reload
  ASSERT_EQ(uploads().size(), 1);
  EXPECT_EQ(uploads().first().name, "story.png");
  // The escape ends after 89, because P is no hex digit; these are the first four bytes of a PNG.
  EXPECT_TRUE(uploads().first().bytes.startsWith("\x89PNG"));
  const QJsonObject body = asked("POST", "/stories").first().object();
  // Compares the whole body, so an additional field would fail as well.
  EXPECT_EQ(body, (QJsonObject{{"file_id", uploads().first().id}, {"caption", "hi"}}));
  ASSERT_TRUE(waitUntil([&] { return !app->stories.isEmpty(); }));
  EXPECT_EQ(app->stories.first().user.id, alice);
}

TEST_F(PublishTest, AHeicThatDoesNotConvertTravelsAsItIs) {
  // Named like a HEIC but impossible to decode: the page opens all the same, and the name and
  // bytes go out unchanged.
  StoryPublish* page = publishPage("IMG.HEIC", QByteArray("no picture at all"));
  ASSERT_TRUE(page);
  page->publishButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !asked("POST", "/stories").isEmpty(); }));
  ASSERT_EQ(uploads().size(), 1);
  EXPECT_EQ(uploads().first().name, "IMG.HEIC");
  EXPECT_EQ(uploads().first().bytes, "no picture at all");
  EXPECT_TRUE(waitUntil([&] { return nav->depth() == 1; }));
  EXPECT_EQ(asked("POST", "/stories").first().object().value("caption").toString(), "");
}

TEST_F(PublishTest, VideosPreviewMutedAndLooping) {
  FakeVideoPlayers players;
  struct Case {
    QString name;
    // Only the last extension counts, in any case of letters: "b.mp4.png" is a picture, and "mov"
    // without a dot has no extension.
    bool video;
  } cases[] = {{"clip.MOV", true}, {"a.webm", true}, {"x.3GP", true}, {"b.mp4.png", false}, {"mov", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    EXPECT_EQ(story_publish::_looksVideo(c.name), c.video);
  }
  StoryPublish* page = publishPage("clip.MOV", "moov");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->_video());
  ASSERT_TRUE(waitUntil([&] { return page->player() != nullptr; }));
  EXPECT_EQ(page->player()->volume(), 0);
  EXPECT_TRUE(page->player()->looping());
  EXPECT_TRUE(page->player()->isPlaying());
  // The preview plays the picked file from disk; nothing has been uploaded at this point.
  EXPECT_TRUE(players.last()->url.isLocalFile());
}

TEST_F(PublishTest, FailuresKeepThePageFileAndCaption) {
  StoryPublish* page = publishPage("big.png", png());
  ASSERT_TRUE(page);
  QTest::keyClicks(page->captionField(), "keep me");
  // The body is HTML and not the API's JSON, so the message has to come from the status 413.
  // Served once, so the second try below does not meet it.
  server.fault("/api/v1/files", Response::raw(413, "<html>Request Entity Too Large</html>", "text/html"), 1,
               "POST");
  page->publishButton()->click();
  ASSERT_TRUE(toasted("The file is too large")) << notices().join("|").toStdString();
  EXPECT_FALSE(page->busy());
  EXPECT_TRUE(page->publishButton()->isEnabled());
  EXPECT_EQ(page->buttonText(), "Publish");
  EXPECT_EQ(page->captionField()->text(), "keep me");
  EXPECT_EQ(nav->top(), page);
  // A story refers to an uploaded file, so after a failed upload none may be posted.
  EXPECT_TRUE(asked("POST", "/stories").isEmpty());

  // A picked file gone before the upload.
  QFile::remove(dir.filePath("big.png"));
  page->publishButton()->click();
  ASSERT_TRUE(toasted("Not found")) << notices().join("|").toStdString();
  EXPECT_FALSE(page->busy());
  EXPECT_EQ(nav->top(), page);
}

TEST_F(PublishTest, CaptionLengthAndProgressSteps) {
  StoryPublish* page = publishPage("p.png", png());
  ASSERT_TRUE(page);
  page->captionField()->setFocus();
  // 499 letters leave room for one: the "b" is taken and the "c" dropped, which makes 500 ending
  // in "ab".
  QTest::keyClicks(page->captionField(), QString(499, 'a'));
  QTest::keyClicks(page->captionField(), "bc");
  EXPECT_EQ(page->captionField()->text().size(), 500);
  EXPECT_TRUE(page->captionField()->text().endsWith("ab"));

  struct Step {
    double fraction;
    // The shown value moves in steps of 0.02, so small reports do not redraw the button: 0.035
    // leaves it at 0.02 and 0.04 moves it on, while 0.41 stays at 0.4. The repeated 1 checks that
    // the end stays put.
    double shown;
  } steps[] = {{0.01, 0}, {0.02, 0.02}, {0.035, 0.02}, {0.04, 0.04}, {0.4, 0.4}, {0.41, 0.4}, {1, 1}, {1, 1}};
  for (const Step& s : steps) {
    page->_progress(s.fraction);
    EXPECT_DOUBLE_EQ(page->shownFraction(), s.shown) << s.fraction;
  }
}

// ---- screenshots

TEST_F(PublishTest, ShotsOfTheBarTheViewerAndThePublishPage) {
  const QString shots = QStringLiteral(LK_MEDIA_SHOTS);
  // Has to come before the bar is made, since it replaces the root page and the layout that the
  // bar goes into.
  inAppWindow(kNarrowWindow);
  FakeVideoPlayers players;
  players.configure = [](FakeVideoPlayer& p) {
    p.picture = scene(270, 480, 11);
    p.aspect = 9.0 / 16;
    p.length = 15'000;
  };
  rename(bob, "Anna Maria");
  rename(carol, "Bartholomew");
  auto* bar = new StoriesBar(*app, root);
  rootLayout->addWidget(bar);
  rootLayout->addStretch(1);
  ASSERT_TRUE(waitUntil([&] { return app->storiesLoaded; }));
  // Taken before there are stories, so this is the bar with "New story" alone.
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    setTheme(b);
    processEvents(30ms);
    saveShot(bar, shots, QStringLiteral("stories_bar_empty_") + (b == Brightness::dark ? "dark" : "light"));
  }
  photo(alice, "Own story");
  photo(bob, "A long caption that wraps over more than one line, to see how the gradient under it looks");
  video(bob);
  // Already seen, so the bar's pictures hold a grey ring next to the unseen one.
  photo(carol, {}, true);
  loaded();
  processEvents(30ms);
  for (const Brightness b : {Brightness::light, Brightness::dark}) {
    setTheme(b);
    const QString theme = b == Brightness::dark ? "dark" : "light";
    processEvents(30ms);
    saveShot(bar, shots, "stories_bar_" + theme);

    // Opens a viewer, lets the caller bring it into the wanted state, takes the picture and closes
    // it again. A failed ASSERT inside leaves only the lambda it stands in, not the test.
    auto viewerShot = [&](QList<StoryGroup> groups, int index, const QString& name, auto prepare) {
      StoryViewer* v = open(std::move(groups), index);
      ASSERT_TRUE(v);
      prepare(v);
      processEvents(50ms);
      saveShot(shown(), shots, "stories_viewer_" + name + "_" + theme);
      appWindow->click(v->closeButton());
      settle();
    };
    // A copy, but its seen flags are shared with the app's list, so setting them below decides
    // where the viewer opens.
    const StoryGroup bobs = groupOf(bob);
    viewerShot({bobs}, 0, "picture_caption", [&](StoryViewer* v) {
      ASSERT_TRUE(waitUntil([&] {
        clk.advance(20);
        return v->findChild<FileImageView*>()->state() == FileImageView::State::done;
      }));
      bobs.stories[0].setSeen(false);
    });
    // The video story is the first unseen one.
    auto onVideo = [&] {
      bobs.stories[0].setSeen(true);
      bobs.stories[1].setSeen(false);
    };
    // Needed before each of the two video shots: showing the video marks it seen, and with both
    // seen the viewer would open at the photo again.
    onVideo();
    // A player that never answers keeps the viewer loading for the picture.
    players.configure = [](FakeVideoPlayer& p) { p.answer.reset(); };
    viewerShot({bobs}, 0, "video_loading", [&](StoryViewer* v) {
      ASSERT_TRUE(waitUntil([&] { return !players.made.isEmpty() && players.last(); }));
      EXPECT_TRUE(v->loading());
    });
    players.configure = [](FakeVideoPlayer& p) {
      p.picture = scene(270, 480, 11);
      p.aspect = 9.0 / 16;
      p.length = 15'000;
    };
    onVideo();
    viewerShot({bobs}, 0, "video_playing", [&](StoryViewer* v) {
      ASSERT_TRUE(waitUntil([&] { return v->player() != nullptr; }));
      // A third of the 15,000 ms, so the bar is drawn partly filled.
      clk.advance(5000);
    });
    viewerShot({groupOf(alice)}, 0, "own", [&](StoryViewer* v) {
      ASSERT_TRUE(waitUntil([&] {
        clk.advance(20);
        return v->findChild<FileImageView*>()->state() == FileImageView::State::done;
      }));
      EXPECT_EQ(v->nameText(), "My story");
    });

    StoryPublish* page = publishPage("beach.jpg", encoded(scene(480, 640), "JPG"));
    ASSERT_TRUE(page);
    QTest::keyClicks(page->captionField(), "Sunny");
    processEvents(30ms);
    saveShot(shown(), shots, "stories_publish_picture_" + theme);
    // The upload is held open, so the page stays busy and no progress of its own disturbs the 40%
    // set by hand.
    server.fault("/api/v1/files", Response::stall(), 1, "POST");
    // Pressed and released through the window; the upload's own progress comes later.
    ASSERT_TRUE(appWindow->reaches(page->publishButton()));
    appWindow->press(appWindow->pointOf(page->publishButton()));
    appWindow->release(appWindow->pointOf(page->publishButton()));
    page->_progress(0.4);
    EXPECT_EQ(page->buttonText(), "40%");
    saveShot(shown(), shots, "stories_publish_busy_" + theme);
    // The page goes while its upload is still waiting; the answer released afterwards has to find
    // nothing to update. Faults are cleared for the uploads that follow.
    nav->pop();
    settle();
    server.releaseStalled(Response::error(500, "gone"));
    server.clearFaults();

    page = publishPage("clip.mp4", "moov");
    ASSERT_TRUE(page);
    ASSERT_TRUE(waitUntil([&] { return page->player() != nullptr; }));
    processEvents(30ms);
    saveShot(shown(), shots, "stories_publish_video_" + theme);
    // Leaves only the root page on the navigator, so the pass for the second theme starts like the
    // first.
    nav->pop();
    settle();
  }
}

}  // namespace
}  // namespace lk::test
