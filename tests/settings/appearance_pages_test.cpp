// The appearance, language and server pages against the real AppState:
// the interface scale slider dragged, theme tiles and dark mode with a dark
// platform look, accents, the wallpaper picker, the language search and
// choice with shipped tables, and the server's facts.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QStyle>
#include <QTemporaryDir>

#include "base/i18n.h"
#include "kit/toggle.h"
#include "kit/wallpaper_picker.h"
#include "settings/appearance_pages.h"
#include "settings/pages_support.h"

namespace lk::test {
namespace {

// Adds slider and theme tile helpers to PagesFixture. The helpers look widgets up anew at each
// call, since a change of preferences can rebuild a page and leave old pointers behind.
class AppearancePagesTest : public PagesFixture {
 protected:
  // The loaded language belongs to the process, not to the fixture, so English is put back or the
  // next test would start with German texts.
  void TearDown() override {
    run(i18n::loadLanguage("en"));
    PagesFixture::TearDown();
  }
  // The slider's handle centre for a value.
  static QPoint handleAt(QSlider* slider, int value) {
    // The handle travels over the width less its own length, and half that length leads to its
    // centre. With a width of 220 and a handle of 20, value 0 lies at x = 10 and value 9 at x =
    // 210.
    const int length = slider->style()->pixelMetric(QStyle::PM_SliderLength, nullptr, slider);
    const int x = QStyle::sliderPositionFromValue(slider->minimum(), slider->maximum(), value,
                                                  slider->width() - length) +
                  length / 2;
    return {x, slider->height() / 2};
  }
  // Moves once per step, so no value is skipped: 3 to 7 visits 4, 5, 6 and 7 before the release.
  // The loop ends one step past the target, which also makes it empty when from equals to.
  static void drag(QSlider* slider, int from, int to) {
    QTest::mousePress(slider, Qt::LeftButton, {}, handleAt(slider, from));
    const int step = to > from ? 1 : -1;
    for (int v = from + step; v != to + step; v += step)
      QTest::mouseMove(slider, handleAt(slider, v));
    QTest::mouseRelease(slider, Qt::LeftButton, {}, handleAt(slider, to));
  }
  QLabel* scaleValue(QWidget* page) { return shown<QLabel>(page, "scaleValue"); }
  // Tiles are found by the number of their mode: light is 1, so its tile is "theme1".
  ThemeTile* tile(QWidget* page, ThemeMode mode) {
    return shown<ThemeTile>(page, QString("theme%1").arg(int(mode)));
  }
};

TEST_F(AppearancePagesTest, TheScaleSliderOffersTenStepsAndStoresEachChangeWhileDragged) {
  AppState& s = signedIn();
  auto* page = place(new AppearancePage(s));
  QSlider* slider = page->scaleSlider();
  ASSERT_TRUE(slider);
  EXPECT_EQ(slider->minimum(), 0);
  EXPECT_EQ(slider->maximum(), 9);
  // Without a stored scale the slider stands at index 3, the step for 1.00.
  EXPECT_EQ(slider->value(), 3);
  EXPECT_EQ(scaleValue(page)->text(), "100%");
  const QList<std::pair<double, QString>> steps = {
      {0.85, "85%"},  {0.90, "90%"},  {0.95, "95%"},  {1.00, "100%"}, {1.05, "105%"},
      {1.10, "110%"}, {1.15, "115%"}, {1.20, "120%"}, {1.25, "125%"}, {1.30, "130%"}};
  // The scales are compared exactly, so scaleAt must give the same double as the literal; a sum of
  // steps of 0.05 could miss it by a rounding error.
  for (int i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(appearance_pages::scaleAt(i), steps[i].first);
    EXPECT_EQ(appearance_pages::percent(appearance_pages::scaleAt(i)), steps[i].second);
  }

  // A drag stores every step on the way and keeps its slider.
  drag(slider, 3, 7);
  // The change is stored asynchronously, so the test waits for the state first and then lets the
  // page catch up before reading its label.
  ASSERT_TRUE(waitUntil([&] { return s.scale() == 1.20; }));
  settle();
  slider = page->scaleSlider();
  EXPECT_EQ(slider->value(), 7);
  EXPECT_EQ(scaleValue(page)->text(), "120%");
  // Goes down to the lowest step, so both directions and an end of the range are covered.
  drag(slider, 7, 0);
  ASSERT_TRUE(waitUntil([&] { return s.scale() == 0.85; }));
  settle();
  EXPECT_EQ(scaleValue(page)->text(), "85%");
  drag(page->scaleSlider(), 0, 3);
  ASSERT_TRUE(waitUntil([&] { return s.scale() == 1.0; }));
  settle();
  // Checks the preferences as well as the state's own getter.
  EXPECT_EQ(s.preferences().ui().scale, 1.0);
  EXPECT_EQ(scaleValue(page)->text(), "100%");
}

TEST_F(AppearancePagesTest, SystemThemeWithADarkLookTurnsDarkModeOnUntilItIsSwitchedOff) {
  AppState& s = signedIn();
  // The mode is set in the stored preferences and in the theme controller; the page is built after
  // both, so its first look is already dark.
  InterfaceChange system;
  system.theme = ThemeMode::system;
  run(s.setPrefs(system));
  themes.setPlatformBrightness(Brightness::dark);
  themes.setMode(ThemeMode::system);
  auto* page = place(new AppearancePage(s));
  auto* toggle = shown<ToggleSwitch>(page, "darkModeSwitch");
  ASSERT_TRUE(toggle);
  // The switch shows the brightness in effect, not the stored mode: it is on although the mode is
  // system.
  EXPECT_TRUE(toggle->isOn());
  EXPECT_TRUE(tile(page, ThemeMode::system)->chosen());
  EXPECT_TRUE(tile(page, ThemeMode::system)->drawnDark());
  EXPECT_FALSE(tile(page, ThemeMode::light)->chosen());

  QTest::mouseClick(toggle, Qt::LeftButton);
  // Switching off has to choose light outright; staying on system would leave the page dark with
  // this platform look.
  ASSERT_TRUE(waitUntil([&] { return s.theme() == ThemeMode::light; }));
  settle();
  // Pins the number behind the mode, which the tile names also depend on.
  EXPECT_EQ(int(s.theme()), 1);
  EXPECT_TRUE(tile(page, ThemeMode::light)->chosen());
  EXPECT_FALSE(tile(page, ThemeMode::system)->chosen());
  EXPECT_FALSE(shown<ToggleSwitch>(page, "darkModeSwitch")->isOn());

  // Each tile stores its mode.
  for (ThemeMode mode : {ThemeMode::dark, ThemeMode::system, ThemeMode::light}) {
    QTest::mouseClick(tile(page, mode), Qt::LeftButton, {}, QPoint(40, 30));
    ASSERT_TRUE(waitUntil([&] { return s.theme() == mode; }));
    settle();
    EXPECT_TRUE(tile(page, mode)->chosen());
  }
}

TEST_F(AppearancePagesTest, AnAccentTapStoresItsIndexAndTheWallpaperRowOpensThePickerForAllChats) {
  AppState& s = signedIn();
  auto* page = place(new AppearancePage(s));
  ASSERT_EQ(page->accentCircles().size(), 8);
  EXPECT_TRUE(page->accentCircles()[0]->property("chosen").toBool());
  QTest::mouseClick(page->accentCircles()[3], Qt::LeftButton);
  // The stored accent is the circle's index, so reordering the circles would change the colour of
  // existing users.
  ASSERT_TRUE(waitUntil([&] { return s.pref<int>("accent", 0) == 3; }));
  settle();
  EXPECT_TRUE(page->accentCircles()[3]->property("chosen").toBool());
  EXPECT_FALSE(page->accentCircles()[0]->property("chosen").toBool());
  // Ties index 3 to its actual colour; the leading FF is the opaque alpha.
  EXPECT_EQ(theme::buildTheme(Brightness::light, s.pref<int>("accent", 0), 0).chat.accent.rgba(), 0xFFEC4899);

  tap(row(page, "chatWallpaper"));
  settle();
  // The cast gives null when another page is on top, so this also proves which page was opened.
  auto* picker = qobject_cast<WallpaperPicker*>(nav->top());
  ASSERT_TRUE(picker);
  // A picker without a chat id works on the wallpaper of all chats.
  EXPECT_FALSE(picker->chatId().has_value());
}

TEST_F(AppearancePagesTest, LanguageSearchFindsNativeAndEnglishNamesAndATapSwitches) {
  // Holds the translation tables for this test; it lives to the end of the body because languages
  // are loaded from it on each tap.
  QTemporaryDir root;
  QDir().mkpath(root.filePath("assets/i18n"));
  // Returns nothing, as ASSERT_TRUE requires of the function it stands in.
  auto write = [&](const char* name, const QByteArray& text) {
    QFile f(root.filePath(QString("assets/i18n/") + name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  };
  write("de.json", R"({"Search": "Suche", "Language": "Sprache"})");
  write("fr.json", "{\"Search\": ");  // a table that cannot be read
  // The root must be known before initLanguages looks for tables, and the page is built after that
  // so its list includes them.
  i18n::addAssetRoot(root.path());
  run(i18n::initLanguages());
  AppState& s = signedIn();
  auto* page = place(new LanguagePage(s));
  // French is listed although its table is broken: a table's content is not needed for the list,
  // and the failure shows when it is chosen.
  EXPECT_EQ(page->shownCodes(), (QStringList{"en", "ru", "fr", "de"}));
  // "deu" occurs in "Deutsch" but not in "German", so the match comes from the native name.
  QTest::keyClicks(page->searchField(), "deu");
  settle(1);
  EXPECT_EQ(page->shownCodes(), QStringList{"de"});
  Row2* de = row(page, "lang.de");
  ASSERT_TRUE(de);
  EXPECT_EQ(de->title(), "Deutsch");
  EXPECT_EQ(de->subtitle(), "German");
  page->searchField()->clear();
  // "GER" is found in the English name alone, and in capitals, so this covers the other name and
  // the case folding at once.
  QTest::keyClicks(page->searchField(), "GER");
  settle(1);
  EXPECT_EQ(page->shownCodes(), QStringList{"de"});

  tap(row(page, "lang.de"));
  ASSERT_TRUE(waitUntil([&] { return s.lang() == "de"; }));
  EXPECT_EQ(s.preferences().stored<QString>("ui.lang", {}), "de");
  settle();
  // The state, the stored preference and the loaded table are three things; this one says which
  // texts are in use.
  EXPECT_EQ(i18n::_lang(), "de");
  EXPECT_TRUE(row(page, "lang.de")->findChild<QWidget*>("checked"));
  // The placeholder comes from the table written above, so the page was redrawn with the new
  // language.
  EXPECT_EQ(page->searchField()->placeholderText(), "Suche");
  // The typed search outlives that redraw.
  EXPECT_EQ(page->searchText(), "GER");

  // The unreadable table: English for this run, the code still stored.
  page->searchField()->clear();
  // With the search empty the French row is back in the list; "GER" had hidden it.
  settle();
  tap(row(page, "lang.fr"));
  // Waits for the stored code, since the language in use falls back to English and would not show
  // the choice.
  ASSERT_TRUE(waitUntil([&] { return s.preferences().stored<QString>("ui.lang", {}) == "fr"; }));
  settle();
  EXPECT_EQ(i18n::_lang(), "en");
  // The tick follows the language in use, not the stored code, so it sits on English.
  EXPECT_TRUE(row(page, "lang.en")->findChild<QWidget*>("checked"));
  EXPECT_TRUE(row(page, "lang.fr")->findChild<QWidget*>("unchecked"));
}

TEST_F(AppearancePagesTest, TheServerPageShowsTheAnswerOnceAndFollowsTheLink) {
  AppState& s = signedIn();
  // One answer of the server and the three texts the page should make of it.
  struct Case {
    const char* name;
    std::optional<QJsonObject> answer;  // none: a 500
    QString registration, upload, serverName;
  };
  // Stands for a value that is not known: no usable answer, or a mode the page has no words for.
  const QString wait = QString::fromUtf8("…");
  // A missing field has a fallback, while a field of the wrong type spoils the whole answer: no
  // mode reads as closed registration and no limit as "0 MB", but a limit of "big" leaves all
  // three rows waiting.
  const QList<Case> cases = {
      {"invite", QJsonObject{{"name", "Home"}, {"registration_mode", "invite"}, {"max_upload_mb", 50}},
       "Registration needs an invite code", "50 MB", "Home"},
      {"open", QJsonObject{{"registration_mode", "open"}}, "Anyone can register on this server", "0 MB", ""},
      {"approval", QJsonObject{{"registration_mode", "approval"}},
       "New accounts are approved by the administrator", "0 MB", ""},
      {"no mode", QJsonObject{{"max_upload_mb", 8}}, "Registration is closed on this server", "8 MB", ""},
      {"unknown mode", QJsonObject{{"registration_mode", "lottery"}}, wait, "0 MB", ""},
      // An answer of the wrong shape is refused like a failure.
      {"wrong shapes",
       QJsonObject{{"registration_mode", 5}, {"max_upload_mb", "big"}, {"name", QJsonArray{}}}, wait, wait,
       wait},
      {"failure", std::nullopt, wait, wait, wait},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<QJsonObject> answer = c.answer;
    // Each case registers the same path again and relies on the newest route being the one that
    // answers. The answer is captured by value, because the route outlives this round of the loop.
    server.route("GET", "/api/v1/server", [answer](const Request&) {
      return answer ? Response::json(*answer) : Response::error(500, "down");
    });
    // Emptied so that the single request counted below belongs to this page.
    server.clearLog();
    auto* page = place(new ServerPage(s));
    ASSERT_TRUE(waitUntil([&] { return server.requests("GET", "/api/v1/server").size() == 1; }));
    settle();
    EXPECT_EQ(row(page, "registration")->subtitle(), c.registration);
    EXPECT_EQ(row(page, "maxUpload")->value(), c.upload);
    EXPECT_EQ(row(page, "serverName")->value(), c.serverName);
    // The address is that of the connection and needs no answer, so it is there in the failing
    // cases too.
    EXPECT_EQ(row(page, "serverAddress")->value(), server.url());
    // Gone before the next round, so a page of an earlier case can neither ask nor be found.
    delete page;
  }

  // The status follows the link at each rebuild, without asking again.
  server.route("GET", "/api/v1/server",
               [this](const Request&) { return Response::json(server.store().info.toJson()); });
  auto* page = place(new ServerPage(s));
  // The first request has to be over before the log is emptied, or it would be counted against the
  // link changes.
  ASSERT_TRUE(waitUntil([&] { return page->info().has_value(); }));
  server.clearLog();
  const QList<std::pair<Link, QString>> links = {{Link::offline, QString::fromUtf8("Waiting for network…")},
                                                 {Link::connecting, QString::fromUtf8("Connecting…")},
                                                 {Link::online, "Connected"}};
  for (const auto& [link, text] : links) {
    // The link is set by hand and announced with notify, so no real connection has to drop.
    s.link = link;
    s.notify(Change::Link);
    settle(1);
    EXPECT_EQ(row(page, "serverStatus")->value(), text);
  }
  // Three changes of the link redrew the status and caused no request.
  EXPECT_TRUE(server.requests("GET", "/api/v1/server").isEmpty());
  // The page is for reading: none of its rows may react to a tap.
  for (Row2* r : page->findChildren<Row2*>())
    EXPECT_FALSE(r->tappable()) << r->title().toStdString();
}

}  // namespace
}  // namespace lk::test
