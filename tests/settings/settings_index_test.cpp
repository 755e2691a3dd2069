// The settings index, page host and own profile against the test server,
// driven offscreen: the preference switch, the search, account rows, the
// name colour, Edit/Done/back, the editor's save body, birthday text and the
// picture upload.

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include "accounts/invitations.h"
#include "base/haptics.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "core/state_support.h"
#include "kit/dialogs.h"
#include "kit/navigator.h"
#include "kit/notices.h"
#include "kit/overlay.h"
#include "kit/toggle.h"
#include "kit/widgets.h"
#include "server/send_routes.h"
#include "settings/settings.h"
#include "settings/settings_profile.h"
#include "shared/image_upload.h"

namespace lk::test {
namespace {

// Hangs a Navigator in a plain window, and place puts the widget under test on its top page, so
// pushed pages, dialogs and sheets open in that same window and are found there by type or object
// name. The shared send data records what reached the server: profile changes, read through
// patches, and uploaded files. Haptics end in a channel handler that answers the support question
// and collects the play calls. After a tap or a push a test calls settle or waits on a condition
// before it looks at the result.
class SettingsTest : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    send = installSendRoutes(server);
    window = std::make_unique<QWidget>();
    window->resize(600, 780);
    nav = new Navigator(window.get());
    nav->setGeometry(window->rect());
    nav->setRoot(new QWidget);
    window->show();
    // A widget gets keyboard focus only in the active window, so the window is made active by
    // hand.
    QApplication::setActiveWindow(window.get());
    MethodChannel::setHandler(QString::fromLatin1(Haptics::kChannel), [this](QString method, QVariant args) {
      if (method == QLatin1String("play")) plays << args;
      // The method name is passed as a parameter and not captured: parameters are copied into the
      // coroutine's frame, while captures stay in the closure, a temporary that is gone when this
      // return ends.
      return [](QString m) -> QCoro::Task<QVariant> {
        co_return QVariant(m == QLatin1String("supported"));
      }(method);
    });
    // Comes after setHandler, so that a support question asked from here on meets this fixture's
    // handler.
    Haptics::resetShellSupport();
  }
  void TearDown() override {
    // The image dialog and the channel handler are set for the whole process and refer to this
    // fixture or to a test's locals, so both are taken out here; a later test would otherwise call
    // into dead objects. The window goes before the base's teardown, because its pages were built
    // on the base's AppState.
    image_upload::setImageDialog(nullptr);
    MethodChannel::setHandler(QString::fromLatin1(Haptics::kChannel), nullptr);
    window.reset();
    StateFixture::TearDown();
  }

  // The default 5 rounds move the test clock by 500 ms in all. Events are handled after each step,
  // so work started in one round can go on in the next.
  void settle(int rounds = 5) {
    for (int i = 0; i < rounds; ++i) {
      clock.advance(100ms);
      processEvents(5ms);
    }
  }
  // Puts a widget on the navigator's root page.
  template <typename W>
  W* place(W* w) {
    // The parent is whichever page is on top, which is the root only as long as nothing has been
    // pushed.
    w->setParent(nav->top());
    w->setGeometry(nav->top()->rect());
    // Changing the parent hides a widget, so show has to come after setParent.
    w->show();
    settle();
    return w;
  }
  // Empty both when the window has no notice area and when no notice is showing, so a test can't
  // tell these two apart.
  QString notice() const {
    NoticeArea* area = NoticeArea::of(window.get());
    return area && area->current() ? area->current()->text() : QString();
  }
  QList<QJsonObject> patches() const { return send->profileChanges; }
  // QJsonObject keeps its keys sorted, so an expected string must list them alphabetically, as in
  // {"bio":"x","birthday":""}, whatever order the code under test inserted them in.
  static QString json(const QJsonObject& o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
  }

  std::shared_ptr<SendData> send;
  std::unique_ptr<QWidget> window;
  // Created with window as its parent, so this pointer is dead once window has been reset.
  Navigator* nav = nullptr;
  QList<QVariant> plays;
};

