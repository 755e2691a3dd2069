/*
 * Drives the wallpaper page through its tiles and checks the stored keys, the copied photo files
 * and the tiles shown afterwards. The fixture builds a page for one chat or for all chats, gives
 * it a stub photo dialog and a write function that goes through the app state, which lets the
 * tests count notifications. A rebuild makes new tile objects, so comparing tile pointers tells a
 * rebuild from no change. Time comes from a manual clock because its milliseconds end up in the
 * names of the copied files.
 */
#include "kit/wallpaper_picker.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/platform.h"
#include "common/test_support.h"
#include "kit/notices.h"
#include "kit/theme.h"
#include "kit/wallpaper_test_support.h"

namespace lk {
namespace {

// Start of the fake time in milliseconds. A photo copied before the clock moves on carries exactly
// this number, as in wall-42-1700000123456.jpeg.
constexpr qint64 kT = 1'700'000'123'456;

class PickerTest : public test::PrefFixture {
 protected:
  void SetUp() override {
    clock::install(&_clock);
    _clock.set(kT);
    const Theme dark = theme::buildTheme(Brightness::dark, 0, 0);
    _theme.setThemes(theme::buildTheme(Brightness::light, 0, 0), dark);
    _theme.setMode(ThemeMode::dark);
    _clock.advance(200);
    // Takes back the 200 ms above, so that a photo copied at the start of a test is stamped kT and
    // not kT + 200.
    _clock.set(kT);
    _theme.attach(&_window);
    _window.resize(520, 760);
    _support = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    _pictures = _dir.filePath("pictures");
    QDir().mkpath(_pictures);
  }
  void TearDown() override {
    // The page goes first, while its clock is still installed. _clock dies with the fixture, so it
    // must not stay installed beyond this point.
    _picker.reset();
    clock::install(nullptr);
  }

  // Builds the page for one chat, or for all chats when chat is empty. The returned reference
  // holds until _picker is reset or open() runs again.
  WallpaperPicker& open(std::optional<qint64> chat) {
    _picker = std::make_unique<WallpaperPicker>(host().preferences(), chat, throughState(), &_window);
    _picker->resize(_window.size());
    // Answers at once with whatever _answer holds, so a test sets _answer before it triggers a
    // pick. An empty answer counts as a cancelled dialog.
    _picker->setPhotoDialog([this](QWidget*) -> QCoro::Task<QString> {
      ++_dialogs;
      co_return _answer;
    });
    _window.show();
    return *_picker;
  }

  QStringList labels() const {
    QStringList out;
    for (auto* t : _picker->tiles())
      out << t->label();
    return out;
  }
  // Returns a list and not a single label, so a comparison also fails when no tile or more than
  // one is selected.
  QStringList selected() const {
    QStringList out;
    for (auto* t : _picker->tiles())
      if (t->selected()) out << t->label();
    return out;
  }
  WallpaperTile* tile(const QString& label) const {
    for (auto* t : _picker->tiles())
      if (t->label() == label) return t;
    return nullptr;
  }
  // Clicks the tile and waits until the page has rebuilt with the write done.
  void click(const QString& label) {
    WallpaperTile* t = tile(label);
    ASSERT_TRUE(t) << label.toStdString();
    // Taken before the click, because the write may already be counted by the time mouseClick
    // returns.
    const int before = writes();
    QTest::mouseClick(t, Qt::LeftButton, {}, t->box().center());
    // The rebuild can delete the clicked tile, so from here t is only compared and not
    // dereferenced. This suits tiles whose tap stores something; a tap that stores nothing would
    // run into the timeout.
    ASSERT_TRUE(test::waitUntil([&] { return writes() > before && tile(label) != t; }));
  }
  // Picks the file at path through "My photo", waiting for the style write.
  void pick(const QString& path) {
    _answer = path;
    const int before = writes();
    test::run(_picker->_pickPhoto());
    // The count may stay where it was, because a pick whose copy fails stores nothing.
    EXPECT_GE(writes(), before);
  }
  QString picture(const QString& name, QColor color = Qt::darkCyan) {
    QImage img(64, 48, QImage::Format_RGB32);
    img.fill(color);
    const QString path = _pictures + "/" + name;
    // The format is given explicitly, so the name can have any ending or none; "other.png" and
    // "photo" both hold JPEG data.
    EXPECT_TRUE(img.save(path, "JPG"));
    return path;
  }
  // Gives an empty string both when the window has no notice area and when the area shows nothing.
  QString notice() {
    auto* area = NoticeArea::of(&_window);
    return area && area->current() ? area->current()->text() : QString();
  }
  // The default of -7 is no value the page stores (0 to 11 for styles, 100 for a photo, -1 for
  // following all chats), so reading -7 means the key is absent or not an int.
  int pref(const QString& key) { return host().pref<int>(key, -7); }
  QString text(const QString& key) { return host().pref<QString>(key, QString()); }

