// The beacons page and addBeacon, offscreen against the real AppState and the
// test server: the list with its flags and add row, failed loads, pasting,
// the consent dialog, the server's refusals, removal, and answers of the
// wrong shape; pictures of each state in both themes.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QSignalSpy>

#include "base/errors.h"
#include "radio/beacons_page.h"
#include "radio/page_frame.h"
#include "radio/page_text.h"
#include "shared/settings_rows.h"

using namespace lk;
using namespace lk::test;

namespace {

// The hosts are numbered from 0, so 3 gives b0, b1 and b2.example.org, and 0 gives an empty list.
// No two entries share a url.
QJsonArray someBeacons(int n) {
  QJsonArray out;
  for (int i = 0; i < n; ++i)
    out.append(BeaconsData::entry(QStringLiteral("https://b%1.example.org").arg(i)));
  return out;
}

class BeaconsPageTest : public PageFrame {
 protected:
  // The clipboard belongs to the application, not to the fixture, so text pasted by one test would
  // still be there for the next. It is emptied before the base class takes its own things down.
  void TearDown() override {
    QGuiApplication::clipboard()->clear();
    PageFrame::TearDown();
  }

  // Returns once the first load has ended, well or badly; the caller checks which. Tests that look
  // at the page during that load push it themselves. The checks are EXPECT because ASSERT cannot
  // be used in a function that returns a value.
  BeaconsPage* open(AppState& s) {
    BeaconsPage* page = push<BeaconsPage>([&s] { return new BeaconsPage(s); });
    EXPECT_TRUE(page);
    EXPECT_TRUE(waitUntil([&] { return page->beacons() || page->failed(); }));
    settle();
    return page;
  }
  // Counts since the server started, so tests take the number before a step and compare the
  // difference.
  int gets() const { return int(server.requests("GET", "/api/v1/flock/beacons").size()); }
  QList<Request> posts() const { return server.requests("POST", "/api/v1/flock/beacons"); }
  // Gives nullptr when the row is not offered, which the tests use as the answer itself.
  // isVisibleTo(page) skips copies hidden inside the page without depending on whether the window
  // is on screen.
  QWidget* pasteRow(BeaconsPage* page) const {
    for (QWidget* w : page->findChildren<QWidget*>("pasteBeacon"))
      if (w->isVisibleTo(page)) return w;
    return nullptr;
  }
  // Hidden rows are left out, as in pasteRow. The tests index the result and expect the order of
  // the entries in the server's answer.
  QList<QWidget*> rows(BeaconsPage* page) const {
    QList<QWidget*> out;
    for (QWidget* w : page->findChildren<QWidget*>("beaconRow"))
      if (w->isVisibleTo(page)) out << w;
    return out;
  }
  // Pastes the text and answers the dialog with the button (0 Cancel, 1 Add); none: no dialog expected.
  void pasteAndAnswer(BeaconsPage* page, const QString& text, std::optional<int> button) {
    QGuiApplication::clipboard()->setText(text);
    // The row must be on show here, because pasteRow gives nullptr otherwise.
    click(pasteRow(page));
    if (!button) return;
    // A failed ASSERT leaves only this helper. The calling test goes on, so its own checks must
    // still make sense then.
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
    settle();
    click(dialog()->buttons().at(*button));
    settle();
  }
};

TEST_F(BeaconsPageTest, TheListShowsEachBeaconsHealthAndTheAddRowUpToTheLimit) {
  AppState& s = signedIn();
  // The four flags after the url are, in order: answers, built in, added by you, may be removed.
  // The second entry also carries a port, which its row is expected to leave out.
  beacons->beacons = QJsonArray{BeaconsData::entry("https://relay.example.org", true, true, false, false),
                                BeaconsData::entry("https://mine.example.org:8443", false, false, true, true),
                                BeaconsData::entry("http://plain.example.org", true, false, false, false)};
  BeaconsPage* page = open(s);
  ASSERT_TRUE(page->beacons());
  const QList<QWidget*> shown = rows(page);
  ASSERT_EQ(shown.size(), 3);
  struct Expect {
    QString host, line;
    bool red, cross;
  };
  const Expect expect[] = {{"relay.example.org", "Works · built in", false, false},
                           {"mine.example.org", "Does not answer · added by you", true, true},
                           {"plain.example.org", "Works", false, false}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(expect[i].host.toStdString());
    EXPECT_EQ(shown[i]->findChild<QLabel*>("beaconHost")->text(), expect[i].host);
    auto* line = shown[i]->findChild<QLabel*>("beaconStatus");
    EXPECT_EQ(line->text(), expect[i].line);
    const QString style = line->styleSheet();
    // The style sheet is searched for the colour written as #AARRGGBB. A failing beacon has the
    // danger colour and not the secondary one, a working beacon the reverse, so a line carrying
    // both or neither fails.
    EXPECT_EQ(style.contains(widgets::dangerColor(page).name(QColor::HexArgb)), expect[i].red)
        << style.toStdString();
    EXPECT_EQ(style.contains(settings_rows::secondaryText(page).name(QColor::HexArgb)), !expect[i].red);
    auto* cross = shown[i]->findChild<QPushButton*>("beaconRemove");
    // findChild also finds hidden widgets, so a beacon that may not be removed must have no button
    // at all; a hidden one would fail.
    EXPECT_EQ(cross != nullptr, expect[i].cross);
    if (cross) {
      EXPECT_EQ(cross->toolTip(), "Remove");
    }
  }
  EXPECT_TRUE(pasteRow(page)) << "can_add with 3 of 8";
  shoot("beacons-list");

  // No "max": 8 beacons still offer the row, 9 do not; a given max counts the same way.
  struct Case {
    const char* name;
    int count;
    QJsonValue max;
    bool canAdd;
    bool row;
  };
  // The limit itself still counts as room: 3 of 3 keeps the row, 4 of 3 loses it. The last case
  // has no beacons, far below the limit, so only the can_add flag can take the row away.
  const Case cases[] = {{"8 of default 8", 8, QJsonValue::Undefined, true, true},
                        {"9 of default 8", 9, QJsonValue::Undefined, true, false},
                        {"3 of max 3", 3, 3, true, true},
                        {"4 of max 3", 4, 3, true, false},
                        {"can_add false", 0, QJsonValue::Undefined, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    beacons->beacons = someBeacons(c.count);
    beacons->max = c.max;
    beacons->canAdd = c.canAdd;
    // The same page is loaded again for each case, so rows and the add row left from the case
    // before have to go: 9 rows must become 3, and the last case must end with none.
    run(page->_load());
    settle();
    EXPECT_EQ(rows(page).size(), c.count);
    EXPECT_EQ(pasteRow(page) != nullptr, c.row);
    // mayAdd() and the row on show are checked apart, so that the page's answer and its picture
    // cannot drift from each other.
    EXPECT_EQ(page->mayAdd(), c.row);
  }
}

TEST_F(BeaconsPageTest, AFailedFirstLoadSaysSoAndAFailedReloadKeepsTheList) {
  AppState& s = signedIn();
  // The fault is spent on one GET, so the next _load gets a real answer without any clearing here.
  server.fault("/api/v1/flock/beacons", Response::error(500, "boom"), 1, "GET");
  BeaconsPage* page = push<BeaconsPage>([&s] { return new BeaconsPage(s); });
  ASSERT_TRUE(page);
  ASSERT_TRUE(waitUntil([&] { return page->failed(); }));
  settle();
  QLabel* text = nullptr;
  for (QLabel* l : page->findChildren<QLabel*>("beaconsUnreachable"))
    if (l->isVisibleTo(page)) text = l;
  // isVisibleTo only looks up to the page; isVisible also needs the page itself to be on screen.
  ASSERT_TRUE(text && text->isVisible());
  EXPECT_EQ(text->text(), "The list comes from your server, and it is unreachable right now.");
  shoot("beacons-unreachable");

  beacons->beacons = someBeacons(2);
  run(page->_load());
  settle();
  // A good load has to clear the failure left by the one before.
  EXPECT_FALSE(page->failed());
  EXPECT_EQ(rows(page).size(), 2);
  server.fault("/api/v1/flock/beacons", Response::error(500, "boom"), 1, "GET");
  run(page->_load());
  settle();
  // failed() reports the last load, not what is on show. After a failed reload it is true while
  // both rows stay and the unreachable sentence stays hidden, so the sentence must depend on
  // having no list as well.
  EXPECT_TRUE(page->failed());
  EXPECT_EQ(rows(page).size(), 2) << "the list already shown stays";
  for (QLabel* l : page->findChildren<QLabel*>("beaconsUnreachable"))
    EXPECT_FALSE(l->isVisibleTo(page));
}

TEST_F(BeaconsPageTest, LoadingShowsARing) {
  AppState& s = signedIn();
  // The stalled answer holds the page in its first load. open() cannot be used here, since it
  // waits for that load to end.
  server.fault("/api/v1/flock/beacons", Response::stall(), 1, "GET");
  BeaconsPage* page = push<BeaconsPage>([&s] { return new BeaconsPage(s); });
  ASSERT_TRUE(page);
  // Waiting for the server to hold the request makes sure the load is really under way before the
  // ring is looked for.
  ASSERT_TRUE(waitUntil([&] { return server.stalledCount() == 1; }));
  QWidget* ring = nullptr;
  for (QWidget* w : page->findChildren<QWidget*>("beaconsProgress"))
    if (w->isVisibleTo(page)) ring = w;
  ASSERT_TRUE(ring && ring->isVisible());
  shoot("beacons-loading");
  // The held request is answered so that the load finishes while the page and the state are still
  // alive.
  server.releaseStalled(Response::json(QJsonObject{{"beacons", someBeacons(1)}}));
  ASSERT_TRUE(waitUntil([&] { return page->beacons().has_value(); }));
}

TEST_F(BeaconsPageTest, PastingAddsAfterConsentAndTheOpenPageReloads) {
  AppState& s = signedIn();
  beacons->beacons = someBeacons(1);
  BeaconsPage* page = open(s);
  shoot("beacons-add-card");

  // Not a beacon link: a notice, no dialog.
  pasteAndAnswer(page, "ftp://x", std::nullopt);
  EXPECT_EQ(notice(), "This is not a beacon's link.");
  EXPECT_FALSE(dialog());

  // Cancel: no POST, no notice.
  NoticeArea::of(window());
  // Both numbers are starting points. The counter is reached without the page or the state, so it
  // may already have risen in earlier tests; only its difference from here says anything.
  const int before = gets();
  const qint64 raised = beaconsChanged().value();
  // The dialog is drawn in the theme it opened in: one picture per theme.
  for (const ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
    setMode(mode);
    // The notice about the bad link has to be gone first, or the check for no notice after Cancel
    // would see the old one.
    for (int i = 0; i < 10 && !notice().isEmpty(); ++i)
      settle();
    ASSERT_TRUE(notice().isEmpty());
    QGuiApplication::clipboard()->setText(" new.example.net:8443/b/ ");
    click(pasteRow(page));
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
    settle();
    const QList<QLabel*> texts = dialog()->findChildren<QLabel*>();
    bool hostShown = false;
    // The host is followed at once by the line breaks, so this also checks that the question shows
    // neither the port 8443 nor the path /b/.
    for (QLabel* l : texts)
      hostShown = hostShown || l->text().contains("new.example.net<br><br>It will keep sealed messages");
    EXPECT_TRUE(hostShown);
    shootIn("beacons-dialog", mode);
    click(dialog()->buttons().at(0));
    // A POST sent by mistake would arrive a little later, so events run for a moment before the
    // list is checked.
    processEvents(20ms);
    EXPECT_TRUE(posts().isEmpty());
    EXPECT_EQ(notice(), "") << "no notice";
    EXPECT_EQ(beaconsChanged().value(), raised);
  }

  // Add: the exact body, the notice, the counter, one more GET.
  QSignalSpy rises(&beaconsChanged(), &BeaconsChanged::changed);
  pasteAndAnswer(page, " new.example.net:8443/b/ ", 1);
  // A notice after another shows once the first has left, on the app's clock: the waits move it.
  ASSERT_TRUE(advanceUntil([&] { return notice() == "Beacon added"; }, 50ms, 300));
  ASSERT_EQ(posts().size(), 1);
  // The pasted text had spaces around it, no scheme, a port and a path. What is sent is trimmed,
  // has https put in front, keeps port 8443 and loses /b/.
  EXPECT_EQ(posts()[0].body, R"({"url":"https://new.example.net:8443"})");
  EXPECT_EQ(beaconsChanged().value(), raised + 1);
  EXPECT_EQ(rises.size(), 1);
  ASSERT_TRUE(waitUntil([&] { return rows(page).size() == 2; }));
  // Exactly one more than before the dialogs: cancelling loads nothing, and one rise of the
  // counter leads to one reload, not two.
  EXPECT_EQ(gets(), before + 1);
}

// Here addBeacon is called from outside the page, so the page can learn of the new beacon only
// through the shared change signal. No reload is asked for by the test.
TEST_F(BeaconsPageTest, ABeaconAddedThroughALinkShowsUpOnTheOpenPage) {
  AppState& s = signedIn();
  BeaconsPage* page = open(s);
  EXPECT_TRUE(rows(page).isEmpty());
  bool added = false;
  bool finished = false;
  // Everything goes in as parameters, because a coroutine copies those into its frame. Captures
  // would live in the lambda object, which is gone at the end of this statement while the
  // coroutine still waits for the dialog.
  detached([](QWidget* context, AppState* app, bool* out, bool* done) -> QCoro::Task<> {
    *out = co_await addBeacon(context, *app, QStringLiteral("https://linked.example.org"));
    *done = true;
  }(nav, &s, &added, &finished));
  ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
  settle();
  click(dialog()->buttons().at(1));
  // The coroutine writes through pointers to the two local flags, so the test has to see it finish
  // before reading them.
  ASSERT_TRUE(waitUntil([&] { return finished; }));
  EXPECT_TRUE(added);
  ASSERT_TRUE(waitUntil([&] { return rows(page).size() == 1; }));
  EXPECT_EQ(rows(page)[0]->findChild<QLabel*>("beaconHost")->text(), "linked.example.org");
}

TEST_F(BeaconsPageTest, EachRefusalReadsAsItsSentence) {
  AppState& s = signedIn();
  BeaconsPage* page = open(s);
  struct Case {
    int status;
    QString error;
    QString sentence;
  };
  // The last case matches none of the known texts and shows the general sentence.
  const Case cases[] = {
      {400, "beacon does not answer", "This beacon does not answer, or it does not take new communities."},
      {403, "only administrators add beacons", "On this server only administrators add beacons."},
      {409, "too many beacons", "The community already has as many beacons as it can use."},
      {500, "boom", "Could not add the beacon. Check the connection and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.toStdString());
    beacons->refusal = c.error;
    beacons->refusalStatus = c.status;
    const qint64 raised = beaconsChanged().value();
    // The refusal comes from the server, so each case has to pass the dialog with Add before it
    // can appear.
    pasteAndAnswer(page, "https://refused.example.org", 1);
    ASSERT_TRUE(advanceUntil([&] { return notice() == c.sentence; }, 50ms, 300)) << notice().toStdString();
    // Nothing was added, so the counter must not rise; a rise would make open pages reload for no
    // reason.
    EXPECT_EQ(beaconsChanged().value(), raised);
    EXPECT_TRUE(rows(page).isEmpty());
  }
}

TEST_F(BeaconsPageTest, TheSentenceIsFoundBeforeAndAfterTranslationAndCaseBlind) {
  // Wraps any error in an exception_ptr, the form _beaconError takes, so the wording is tested
  // without a page or a server.
  auto of = [](auto e) { return _beaconError(std::make_exception_ptr(e)); };
  EXPECT_EQ(of(ApiException(400, "Too Many beacons")),
            "The community already has as many beacons as it can use.");
  // Part of the known text is enough, in any case: "ONLY ADMINISTRATORS may" is not the full
  // refusal the server gives above.
  EXPECT_EQ(of(ApiException(403, "ONLY ADMINISTRATORS may")),
            "On this server only administrators add beacons.");
  // This is not an ApiException and has no status, so the choice has to rest on the text.
  EXPECT_EQ(of(std::runtime_error("the beacon does not answer")),
            "This beacon does not answer, or it does not take new communities.");
  EXPECT_EQ(of(ApiException(0, "")), "Could not add the beacon. Check the connection and try again.");
  // Rethrowing an empty exception_ptr is undefined behaviour, so this one must be answered without
  // a rethrow.
  EXPECT_EQ(_beaconError(nullptr), "Could not add the beacon. Check the connection and try again.");
}

TEST_F(BeaconsPageTest, RemovingPostsTheUrlAndReloadsOrSaysItFailed) {
  AppState& s = signedIn();
  // The second beacon was not added by this user but may be removed. Both rows have a button, so
  // the right to remove decides, not who added it.
  beacons->beacons = QJsonArray{BeaconsData::entry("https://mine.example.org", true, false, true, true),
                                BeaconsData::entry("https://other.example.org", true, false, false, true)};
  BeaconsPage* page = open(s);
  ASSERT_EQ(rows(page).size(), 2);
  const int before = gets();
  click(rows(page)[0]->findChild<QPushButton*>("beaconRemove"));
  ASSERT_TRUE(waitUntil([&] { return rows(page).size() == 1; }));
  ASSERT_EQ(posts().size(), 1);
  // Removal uses the same address as adding and differs by the remove flag in the body. It is sent
  // on the click, with no dialog between.
  EXPECT_EQ(posts()[0].body, R"({"url":"https://mine.example.org","remove":true})");
  EXPECT_EQ(gets(), before + 1);

  // Only the POST fails; a GET would still be answered.
  server.fault("/api/v1/flock/beacons", Response::error(500, "boom"), 1, "POST");
  click(rows(page)[0]->findChild<QPushButton*>("beaconRemove"));
  ASSERT_TRUE(advanceUntil([&] { return notice() == "Could not remove the beacon."; }, 50ms, 300));
  EXPECT_EQ(rows(page).size(), 1);
}

TEST_F(BeaconsPageTest, AnswersOfTheWrongShapeFallBackPlainly) {
  struct Case {
    const char* name;
    QByteArray json;
    bool list;
    QStringList urls;
    bool canAdd;
  };
  // list says whether there is an answer at all, urls which entries survive. A wrong part costs
  // only itself: a beacons value that is no list gives no entries but keeps can_add. The expected
  // canAdd already includes the limit, so with max -1 even 0 beacons are too many, while 1e300
  // must not overflow and "3" as text counts as not given.
  const Case cases[] = {
      {"an array", "[]", false, {}, false},
      {"a text", "\"x\"", false, {}, false},
      {"null", "null", false, {}, false},
      {"beacons not a list", R"({"beacons":{"url":"https://a.org"},"can_add":true})", true, {}, true},
      {"entries without a text url",
       R"({"beacons":[{"ok":true},{"url":5},{"url":""},"x",{"url":"https://a.org"}]})",
       true,
       {"https://a.org"},
       false},
      {"flags of other types",
       R"({"beacons":[{"url":"https://a.org","ok":"yes"}],"can_add":1})",
       true,
       {"https://a.org"},
       false},
      {"max negative", R"({"beacons":[],"can_add":true,"max":-1})", true, {}, false},
      {"max huge", R"({"beacons":[],"can_add":true,"max":1e300})", true, {}, true},
      {"max a text", R"({"beacons":[],"can_add":true,"max":"3"})", true, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // QJsonDocument parses only an array or an object at the top, so the value is wrapped in an
    // array and taken out again. That lets a bare text or null be tried too.
    const QJsonValue answer = QJsonDocument::fromJson("[" + c.json + "]").array().at(0);
    const std::optional<BeaconList> list = BeaconList::fromJson(answer);
    ASSERT_EQ(list.has_value(), c.list);
    if (!list) continue;
    QStringList urls;
    for (const Beacon& b : list->beacons) {
      urls << b.url;
      // A missing flag and one of another type, such as "ok":"yes", both read as false.
      EXPECT_FALSE(b.ok || b.builtin || b.mine || b.canRemove);
    }
    EXPECT_EQ(urls, c.urls);
    EXPECT_EQ(list->canAdd, c.canAdd);
  }

  // On the page, an answer that is no object counts as a failed load.
  AppState& s = signedIn();
  beacons->answer = QJsonArray{1, 2};
  BeaconsPage* page = open(s);
  EXPECT_TRUE(page->failed());
  EXPECT_FALSE(page->beacons());
  // A link without a host is listed as it came.
  beacons->answer = QJsonObject{{"beacons", QJsonArray{QJsonObject{{"url", "not a link"}}}}};
  run(page->_load());
  settle();
  ASSERT_EQ(rows(page).size(), 1);
  EXPECT_EQ(rows(page)[0]->findChild<QLabel*>("beaconHost")->text(), "not a link");
}

TEST_F(BeaconsPageTest, AMegabyteOfClipboardTextIsNoLink) {
  AppState& s = signedIn();
  BeaconsPage* page = open(s);
  // Over a million characters, 19 times 65536. The text contains a proper host name, but words
  // with spaces between them are no link, and no dialog may open.
  pasteAndAnswer(page, QStringLiteral("beacon example.org ").repeated(1 << 16), std::nullopt);
  EXPECT_EQ(notice(), "This is not a beacon's link.");
  // An empty clipboard gets the same notice as a wrong text.
  pasteAndAnswer(page, QString(), std::nullopt);
  EXPECT_EQ(notice(), "This is not a beacon's link.");
  EXPECT_TRUE(posts().isEmpty());
}

}  // namespace