TEST_F(SettingsTest, PrefSwitchFlipsOnTheSwitchWithOneHapticAndOnTheRowWithout) {
  AppState& s = signedIn();
  QList<bool> changed;
  auto* sw = place(
      new PrefSwitch(s, "chatIds", false, "Show chat IDs", std::nullopt, [&](bool v) { changed << v; }));
  EXPECT_FALSE(sw->toggle()->isOn());
  QTest::mouseClick(sw->toggle(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !changed.isEmpty(); }));
  EXPECT_EQ(s.preferences().prefs().value("chatIds"), QVariant(true));
  EXPECT_EQ(changed, QList<bool>{true});
  ASSERT_TRUE(waitUntil([&] { return plays.size() == 1; }));
  EXPECT_TRUE(sw->toggle()->isOn());

  // Two quick taps beside the switch: each stores the negation of what it read.
  plays.clear();
  changed.clear();
  // Near the left edge at half height: this point hits the row and misses the switch at its other
  // end.
  const QPoint beside(20, sw->row()->height() / 2);
  QTest::mouseClick(sw->row(), Qt::LeftButton, {}, beside);
  QTest::mouseClick(sw->row(), Qt::LeftButton, {}, beside);
  ASSERT_TRUE(waitUntil([&] { return changed.size() == 2; }));
  // The stored value was true, so the first tap writes false and the second, sent without waiting,
  // reads that false and writes true. If both had read the old value, this would be false, false.
  EXPECT_EQ(changed, (QList<bool>{false, true}));
  EXPECT_TRUE(s.pref<bool>("chatIds", false));
  EXPECT_TRUE(sw->toggle()->isOn());
  // Gives a stray haptic time to arrive; without it the check for none could pass too early.
  processEvents(20ms);
  EXPECT_TRUE(plays.isEmpty());
}

TEST_F(SettingsTest, DangerSectionRowHasTheLogOutSymbolAndNoArrow) {
  const SectionEntry any{SettingsPage::privacy, "lock", 0xFF2F80ED, "Sign out", {}, {}};
  // The entry itself carries the "lock" icon, so "leave" on this row comes from the danger option,
  // while the plain row below shows the entry's own icon.
  SectionRow danger(any, {}, SectionRowOptions{.danger = true});
  EXPECT_FALSE(danger.hasArrow());
  EXPECT_EQ(danger.shownIcon(), "leave");
  SectionRow plain(any, {});
  EXPECT_TRUE(plain.hasArrow());
  EXPECT_EQ(plain.shownIcon(), "lock");
}

TEST_F(SettingsTest, SearchKeepsTitlesAndHitsOnlyFromOtherEntries) {
  struct Case {
    QString query;
    bool full;
    bool saved;
    QStringList groupTitles;  // kept entries, in order
    QStringList hits;         // "keyword / entry"
    bool nothing;
  };
  // "vibration" is in no title, so it gives a hit that names its entry. "sound" is in a title, so
  // that entry is kept and adds no hits of its own. "saved" raises just its flag, which is enough
  // for nothingFound to stay false. Blanks count as no query and bring the full index.
  const QList<Case> cases = {
      {"vibration", false, false, {}, {"Vibration / Notifications and sounds"}, false},
      {"sound", false, false, {"Notifications and sounds"}, {}, false},
      {"saved", false, true, {}, {}, false},
      {"zzz", false, false, {}, {}, true},
      {"   ", true, true, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.toStdString());
    const settings::IndexContent got = settings::indexFor(c.query);
    EXPECT_EQ(got.full, c.full);
    EXPECT_EQ(got.saved, c.saved);
    EXPECT_EQ(got.nothingFound(), c.nothing);
    // For the full index only the number of groups is checked, so the empty title and hit lists of
    // the blank query are not compared with anything.
    if (c.full) {
      EXPECT_EQ(got.groups.size(), 3);
      continue;
    }
    QStringList titles, hits;
    for (const auto& g : got.groups)
      for (const SectionEntry& e : g)
        titles << e.title;
    for (const auto& [e, word] : got.hits)
      hits << word + " / " + e.title;
    EXPECT_EQ(titles, c.groupTitles);
    EXPECT_EQ(hits, c.hits);
  }
}