  ManualClock _clock;
  ThemeController _theme;
  QWidget _window;
  // The window is this page's parent. Declared after _window, the page is destroyed first; the
  // other way round the window would delete a child that this pointer still owns.
  std::unique_ptr<WallpaperPicker> _picker;
  QString _support;
  QString _pictures;
  QString _answer;
  int _dialogs = 0;
};

// The position in this list is the number stored for the style: Doodles 0, Ocean 8, Sand 9, Sky
// 11.
const QStringList kStyleNames = {"Doodles", "Plain",  "Indigo", "Deep sea", "Night sky", "Graphite",
                                 "Forest",  "Sunset", "Ocean",  "Sand",     "Mint",      "Sky"};

TEST_F(PickerTest, AllChatsPageStartsOnDoodles) {
  WallpaperPicker& page = open(std::nullopt);
  EXPECT_EQ(page.title(), "Chat wallpaper");
  EXPECT_EQ(labels(), QStringList{"My photo"} + kStyleNames);
  EXPECT_EQ(selected(), QStringList{"Doodles"});
  EXPECT_EQ(page._styleKey(), "wallpaper");
  EXPECT_EQ(page._photoKey(), "wallphoto");

  click("Ocean");
  EXPECT_EQ(pref("wallpaper"), 8);
  EXPECT_EQ(selected(), QStringList{"Ocean"});
  // The value reached the preferences file.
  test::run(host().preferences().flushed());
  // A second Prefs on the same path sees only what is on disk, so this fails if the value stayed
  // in memory.
  Prefs reread(host().preferences().path());
  reread.load("en");
  EXPECT_EQ(reread.pref<int>("wallpaper", -7), 8);
}

TEST_F(PickerTest, ChatPageFollowsAllChatsUntilItChooses) {
  set("wallpaper", 4);
  WallpaperPicker& page = open(42);
  EXPECT_EQ(page.title(), "Wallpaper for this chat");
  EXPECT_EQ(labels(), QStringList({"Same as all chats", "My photo"}) + kStyleNames);
  EXPECT_EQ(selected(), QStringList{"Same as all chats"});
  // Its preview is the global choice.
  auto* all = qobject_cast<ChatWallpaper*>(tile("Same as all chats")->preview());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->style(), 4);

  click("Sand");
  EXPECT_EQ(pref("wall.42"), 9);
  EXPECT_EQ(pref("wallpaper"), 4);
  EXPECT_EQ(selected(), QStringList{"Sand"});
  click("Same as all chats");
  // Going back to the global choice stores -1 for the chat, and wallOf() reads that as "use the
  // global style", here 4.
  EXPECT_EQ(pref("wall.42"), -1);
  EXPECT_EQ(selected(), QStringList{"Same as all chats"});
  EXPECT_EQ(wallOf(host().preferences(), 42), (Wall{"", 4}));
}

TEST_F(PickerTest, PickedPhotoIsCopiedAndReplacesTheScopesLastCopy) {
  open(42);
  const QString source = picture("photo.JPEG");
  pick(source);
  // The name is built from the scope, the clock and the source's ending in lower case: photo.JPEG
  // for chat 42 gives wall-42-<ms>.jpeg.
  const QString first = _support + "/wall-42-" + QString::number(kT) + ".jpeg";
  EXPECT_TRUE(QFile::exists(first));
  EXPECT_TRUE(QFile::exists(source));
  EXPECT_EQ(text("wallphoto.42"), first);
  EXPECT_EQ(pref("wall.42"), 100);
  EXPECT_EQ(selected(), QStringList{"My photo"});
  auto* shown = qobject_cast<ChatWallpaper*>(tile("My photo")->preview());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->photo(), first);
  // With a photo in place the tile shows the photo itself, without the icon it otherwise lays over
  // the box.
  EXPECT_FALSE(tile("My photo")->over());

  // Another chat's and the global copies are their own.
  _clock.advance(1000);
  _picker.reset();
  open(7);
  pick(picture("other.png"));
  const QString seventh = _support + "/wall-7-" + QString::number(kT + 1000) + ".png";
  _picker.reset();
  open(std::nullopt);
  _clock.advance(1000);
  pick(picture("global.webp.jpg"));
  // Only the last ending counts, so global.webp.jpg gives .jpg. The clock has moved on twice by
  // 1000 ms, hence kT + 2000.
  const QString global = _support + "/wall-all-" + QString::number(kT + 2000) + ".jpg";
  EXPECT_EQ(text("wallphoto"), global);
  EXPECT_EQ(pref("wallpaper"), 100);
  EXPECT_TRUE(QFile::exists(first));
  EXPECT_TRUE(QFile::exists(seventh));

  // A second pick for chat 42 deletes its first copy; a name without a dot gives ".jpg".
  _picker.reset();
  open(42);
  _clock.advance(1000);
  pick(picture("photo"));
  const QString second = _support + "/wall-42-" + QString::number(kT + 3000) + ".jpg";
  EXPECT_EQ(text("wallphoto.42"), second);
  EXPECT_TRUE(QFile::exists(second));
  EXPECT_FALSE(QFile::exists(first));
  EXPECT_TRUE(QFile::exists(seventh));
  EXPECT_TRUE(QFile::exists(global));
  EXPECT_TRUE(notice().isEmpty());

  // Choosing a drawn style keeps the photo and its file; the decoded preview stays.
  auto* preview = qobject_cast<ChatWallpaper*>(tile("My photo")->preview());
  ASSERT_TRUE(preview);
  // The decode finishes later than the pick, so wait for it; otherwise the check after the click
  // could not tell a kept picture from one not yet loaded.
  ASSERT_TRUE(test::waitUntil([&] { return preview->shownPhoto() == second; }));
  click("Mint");
  EXPECT_EQ(text("wallphoto.42"), second);
  EXPECT_TRUE(QFile::exists(second));
  // The tiles are rebuilt but the same preview widget is carried over, so the photo needs no
  // second decode.
  EXPECT_EQ(tile("My photo")->preview(), preview);
  EXPECT_EQ(preview->shownPhoto(), second);
}

TEST_F(PickerTest, OtherWritersRebuildOnlyWhatThePageShows) {
  open(42);
  // A copy of the tile pointers. They are compared but not dereferenced later, since a rebuild may
  // delete the tiles behind them.
  const auto before = _picker->tiles();
  set("notify.sound", false);
  EXPECT_EQ(_picker->tiles(), before);
  set("wallpaper", 6);  // the "Same as all chats" preview follows
  EXPECT_NE(_picker->tiles(), before);
  EXPECT_EQ(qobject_cast<ChatWallpaper*>(tile("Same as all chats")->preview())->style(), 6);
  set("wall.42", 2);
  EXPECT_EQ(selected(), QStringList{"Indigo"});
}

TEST_F(PickerTest, OverBarePreferencesItWritesThemAndFollowsTheirWrites) {
  Prefs prefs(_dir.filePath("bare.json"));
  prefs.load("en");
  // With an empty write function the page writes to the preferences itself and has to hear of
  // changes from them, not from the app state.
  WallpaperPicker page(prefs, 42, {}, &_window);
  const auto chosen = [&page] {
    QStringList out;
    for (auto* t : page.tiles())
      if (t->selected()) out << t->label();
    return out;
  };
  // On a chat's page two tiles come before the styles, "Same as all chats" and "My photo", so
  // style 9 sits at index 11.
  auto* sand = page.tiles()[2 + 9];
  ASSERT_EQ(sand->label(), "Sand");
  sand->tap();
  // The page follows the write at once, before it reaches the file.
  EXPECT_EQ(prefs.pref<int>("wall.42", -7), 9);
  EXPECT_EQ(chosen(), QStringList{"Sand"});
  test::run(prefs.flushed());
  Prefs reread(prefs.path());
  reread.load("en");
  EXPECT_EQ(reread.pref<int>("wall.42", -7), 9);

  // Other writers: the global choice and this chat's keys rebuild, other keys do not.
  auto before = page.tiles();
  // Chat 43's keys start like chat 42's, so this also catches a page that matches keys too
  // loosely.
  test::run(prefs.setPref("wall.43", 3));
  test::run(prefs.setPref("wallphoto.43", QStringLiteral("/x.jpg")));
  EXPECT_EQ(page.tiles(), before);
  test::run(prefs.setPref("wallpaper", 5));
  EXPECT_NE(page.tiles(), before);
  EXPECT_EQ(qobject_cast<ChatWallpaper*>(page.tiles()[0]->preview())->style(), 5);
  test::run(prefs.setPref("wall.42", -1));
  EXPECT_EQ(chosen(), QStringList{"Same as all chats"});
  // The state heard none of it.
  EXPECT_EQ(writes(), 0);
}