TEST_F(SettingsTest, IndexShowsSearchStatesAccountsAndValues) {
  AppState& s = signedIn();
  auto* list = place(new SettingsList(s, SettingsPage::profile, {}, {}));
  EXPECT_TRUE(list->body()->findChildren<LinkRow*>("accountRow").isEmpty());
  EXPECT_TRUE(list->body()->findChild<QWidget*>("versionLine"));
  EXPECT_EQ(settings::versionLine(), "Larkspur 0.1.0 · linux");

  QTest::keyClicks(list->searchField(), "zzz");
  EXPECT_TRUE(list->body()->findChild<QLabel*>("nothingFound"));
  list->searchField()->clear();
  QTest::keyClicks(list->searchField(), "vibration");
  const auto hits = list->body()->findChildren<SectionRow*>("searchHit");
  ASSERT_EQ(hits.size(), 1);
  EXPECT_EQ(hits[0]->title(), "Vibration");
  EXPECT_EQ(hits[0]->subtitle(), "Notifications and sounds");
  EXPECT_FALSE(list->body()->findChild<QWidget*>("profileCard"));
  // Typing over the selection replaces the old query with three blanks, which bring back the full
  // index and with it the profile card.
  list->searchField()->selectAll();
  QTest::keyClicks(list->searchField(), "   ");
  EXPECT_TRUE(list->body()->findChild<QWidget*>("profileCard"));

  // Values: language native name or English, sessions only from 1.
  EXPECT_EQ(settings::languageName("xx"), "English");
  // The Russian name is checked only when the language list has that code; "xx" above stands for a
  // code it does not know.
  bool hasRu = false;
  for (const auto& l : i18n::languages())
    hasRu |= l.code == "ru";
  if (hasRu) {
    EXPECT_EQ(settings::languageName("ru"), QString::fromUtf8("Русский"));
  }
  s.sessionCount = 0;
  // sessionCount is a plain field, so the list learns of the new value from notify alone. The row
  // is looked up again after each change and no pointer is kept across it.
  s.notify(Change::Sessions);
  ASSERT_TRUE(list->rowOf(SettingsPage::sessions));
  EXPECT_FALSE(list->rowOf(SettingsPage::sessions)->value());
  s.sessionCount = 3;
  s.notify(Change::Sessions);
  ASSERT_TRUE(list->rowOf(SettingsPage::sessions));
  EXPECT_EQ(list->rowOf(SettingsPage::sessions)->value(), "3");

  // A second account: one row for the other, a tap switches with its token.
  run(s.addAccount(server.url(), bob->token, lk::User::fromJson(bob->toJson()), "Test Server"));
  settle();
  const auto rows = list->body()->findChildren<LinkRow*>("accountRow");
  // Bob is the current account after addAccount, so the one row left is Alice's.
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0]->title(), "Alice Moss · Test Server");
  server.clearLog();
  QTest::mouseClick(rows[0], Qt::LeftButton);
  // The log was cleared just before the tap, so a request for the own user that carries Alice's
  // token shows that the switch took place.
  ASSERT_TRUE(waitUntil([&] {
    for (const Request& r : server.requests("GET", "/api/v1/me"))
      if (r.token == alice->token) return true;
    return false;
  }));
}

TEST_F(SettingsTest, NameColourDefaultSavesMinusOneAndDismissSavesNothing) {
  AppState& s = signedIn();
  auto* list = place(new SettingsList(s, std::nullopt, {}, {}));
  auto open = [&] {
    QTest::mouseClick(list->body()->findChild<LinkRow*>("nameColourLink"), Qt::LeftButton);
    settle();
    // A closed dialog can remain a child of the window while it is still closing. Skipping those
    // keeps the second call from handing back the dialog that was just dismissed.
    for (Dialog* d : window->findChildren<Dialog*>())
      if (!d->isClosing()) return d;
    // The lambda's return type is deduced, and a bare nullptr would not agree with the Dialog*
    // returned above.
    return static_cast<Dialog*>(nullptr);
  };
  Dialog* d = open();
  ASSERT_TRUE(d);
  d->close();
  settle();
  EXPECT_TRUE(patches().isEmpty());
  d = open();
  ASSERT_TRUE(d);
  // The default colour is a choice like the others: it is sent as -1 and not left out of the body,
  // whereas the dismissal above sent nothing.
  QTest::mouseClick(d->findChild<QWidget*>("swatch.-1"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !patches().isEmpty(); }));
  EXPECT_EQ(json(patches().last()), R"({"name_color":-1})");
}