TEST_F(PickerTest, TappingMyPhotoAlwaysOpensTheDialog) {
  open(std::nullopt);
  _answer = QString();
  // A real click and not pick(), so the way from the tile to the dialog is covered too.
  QTest::mouseClick(tile("My photo"), Qt::LeftButton, {}, tile("My photo")->box().center());
  ASSERT_TRUE(test::waitUntil([&] { return _dialogs == 1; }));
  // Gives a wrong write or notice time to turn up before the checks that there is none.
  test::processEvents(std::chrono::milliseconds(20));
  // Cancelled: nothing stored, no notice.
  EXPECT_EQ(pref("wallpaper"), -7);
  EXPECT_TRUE(text("wallphoto").isEmpty());
  EXPECT_TRUE(notice().isEmpty());
  EXPECT_EQ(selected(), QStringList{"Doodles"});
  EXPECT_EQ(writes(), 0);
}

TEST_F(PickerTest, FailedCopyShowsTheErrorAndKeepsTheChoice) {
  set("wall.5", 3);
  open(5);
  // This file is never created, so the dialog succeeds and the copy is the step that fails.
  pick(_pictures + "/vanished.jpg");
  EXPECT_FALSE(notice().isEmpty());
  EXPECT_EQ(pref("wall.5"), 3);
  EXPECT_TRUE(text("wallphoto.5").isEmpty());
  // A failed copy must leave no partial file behind, whichever scope it would be named after.
  EXPECT_TRUE(QDir(_support).entryList({"wall-*"}).isEmpty());
  EXPECT_EQ(selected(), QStringList{"Deep sea"});
}

TEST_F(PickerTest, VanishedPhotoGivesTheAddTile) {
  const QString gone = _support + "/wall-all-1.jpg";
  set("wallphoto", gone);
  set("wallpaper", 100);
  open(std::nullopt);
  WallpaperTile* mine = tile("My photo");
  ASSERT_TRUE(mine);
  // The stored style is still 100, so the tile stays selected although its file does not exist.
  EXPECT_TRUE(mine->selected());
  ASSERT_TRUE(mine->over());  // the add-photo icon
  EXPECT_FALSE(qobject_cast<ChatWallpaper*>(mine->preview()));
  // The surface colour fills the box around the icon.
  const QImage shot = mine->grab().toImage();
  EXPECT_EQ(shot.pixelColor(mine->box().center().x(), 12), ChatTheme::chat(mine).surface);
}

TEST_F(PickerTest, PageClosedDuringTheDialogStillStoresButShowsNothing) {
  open(9);
  bool release = false;
  const QString source = picture("late.png");
  _picker->setPhotoDialog([&](QWidget*) -> QCoro::Task<QString> {
    while (!release)
      co_await clock::sleep(std::chrono::milliseconds(10));
    co_return source;
  });
  bool done = false;
  // The task and the flag are passed as parameters because the coroutine frame keeps those.
  // Captures would live in this temporary lambda, which is gone at the end of the statement while
  // the coroutine is still waiting.
  detached([](QCoro::Task<> t, bool* d) -> QCoro::Task<> {
    co_await std::move(t);
    *d = true;
  }(_picker->_pickPhoto(), &done));
  // Closes the page while the pick still waits for the dialog's answer.
  _picker.reset();
  release = true;
  // Moves past the 10 ms sleep, so the loop wakes, finds release set and answers.
  _clock.advance(20);
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  const QString stored = text("wallphoto.9");
  // The page is gone, yet the copy still carries its chat's number and the source's ending.
  EXPECT_TRUE(stored.startsWith(_support + "/wall-9-") && stored.endsWith(".png")) << stored.toStdString();
  EXPECT_TRUE(QFile::exists(stored));
  EXPECT_EQ(pref("wall.9"), 100);
  EXPECT_TRUE(notice().isEmpty());

  // A failure after the page went shows no notice either.
  open(9);
  _picker->setPhotoDialog([&](QWidget*) -> QCoro::Task<QString> {
    co_await clock::sleep(std::chrono::milliseconds(10));
    co_return _pictures + "/nothing-here.jpg";
  });
  done = false;
  detached([](QCoro::Task<> t, bool* d) -> QCoro::Task<> {
    co_await std::move(t);
    *d = true;
  }(_picker->_pickPhoto(), &done));
  _picker.reset();
  _clock.advance(20);
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  EXPECT_TRUE(notice().isEmpty());
}

TEST_F(PickerTest, SystemDialogAnswersThePickedFileOrNothing) {
  open(std::nullopt);
  // Hidden dialogs are skipped, so a closed one that still exists is not taken for the next one.
  auto dialogShown = [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) return d;
    return static_cast<QFileDialog*>(nullptr);
  };
  auto answer = [&](std::function<void(QFileDialog*)> act) {
    std::optional<QString> got;
    // Started detached, because the task cannot finish until act() has closed the dialog further
    // down.
    detached([](QCoro::Task<QString> t, std::optional<QString>* out) -> QCoro::Task<> {
      *out = co_await std::move(t);
    }(WallpaperPicker::systemPhotoDialog(_picker.get()), &got));
    EXPECT_TRUE(test::waitUntil([&] { return dialogShown() != nullptr; }));
    if (QFileDialog* d = dialogShown()) act(d);
    EXPECT_TRUE(test::waitUntil([&] { return got.has_value(); }));
    // The fallback text keeps a dialog that never answered apart from a cancelled one, which
    // answers an empty string.
    return got.value_or("not answered");
  };
  EXPECT_EQ(answer([](QFileDialog* d) { d->reject(); }), "");
  const QString path = picture("chosen.jpg");
  EXPECT_EQ(answer([&](QFileDialog* d) {
              d->selectFile(path);
              // QFileDialog makes accept() protected while QDialog has it public. The call is
              // virtual, so QFileDialog's own version still runs.
              static_cast<QDialog*>(d)->accept();
            }),
            path);
}

TEST_F(PickerTest, GridKeepsTilesAtMost150WideWithTheirGaps) {
  // Columns: ceil((width − 32 + 12) / 162), the fewest that keep tiles at most 150 wide.
  struct Row {
    int width;
    int columns;
    int tileWidth;
  };
  const QList<Row> rows = {
      {520, 4, 113},                 // 488 usable
      {182, 1, 150},                 // 150 usable: one tile fills it
      {194, 2, 75},                  // 162 usable: one tile would be 162 wide
      {344, 2, 150},                 // 312 usable: two fill it
      {345, 3, 96},  {356, 3, 100},  // 324 usable: two would be 156 wide
  };
  open(1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.width);
    // Tall enough that no scroll bar takes from the width.
    _picker->resize(row.width, 5000);
    test::processEvents();
    const auto tiles = _picker->tiles();
    // Two full rows are needed, because the row gap is measured from the first tile of the second
    // row.
    ASSERT_GE(tiles.size(), 2 * row.columns);
    // Confirms that the grid got the full width; a scroll bar would shift all the expected
    // numbers.
    ASSERT_EQ(tiles[0]->parentWidget()->width(), row.width);
    const QRect a = tiles[0]->geometry();
    const QRect b = tiles[1]->geometry();
    EXPECT_EQ(a.width(), row.tileWidth);
    EXPECT_LE(a.width(), 150);
    EXPECT_NEAR(a.width() / double(a.height()), 0.58, 0.01);
    // With a single column the second tile lies below the first, so there is no gap beside it to
    // measure.
    if (row.columns > 1) {
      // QRect::right() is left + width - 1, hence the extra 1. The tolerance covers widths that do
      // not divide evenly: at 345, 289 pixels are shared by three tiles.
      EXPECT_NEAR(b.left() - a.right() - 1, 12, 1);
    }
    int columns = 0;
    // Counts the tiles level with the first one, which gives the number of columns actually laid
    // out.
    while (columns < tiles.size() && tiles[columns]->y() == a.y())
      ++columns;
    ASSERT_LT(columns, tiles.size());
    EXPECT_EQ(tiles[columns]->y() - a.bottom() - 1, 14);
    EXPECT_EQ(columns, row.columns);
    // ⌊width / 0.58⌋ high: (488 − 3 × 12) / 4 = 113 wide at 520 gives 194.
    if (row.width == 520) {
      EXPECT_EQ(a.size(), QSize(113, 194));
    }
  }
}

}  // namespace
}  // namespace lk