TEST_F(SettingsTest, HostInThePaneGoesToTheEditorAndBack) {
  AppState& s = signedIn();
  // With false the host sits in the pane and has no page below it, so the back button stays hidden
  // until the host's own stack holds one, here after Edit.
  auto* host = place(new SettingsDetail(s, SettingsPage::profile, false));
  EXPECT_FALSE(host->backButton()->isVisible());
  EXPECT_TRUE(host->editButton()->isVisible());
  QTest::mouseClick(host->editButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(host->page(), SettingsPage::editProfile);
  EXPECT_TRUE(host->backButton()->isVisible());
  EXPECT_TRUE(host->doneButton()->isVisible());
  EXPECT_FALSE(host->backwards());
  QTest::mouseClick(host->backButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(host->page(), SettingsPage::profile);
  EXPECT_TRUE(host->backwards());

  // A failed Done shows the failure and still goes back.
  host->_go();
  settle();
  // Limited to PATCH and used up by one request, so only the save started by Done fails.
  server.fault("/api/v1/me", Response::error(500, "boom"), 1, "PATCH");
  QTest::mouseClick(host->doneButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return host->page() == SettingsPage::profile; }));
  EXPECT_FALSE(notice().isEmpty());

  // Another page from outside while editing: that page, stack empty.
  host->_go();
  settle();
  // A page set from outside also empties the stack; otherwise Back on the general page would lead
  // to the profile the user had left.
  host->setPage(SettingsPage::general);
  EXPECT_EQ(host->page(), SettingsPage::general);
  EXPECT_TRUE(host->backStack().isEmpty());
}

TEST_F(SettingsTest, DoneSavesAndStaysInThePaneOrPopsWhenPushed) {
  AppState& s = signedIn();
  auto* host = place(new SettingsDetail(s, SettingsPage::editProfile, false));
  EXPECT_FALSE(host->backButton()->isVisible());
  QTest::mouseClick(host->doneButton(), Qt::LeftButton);
  // This host started on the editor, so its stack is empty: Done saves, finds no page to return to
  // and stays where it is.
  ASSERT_TRUE(waitUntil([&] { return patches().size() == 1; }));
  settle();
  EXPECT_EQ(host->page(), SettingsPage::editProfile);

  detached(
      nav->push(widgets::macRoute([&s] { return new SettingsDetail(s, SettingsPage::editProfile, true); })));
  settle();
  ASSERT_EQ(nav->depth(), 2);
  // Built with true, as a page pushed on the navigator: Back is visible from the start, and Done
  // pops the navigator from depth 2 to 1 after saving.
  auto* pushed = qobject_cast<SettingsDetail*>(nav->top());
  ASSERT_TRUE(pushed);
  EXPECT_TRUE(pushed->backButton()->isVisible());
  QTest::mouseClick(pushed->doneButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return patches().size() == 2 && nav->depth() == 1; }));
}

TEST_F(SettingsTest, SplitAndSaveBody) {
  struct Case {
    QString name, first, last;
  };
  // The name is split at its last space once outer blanks are gone: "Anna Maria Lee" gives "Anna
  // Maria" and "Lee". A single word is all first name, and the blank before "Bo" does not produce
  // an empty one.
  for (const Case& c :
       {Case{"Cher", "Cher", ""}, Case{"Anna Maria Lee", "Anna Maria", "Lee"}, Case{" Bo Li", "Bo", "Li"}}) {
    const auto [first, last] = settings::_split(c.name);
    EXPECT_EQ(first, c.first) << c.name.toStdString();
    EXPECT_EQ(last, c.last) << c.name.toStdString();
  }
  // Must be set before signedIn, since the state takes its user from there; without a birthday the
  // editor would have no row to remove it.
  alice->extra.insert("birthday", "1990-03-15");
  AppState& s = signedIn();
  auto* editor = place(new EditProfilePage(s));
  EXPECT_EQ(editor->firstField()->text(), "Alice");
  EXPECT_EQ(editor->lastField()->text(), "Moss");
  ASSERT_TRUE(editor->removeBirthdayRow());
  // The first name ends up empty and the last one blank, and the expected body then has no name at
  // all. The removed birthday is different: it is sent as an empty string, not left out.
  editor->firstField()->clear();
  editor->lastField()->setText("  ");
  editor->bioField()->setPlainText("x");
  QTest::mouseClick(editor->removeBirthdayRow(), Qt::LeftButton);
  EXPECT_EQ(editor->birthday(), "");
  run(editor->save());
  ASSERT_EQ(patches().size(), 1);
  EXPECT_EQ(json(patches()[0]), R"({"bio":"x","birthday":""})");
}

TEST_F(SettingsTest, UnknownNameColoursShowTheDefaultLook) {
  EXPECT_EQ(settings::nameColor(2), QColor::fromRgba(0xFF10B981));
  // -1 is the value the picker saves for the default. Like the other values outside the palette it
  // yields no colour at all.
  for (qint64 n : {-1, -5, 8, 99})
    EXPECT_FALSE(settings::nameColor(n)) << n;
}

TEST_F(SettingsTest, FormatBirthdayCountsTheAge) {
  struct Case {
    QString text;
    QDate today;
    QString ending;  // empty: the text has no "("
    bool same;       // shown unchanged
  };
  // The age changes on the birthday itself: for 1990-03-15 it is 34 on 14 March 2025 and 35 a day
  // later. "03-15" has no year and so no age. "1990-13-45" has the form of a date but names no
  // real day, so it comes back unchanged like plain text.
  for (const Case& c :
       {Case{"1990-03-15", {2025, 3, 14}, " (34 years)", false},
        Case{"1990-03-15", {2025, 3, 15}, " (35 years)", false}, Case{"03-15", {2025, 1, 1}, "", false},
        Case{"x", {2025, 1, 1}, "", true}, Case{"1990-13-45", {2025, 1, 1}, "", true},
        Case{"ab-cd-ef", {2025, 1, 1}, "", true}}) {
    SCOPED_TRACE(c.text.toStdString());
    const QString shown = settings::formatBirthday(c.text, c.today);
    // Only a true flag is checked. For the others the text is expected to change, but the test
    // looks just at its ending.
    if (c.same) {
      EXPECT_EQ(shown, c.text);
    }
    if (!c.ending.isEmpty()) {
      EXPECT_TRUE(shown.endsWith(c.ending)) << shown.toStdString();
    } else {
      EXPECT_FALSE(shown.contains('('));
    }
  }
}

TEST_F(SettingsTest, PickAndUploadConvertsAppleOnlyPicturesAndRefusesBareNames) {
  AppState& s = signedIn();
  QTemporaryDir dir;
  QImage wide(3000, 100, QImage::Format_RGB32);
  wide.fill(Qt::red);
  // PNG data under a .HEIC name: the test needs no HEIC codec, and the conversion has to go by the
  // file's name, since the content is not HEIC.
  ASSERT_TRUE(wide.save(dir.filePath("Photo.HEIC"), "PNG"));
  ASSERT_TRUE(wide.save(dir.filePath("a.jpg"), "JPG"));
  QList<image_upload::PickedFile> answer;
  int asked = 0;
  // The lambda holds answer by reference, so each assignment below decides what the next pick
  // returns, and asked counts how often the dialog was opened.
  image_upload::setImageDialog([&](QWidget*) -> QCoro::Task<QList<image_upload::PickedFile>> {
    ++asked;
    co_return answer;
  });
  answer = {{"Photo.HEIC", dir.filePath("Photo.HEIC")}};
  std::optional<qint64> id = run(image_upload::pickAndUploadImage(window.get(), s));
  ASSERT_TRUE(id);
  const UploadedFile& heic = send->files.at(int(*id));
  EXPECT_EQ(heic.name, "Photo.png");
  // The picture was 3000 pixels wide, so the conversion also scaled it down.
  EXPECT_LE(QImage::fromData(heic.bytes).width(), 1600);

  answer = {{"a.jpg", dir.filePath("a.jpg")}};
  id = run(image_upload::pickAndUploadImage(window.get(), s));
  ASSERT_TRUE(id);
  EXPECT_EQ(send->files.at(int(*id)).name, "a.jpg");
  QFile jpg(dir.filePath("a.jpg"));
  ASSERT_TRUE(jpg.open(QIODevice::ReadOnly));
  // The JPEG is just as wide, but goes up byte for byte: it is neither scaled nor encoded again.
  EXPECT_EQ(send->files.at(int(*id)).bytes, jpg.readAll());

  const size_t before = send->files.size();
  answer = {};
  // An empty pick is a cancel: no id and no exception, unlike the nameless path below, which
  // throws.
  EXPECT_FALSE(run(image_upload::pickAndUploadImage(window.get(), s)));
  // A pick without a local file is refused, never read from the working folder.
  answer = {{"a.jpg", ""}};
  EXPECT_THROW(run(image_upload::pickAndUploadImage(window.get(), s)), ApiException);
  EXPECT_EQ(send->files.size(), before);
  // One dialog each for the HEIC file, the JPEG, the cancelled pick and the pick without a path.
  EXPECT_EQ(asked, 4);

  // A refused upload reaches the caller, whose notice says why.
  server.fault("/api/v1/files", Response::raw(413, QByteArray()), 1, "POST");
  answer = {{"a.jpg", dir.filePath("a.jpg")}};
  try {
    run(image_upload::pickAndUploadImage(window.get(), s));
    ADD_FAILURE() << "no error";
  } catch (const ApiException& e) {
    EXPECT_EQ(errorText(e), "The file is too large");
  }
}

TEST_F(SettingsTest, EditorRemovesThePhotoAtOnceAndShowsNoUserEmpty) {
  alice->avatarFile = 7;
  AppState& s = signedIn();
  auto* editor = place(new EditProfilePage(s));
  ASSERT_TRUE(editor->removePhotoRow());
  QTest::mouseClick(editor->removePhotoRow(), Qt::LeftButton);
  // No call to save is needed: the tap itself sends the change, and 0 stands for no picture. The
  // row goes away once the state has taken this over.
  ASSERT_TRUE(waitUntil([&] { return patches().size() == 1; }));
  EXPECT_EQ(json(patches()[0]), R"({"avatar_file":0})");
  ASSERT_TRUE(waitUntil([&] { return !editor->removePhotoRow(); }));

  // Signed out: the camera circle, "@" alone, no Remove photo, an empty view.
  delete editor;
  // The signed-in state's last keychain writes land before the keychain is emptied.
  state.reset();
  ASSERT_TRUE(waitUntil([&] { return keys.busy() == 0; }));
  // With the keychain empty, the state made next loads without an account.
  keys.items.clear();
  AppState& none = make();
  run(none.load());
  auto* empty = place(new EditProfilePage(none));
  EXPECT_FALSE(empty->removePhotoRow());
  EXPECT_EQ(empty->usernameRow()->value(), "@");
  EXPECT_TRUE(empty->avatarButton());
  auto* view = place(new ProfileViewPage(none));
  EXPECT_FALSE(view->body()->findChild<QLabel*>("profileName"));
}

TEST_F(SettingsTest, AvatarSheetRemovesOrPicksAndADismissSendsNothing) {
  alice->avatarFile = 7;
  AppState& s = signedIn();
  auto* view = place(new ProfileViewPage(s));
  // The row of the sheet showing now, not of one that closed.
  auto sheetRow = [&](const char* name) -> QWidget* {
    settle();
    for (auto* layer : window->findChildren<ModalLayer*>())
      if (!layer->isClosing())
        if (auto* row = layer->findChild<QWidget*>(name)) return row;
    return nullptr;
  };
  bool done = false;
  auto change = [&] {
    done = false;
    // Everything the coroutine needs comes in as a parameter, because this closure is a temporary
    // and its captures would be gone while the sheet is still open. The flag is set after the
    // co_await, so done means that changeMyAvatar has finished, not merely that a sheet closed.
    detached([](QWidget* v, AppState& a, bool* d) -> QCoro::Task<> {
      co_await settings::changeMyAvatar(v, a);
      *d = true;
    }(view, s, &done));
  };
  change();
  ASSERT_TRUE(sheetRow("sheetRemovePhoto"));
  // Closing the layers from outside stands for a dismissal; changeMyAvatar must still finish, or
  // done would never be set.
  for (auto* l : window->findChildren<ModalLayer*>())
    l->close();
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_TRUE(patches().isEmpty());

  change();
  QWidget* remove = sheetRow("sheetRemovePhoto");
  ASSERT_TRUE(remove);
  QTest::mouseClick(remove, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return done; }));
  ASSERT_EQ(patches().size(), 1);
  EXPECT_EQ(json(patches()[0]), R"({"avatar_file":0})");

  // Without a photo only "Choose a photo"; a cancelled pick sends nothing.
  image_upload::setImageDialog(
      [](QWidget*) -> QCoro::Task<QList<image_upload::PickedFile>> { co_return {}; });
  change();
  // The removal above has reached the state by now, so the sheet no longer offers it.
  EXPECT_FALSE(sheetRow("sheetRemovePhoto"));
  QWidget* pick = sheetRow("choosePhoto");
  ASSERT_TRUE(pick);
  QTest::mouseClick(pick, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return done; }));
  // Still the one change from the removal; the cancelled pick added none.
  EXPECT_EQ(patches().size(), 1);
}

TEST_F(SettingsTest, BirthdayWheelStaysInsideItsBounds) {
  AppState& s = signedIn();
  // The last day of the wheel follows this clock. settle moves it on by half a second at a time,
  // which from noon stays within the same day.
  clock.set(QDateTime(QDate(2025, 6, 1), QTime(12, 0)).toMSecsSinceEpoch());
  auto* editor = place(new EditProfilePage(s));
  struct Case {
    QString stored;
    QDate start;
  };
  // A real date in range is where the wheel starts. 2999-01-01 lies past the end and is pulled
  // back to the last day, 2025-06-01. An empty, impossible or unreadable value starts at
  // 2000-01-01.
  for (const Case& c :
       {Case{"", {2000, 1, 1}}, Case{"1990-03-15", {1990, 3, 15}}, Case{"2999-01-01", {2025, 6, 1}},
        Case{"1990-13-45", {2000, 1, 1}}, Case{"ab-cd-ef", {2000, 1, 1}}}) {
    editor->setBirthday(c.stored);
    const auto [first, last, start] = editor->wheelDates();
    EXPECT_EQ(first, QDate(1900, 1, 1));
    EXPECT_EQ(last, QDate(2025, 6, 1));
    EXPECT_EQ(start, c.start) << c.stored.toStdString();
  }
}

}  // namespace
}  // namespace lk::test

namespace lk::test {
namespace {

// The index's link opens the invitations page of the contacts, not a page of its own.
TEST_F(SettingsTest, InvitePeopleLinkOpensTheInvitationsPage) {
  AppState& s = signedIn();
  auto* list = place(new SettingsList(s, SettingsPage::profile, {}, {}));
  QTest::mouseClick(list->body()->findChild<LinkRow*>("inviteLink"), Qt::LeftButton);
  settle();
  // The cast gives null for a page of another class, so this also proves that the link pushed
  // something onto the navigator.
  auto* page = qobject_cast<InvitePeoplePage*>(nav->top());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->objectName(), QStringLiteral("invitePeoplePage"));
}

}  // namespace
}  // namespace lk::test
