// The radio page, offscreen against the real AppState and the test server:
// the error sentences, a search on the fake central (and on the system one
// without an adapter), choosing by address, a Meshtastic node over real TCP
// through its states, TALV pack states and the invitation, the beep switch,
// and pictures of each state in both themes.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>

#include <QBluetoothLocalDevice>

#include "base/crypto.h"
#include "base/prefs.h"
#include "kit/toggle.h"
#include "radio/beacons_page.h"
#include "radio/fake_ble.h"
#include "radio/mesh_link.h"
#include "radio/page_frame.h"
#include "radio/page_text.h"
#include "radio/radio.h"
#include "radio/radio_page.h"
#include "radio/radio_talv.h"
#include "radio/talv_invite.h"
#include "server/sim_meshtastic.h"
#include "settings/settings.h"
#include "shared/settings_rows.h"

using namespace lk;
using namespace lk::test;

namespace {

// Both the Watch and MeshCore-7 advertise this service in the search test, yet only MeshCore-7 is
// listed, so the service alone does not make a device a radio.
const QString kNordic = QStringLiteral("6e400001-b5a3-f393-e0a9-e50e24dcca9e");
const QString kTalvService = QStringLiteral("6e3a0001-e1a5-4f27-a9e6-3f7a2e640001");
const QString kMeshtastic = QStringLiteral("6ba1b218-15a8-461f-9fa8-5dcae273eafd");

// Builds an invitation from 32 fixed bytes followed by the pack name, in unpadded URL base64 after
// "talv:1:". With an empty name only the 32 bytes are encoded, which gives 43 characters and
// stands for a pack without a name.
QString invitation(const QByteArray& name) {
  return QStringLiteral("talv:1:") +
         QString::fromLatin1(crypto::toBase64(QByteArray(32, '\x11') + name, crypto::Base64Alphabet::Url,
                                              crypto::Base64Fill::Without));
}

// A driver that starts at once and counts what it sends.
class StubDriver : public RadioDriver {
 public:
  explicit StubDriver(QString name) : _name(std::move(name)) {}
  qint64 node() const override { return 7; }
  QString name() const override { return _name; }
  qint64 sent() const override { return _sent; }
  qint64 relayed() const override { return 0; }
  qint64 received() const override { return 0; }
  // The callbacks are dropped, so this driver never reports data, a loss or a change. A radio that
  // is up with it stays up until the test itself does something.
  void onData(DataFn) override {}
  void onLost(Fn) override {}
  void onChanged(Fn) override {}
  void onRelayed(Fn) override {}
  // Finishes without waiting on the clock or on input, so the radio comes up without the test
  // having to advance time.
  QCoro::Task<> start(QString, QByteArray) override { co_return; }
  QCoro::Task<bool> send(QByteArray) override {
    ++_sent;
    co_return true;
  }
  QCoro::Task<bool> ring(qint64) override { co_return false; }
  QCoro::Task<> close() override { co_return; }

 private:
  QString _name;
  qint64 _sent = 0;
};

// The helpers below look only at widgets the page currently shows. An element that exists but is
// hidden counts as absent, which lets the tests check each state by what the user could see.
class RadioPageTest : public PageFrame {
 protected:
  // The clipboard belongs to the whole process, not to one test, so it is emptied here to keep its
  // text from reaching the next test.
  void TearDown() override {
    QGuiApplication::clipboard()->clear();
    PageFrame::TearDown();
  }

  // A failed push is only recorded and null is returned, because the ASSERT macros cannot be used
  // in a function that returns a value.
  RadioPage* open(AppState& s) {
    RadioPage* page = push<RadioPage>([&s] { return new RadioPage(s); });
    EXPECT_TRUE(page);
    return page;
  }
  // Every attempt fails with the code, or with none makes a stub driver of that name.
  void factory(AppState& s, const QString& key, std::optional<QString> code, QString name = "Stub radio") {
    // Inserting under a key that is already there replaces the factory, so a test can turn a
    // failing radio into a working one halfway through. The lambda keeps a pointer to the fixture
    // for the counter. Its body never suspends, so it reads its captures only during the call.
    s.radio().factories.insert(key,
                               [this, code, name](RadioTarget) -> QCoro::Task<std::unique_ptr<RadioDriver>> {
                                 // Counted before the outcome is decided, so failed attempts are
                                 // included.
                                 ++attempts;
                                 if (code) throw RadioError(*code);
                                 co_return std::make_unique<StubDriver>(name);
                               });
  }
  template <typename T = QWidget>
  T* shown(RadioPage* page, const char* name) const {
    // findChildren also returns hidden widgets, and several may share one object name; the first
    // visible one wins. isVisibleTo(page) asks about visibility relative to the page, so it does
    // not depend on the page itself being on screen.
    for (T* w : page->findChildren<T*>(QString::fromLatin1(name)))
      if (w->isVisibleTo(page)) return w;
    return nullptr;
  }
  // Gives an empty string when no status line is visible, so comparing with a sentence fails
  // cleanly instead of dereferencing null.
  QString status(RadioPage* page) const {
    auto* l = shown<QLabel>(page, "radioStatus");
    return l ? l->text() : QString();
  }
  QString title(RadioPage* page) const {
    auto* l = shown<QLabel>(page, "radioTitle");
    return l ? l->text() : QString();
  }
  // Each visible row becomes one string such as "Base camp | Meshtastic · -60 dBm", so one list
  // comparison checks the titles, the details, the order and the absence of duplicates.
  QStringList foundRows(RadioPage* page) const {
    QStringList out;
    for (Row2* r : page->findChildren<Row2*>("foundRadio"))
      if (r->isVisibleTo(page)) out << r->title() + " | " + r->subtitle().value_or(QString());
    return out;
  }
  QStringList counts(RadioPage* page) const {
    QStringList out;
    for (QLabel* l : page->findChildren<QLabel*>("countValue"))
      if (l->isVisibleTo(page)) out << l->text();
    return out;
  }
  // Parses the stored choice. With nothing stored the empty text is not valid JSON and the result
  // is an empty object.
  QJsonObject chosenStored() const {
    return QJsonDocument::fromJson(state->preferences().stored<QString>("radio.chosen", QString()).toUtf8())
        .object();
  }
  // Waits on two kinds of time at once: each round gives real events such as socket traffic up to
  // 20 ms, then moves the test clock by stepMs. The defaults cover 300 × 100 ms = 30 s of clock
  // time. The condition is tested before the first step, so the clock stays put if it already
  // holds. The last wait lets the effects of the final step arrive.
  bool drive(const std::function<bool()>& pred, qint64 stepMs = 100, int rounds = 300) {
    for (int i = 0; i < rounds; ++i) {
      if (waitUntil(pred, 20ms)) return true;
      clock.advance(stepMs);
    }
    return waitUntil(pred);
  }
  // Goes through real key events and submits with Return. The field is cleared first because typed
  // keys would otherwise be added to what is already there.
  void enterAddress(RadioPage* page, const QString& text) {
    QLineEdit* field = page->addressField();
    field->setFocus();
    field->clear();
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
    settle();
  }

  // Shared by the factories made with factory(). Each test gets a new fixture, so it starts at
  // zero.
  int attempts = 0;
};

TEST_F(RadioPageTest, EachErrorCodeReadsAsItsSentence) {
  // The codes are written out as text, so rewording one in the radio code means changing this
  // table too. The last two rows hold the fallback: an empty code and an unknown one both read as
  // a radio that does not answer.
  const std::pair<QString, QString> table[] = {
      {"connect to the server once first",
       "Open Larkspur with the internet on once: the radio takes its channel from your server."},
      {"the radio has no free channel",
       "All eight channels of this radio are taken. Free one in its own app."},
      {"update the MeshCore firmware", "This radio has an older MeshCore. Update it to 1.12 or newer."},
      {"this MeshCore radio has one channel only",
       "This MeshCore radio has only the public channel. Larkspur needs a radio with room for a channel of "
       "its "
       "own."},
      {"the radio did not take the channel", "The radio did not take the channel. Try again."},
      {"hold the button of the radio",
       "Hold the button of the radio for three seconds, until it shows that it is waiting for a phone, then "
       "tap "
       "\"Try again\"."},
      {"this radio has no room for another phone",
       "This radio is paired with four phones already. Remove one in the TALV app."},
      {"enter the invitation of the TALV pack",
       "The radio is paired. One step is left: connect its TALV pack."},
      {"the invitation is of another TALV pack",
       "This invitation is of another pack than the one the radio is in. In the TALV app choose the pack the "
       "radio is in and show its invitation."},
      {"the radio is in no TALV pack", "This radio is in no pack yet. Set it up in the TALV app first."},
      {"", "The radio does not answer. Is it on and close by?"},
      {"xyz", "The radio does not answer. Is it on and close by?"},
  };
  for (const auto& [code, sentence] : table)
    EXPECT_EQ(RadioPage::_errorText(code), sentence) << code.toStdString();
}

TEST_F(RadioPageTest, ASearchListsEachRadioOnceAndEndsAfter25Seconds) {
  AppState& s = signedIn();
  // Nothing hands this object to the page; that it exists is enough for the search to use it, so
  // it has to be made before the search button is clicked.
  FakeBle ble;
  RadioPage* page = open(s);
  shoot("radio-none");
  // Taken before the click, so the 25 seconds below are measured from no later than the start of
  // the search.
  const qint64 started = clock.now();
  click(shown(page, "search"));
  settle();
  EXPECT_TRUE(page->scanning());
  // The list comparison also fixes the order of the services.
  EXPECT_EQ(ble.scanFilter, (QStringList{kMeshtastic, kTalvService, kNordic}));
  // An assertion rather than an expectation, because the next line dereferences the label.
  ASSERT_TRUE(shown(page, "searching")) << "nothing found yet";
  EXPECT_EQ(shown<QLabel>(page, "searching")->text(), "Searching…");
  EXPECT_TRUE(shown(page, "stopSearch"));
  shoot("radio-searching");

  // add() only describes a device; it reaches the page when advertise() is called for it below.
  ble.add({.id = "AA:01", .name = "Base camp", .services = {kMeshtastic}});
  ble.add({.id = "BB:02", .name = "Watch", .services = {kNordic}});
  ble.add({.id = "CC:03", .name = "", .services = {kTalvService}});
  ble.add({.id = "DD:04", .name = "MeshCore-7", .services = {kNordic}, .rssi = -71});
  // The second advertisement of AA:01 is stronger, but the row keeps the first reading, -60 dBm,
  // and no second row appears.
  ble.advertise("AA:01", -60);
  ble.advertise("AA:01", -40);
  ble.advertise("BB:02", -50);
  ble.advertise("CC:03");
  ble.advertise("DD:04");
  settle();
  // The nameless radio is titled by its id and, having no signal strength, shows only its kind.
  // MeshCore-7 is advertised without a strength and shows the -71 from its description. The Watch
  // is left out.
  EXPECT_EQ(foundRows(page), (QStringList{"Base camp | Meshtastic · -60 dBm", "CC:03 | TALV",
                                          "MeshCore-7 | MeshCore · -71 dBm"}));
  EXPECT_FALSE(shown(page, "searching"));
  shoot("radio-found");

  // The steps above may have moved the clock. This makes sure that the advance below is a positive
  // amount: after 300 ms, for example, it would be 24,600.
  ASSERT_LT(clock.now() - started, 24'900);
  clock.advance(started + 24'900 - clock.now());
  // Lets a timer that has come due run; without it the next check could pass merely because the
  // end of the search had not been handled yet.
  processEvents(20ms);
  EXPECT_TRUE(page->scanning()) << "still searching just before 25 s";
  // This brings the clock to 25.1 s after the start, just past the limit.
  clock.advance(200);
  ASSERT_TRUE(waitUntil([&] { return !page->scanning() && shown(page, "search") != nullptr; }));
  EXPECT_FALSE(page->scanning());
  EXPECT_FALSE(ble.scanning());
  EXPECT_TRUE(shown(page, "search"));
  EXPECT_EQ(foundRows(page).size(), 3) << "the found radios stay listed";

  // Choosing the nameless radio stores it as "Radio" and ends a search first.
  factory(s, "talv", TalvRadio::kNoInvite);
  click(shown(page, "search"));
  settle();
  // The second search needs its own advertisement before the row is looked up and clicked.
  ble.advertise("CC:03");
  settle();
  Row2* nameless = nullptr;
  for (Row2* r : page->findChildren<Row2*>("foundRadio"))
    if (r->isVisibleTo(page) && r->title() == "CC:03") nameless = r;
  ASSERT_TRUE(nameless);
  click(nameless);
  ASSERT_TRUE(drive([&] { return s.radio().state() == RadioState::failed; }));
  EXPECT_FALSE(ble.scanning());
  // The attempt has failed, but the choice is stored all the same, so it can be tried again. The
  // name is "Radio" although the row was titled CC:03.
  EXPECT_EQ(chosenStored(),
            (QJsonObject{{"kind", "ble"}, {"id", "CC:03"}, {"name", "Radio"}, {"fw", "talv"}}));
}

TEST_F(RadioPageTest, LeavingThePageEndsTheSearch) {
  AppState& s = signedIn();
  FakeBle ble;
  RadioPage* page = open(s);
  click(shown(page, "search"));
  settle();
  // Without this the last check would also pass for a search that never began. After the pop only
  // the fake central is asked, not the page.
  ASSERT_TRUE(ble.scanning());
  nav->pop();
  settle();
  EXPECT_FALSE(ble.scanning());
}

TEST_F(RadioPageTest, ASearchThatCannotStartSaysBluetoothIsOff) {
  AppState& s = signedIn();
  struct Case {
    const char* name;
    bool permission;
    bool refuse;
  };
  // The two cases fail at different points: the first is refused permission, the second has
  // permission but the scan itself is refused. Both must end in the same notice. Each pass makes
  // its own central and page and pops the page again.
  for (const Case c : {Case{"not allowed", false, false}, Case{"off", true, true}}) {
    SCOPED_TRACE(c.name);
    FakeBle ble;
    ble.permission = c.permission;
    ble.refuseScan = c.refuse;
    RadioPage* page = open(s);
    click(shown(page, "search"));
    settle();
    EXPECT_FALSE(page->scanning());
    EXPECT_EQ(notice(), "Bluetooth is off or not allowed for Larkspur");
    EXPECT_TRUE(shown(page, "search"));
    nav->pop();
    settle();
  }
}

TEST_F(RadioPageTest, TheSystemCentralWithoutAnAdapterSaysBluetoothIsOff) {
  // With an adapter present the search might really start, and the result would depend on the
  // machine.
  if (!QBluetoothLocalDevice::allDevices().isEmpty()) GTEST_SKIP() << "this machine has a Bluetooth adapter";
  AppState& s = signedIn();
  RadioPage* page = open(s);
  click(shown(page, "search"));
  // No fake central exists here, so the refusal comes from the system in its own time and has to
  // be waited for.
  ASSERT_TRUE(waitUntil([&] { return notice() == "Bluetooth is off or not allowed for Larkspur"; }));
  EXPECT_FALSE(page->scanning());
}

TEST_F(RadioPageTest, AnAddressIsStoredTrimmedAndBlanksDoNothing) {
  AppState& s = signedIn();
  factory(s, "tcp", RadioError::kUnreachable);
  RadioPage* page = open(s);
  enterAddress(page, "   ");
  EXPECT_FALSE(s.radio().chosen());
  // Blanks must not only stay unstored, they must not cause a connection attempt either.
  EXPECT_EQ(attempts, 0);

  enterAddress(page, "  10.0.0.5:4404 ");
  ASSERT_TRUE(drive([&] { return s.radio().state() == RadioState::failed; }));
  // The trimmed address serves as both id and name. This comparison ignores the order of the keys;
  // the next one does not.
  EXPECT_EQ(chosenStored(),
            (QJsonObject{
                {"kind", "tcp"}, {"id", "10.0.0.5:4404"}, {"name", "10.0.0.5:4404"}, {"fw", "meshtastic"}}));
  // Pins the exact stored text: compact, with "kind" first. QJsonObject would write its keys
  // sorted, starting with "fw", so producing this text through it would change the format.
  EXPECT_EQ(state->preferences().stored<QString>("radio.chosen", QString()),
            R"({"kind":"tcp","id":"10.0.0.5:4404","name":"10.0.0.5:4404","fw":"meshtastic"})");
  // The choice lives under the plain key in the preferences of the state, neither under a "p."
  // prefix nor in s.prefs().
  EXPECT_FALSE(state->preferences().contains("p.radio.chosen"));
  EXPECT_FALSE(s.prefs().contains("radio.chosen"));
  settle();
  EXPECT_FALSE(shown(page, "networkCard"));
  EXPECT_TRUE(shown(page, "tryAgain"));
  EXPECT_TRUE(shown(page, "ringSwitch")) << "a Meshtastic radio by address beeps";
}

TEST_F(RadioPageTest, AnAddressOfControlCharactersFailsPlainly) {
  AppState& s = signedIn();
  RadioPage* page = open(s);
  // Trimming removes only whitespace, so these characters survive and the address is not treated
  // as blank. They are set directly and submitted with the button, where the other tests type and
  // press Return. No factory is replaced, so the normal TCP path has to cope with them.
  page->addressField()->setText(QStringLiteral("\x01\x02:\x7f\x1b"));
  click(page->connectButton());
  ASSERT_TRUE(drive([&] { return s.radio().state() == RadioState::failed; }));
  settle();
  EXPECT_EQ(status(page), "The radio does not answer. Is it on and close by?");
  EXPECT_TRUE(shown(page, "tryAgain"));
}

TEST_F(RadioPageTest, AMeshtasticNodeOverTcpFromConnectingToGoneAndForgotten) {
  AppState& s = signedIn();
  // Declared before the node, which refers to it, so that it is destroyed after the node.
  SimMeshAir air;
  SimMeshNode node(air, 0xA11CE, QStringLiteral("Ridge node"));
  // The node has to be listening before its address is typed into the page.
  ASSERT_NE(node.listen(), 0);
  RadioPage* page = open(s);
  enterAddress(page, node.address());
  // Waits without moving the clock, so that the connecting state can be seen before any timed step
  // goes on.
  ASSERT_TRUE(waitUntil([&] { return status(page) == "Connecting…"; }));
  EXPECT_TRUE(shown(page, "radioProgress")) << "a ring while connecting";
  // The name of the node is not known yet, so the typed address stands in; once connected the
  // title becomes "Ridge node".
  EXPECT_EQ(title(page), node.address());

  ASSERT_TRUE(drive([&] { return s.radio().up(); })) << s.radio().error().toStdString();
  settle();
  EXPECT_EQ(status(page), "Connected");
  EXPECT_EQ(title(page), "Ridge node");
  EXPECT_FALSE(shown(page, "radioProgress"));
  EXPECT_FALSE(shown(page, "tryAgain"));
  EXPECT_EQ(counts(page), (QStringList{"0", "0", "0"}));
  EXPECT_TRUE(shown(page, "ringSwitch"));

  for (int i = 1; i <= 2; ++i) {
    // The flag is shared with the coroutine, so it still exists if a failed assertion leaves the
    // loop before the send has finished.
    auto sent = std::make_shared<bool>(false);
    // The pointers are passed as arguments because a coroutine copies its parameters into its
    // frame, while captures would vanish with this temporary lambda at the first suspension.
    detached([](AppState* app, std::shared_ptr<bool> done) -> QCoro::Task<> {
      co_await app->radio().send(QByteArray(40, 'x'));
      *done = true;
    }(&s, sent));
    ASSERT_TRUE(drive([&] { return *sent; }));
    settle();
    // Compared with the count of the driver rather than with i, so the test does not assume how
    // many packets one send makes.
    EXPECT_EQ(counts(page).value(0), QString::number(s.radio().driver()->sent()));
  }
  EXPECT_GE(s.radio().driver()->sent(), 1);
  shoot("radio-connected");

  node.drop();
  // The loss has to show within 100 steps of 20 ms, that is 2 s of clock time.
  ASSERT_TRUE(drive([&] { return s.radio().state() == RadioState::failed; }, 20, 100));
  settle();
  // Fetched as PageText rather than through status(), because the tone is checked too, along with
  // the colour it leads to.
  auto* line = shown<PageText>(page, "radioStatus");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text(), "The radio does not answer. Is it on and close by?");
  EXPECT_EQ(line->tone(), PageText::Tone::danger);
  EXPECT_EQ(line->color(), widgets::dangerColor(page));
  EXPECT_TRUE(shown(page, "tryAgain"));
  shoot("radio-failed");

  click(shown(page, "forgetRadio"));
  ASSERT_TRUE(drive([&] { return !s.radio().chosen(); }));
  settle();
  EXPECT_TRUE(shown(page, "bluetoothCard"));
  EXPECT_TRUE(shown(page, "networkCard"));
  EXPECT_FALSE(shown(page, "chosenCard"));
  // Forgetting leaves an empty string or no entry; both read as no choice.
  EXPECT_TRUE(state->preferences().stored<QString>("radio.chosen", QString()).isEmpty());
  // The field starts empty again: what is typed now is the whole address.
  QLineEdit* field = page->addressField();
  EXPECT_TRUE(field->text().isEmpty());
  field->setFocus();
  QTest::keyClicks(field, QStringLiteral("radio.lan"));
  EXPECT_EQ(field->text(), "radio.lan");
}

TEST_F(RadioPageTest, TalvPackStatesOfferTheWayOut) {
  AppState& s = signedIn();
  RadioPage* page = open(s);
  struct Case {
    const char* name;
    std::optional<QString> code;
    bool packButton;
    bool tryAgain;
    bool change;
  };
  // A new invitation can help only in the first two cases, so only they offer the pack button. The
  // next two have to be solved at the radio or in the TALV app, after which trying again is
  // enough. A working radio offers a change of pack instead.
  const Case cases[] = {
      {"no invitation", TalvRadio::kNoInvite, true, true, false},
      {"another pack", TalvRadio::kOtherPack, true, true, false},
      {"in no pack", TalvRadio::kNoPack, false, true, false},
      {"hold the button", TalvRadio::kHoldButton, false, true, false},
      {"ready", std::nullopt, false, false, true},
  };
  // The same page stays open for all cases, so this also checks that the elements of the previous
  // state disappear when the next one arrives.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name matters only in the last case; with a code the factory throws before it makes a
    // driver.
    factory(s, "talv", c.code, "TALV-000A11CE");
    run(s.radio().choose("ble", "TA:LV", "Radio", "talv"));
    settle();
    EXPECT_EQ(shown(page, "talvPackButton") != nullptr, c.packButton);
    EXPECT_EQ(shown(page, "tryAgain") != nullptr, c.tryAgain);
    EXPECT_EQ(shown(page, "changePack") != nullptr, c.change);
    if (auto* b = shown<QPushButton>(page, "talvPackButton")) {
      EXPECT_EQ(b->text(), "Connect the TALV pack");
    }
    if (auto* r = shown<Row2>(page, "tryAgain")) {
      EXPECT_EQ(r->title(), "Try again");
    }
    if (auto* r = shown<Row2>(page, "changePack")) {
      EXPECT_EQ(r->title(), "Change the TALV pack");
    }
    EXPECT_EQ(shown<Row2>(page, "forgetRadio")->title(), "Stop using this radio");
    EXPECT_FALSE(shown(page, "ringSwitch")) << "TALV radios never beep";
    // The counters belong to a connected radio, so they appear only in the case without a code.
    EXPECT_EQ(shown(page, "radioCounters") != nullptr, !c.code);
    if (c.code == TalvRadio::kNoInvite) shoot("radio-talv-pack");
    if (!c.code) {
      EXPECT_EQ(title(page), "TALV-000A11CE");
      shoot("radio-talv-ready");
    }
  }
}

TEST_F(RadioPageTest, TheBeepSwitchOnlyForMeshtasticOrNoFirmware) {
  AppState& s = signedIn();
  RadioPage* page = open(s);
  // The factory is looked up by firmware for TALV and MeshCore and by "ble" for Meshtastic over
  // Bluetooth. MeshCore gets an error of its own below, so its sentence also shows that its own
  // factory was used.
  for (const char* key : {"ble", "talv"})
    factory(s, key, RadioError::kUnreachable);
  factory(s, "meshcore", RadioError::kOldMeshCore);
  struct Case {
    QString fw;
    bool ring;
  };
  for (const Case& c : {Case{"meshtastic", true}, Case{"meshcore", false}, Case{"talv", false}}) {
    SCOPED_TRACE(c.fw.toStdString());
    run(s.radio().choose("ble", "AA:BB", "Radio", c.fw));
    settle();
    EXPECT_EQ(shown(page, "ringSwitch") != nullptr, c.ring);
    if (c.fw == "meshcore") {
      EXPECT_EQ(status(page), "This radio has an older MeshCore. Update it to 1.12 or newer.");
      shoot("radio-meshcore-failed");
    }
  }
  // A choice stored without "fw" (an older one) beeps too; the switch stores "radio.ring", on by default.
  run(s.radio().forget());
  // Written straight into the preferences, past choose(), since the point is an entry without
  // "fw". restore() then reads it as the radio's choice.
  run(state->preferences().store("radio.chosen", R"({"kind":"ble","id":"AA:BB","name":"Old"})"));
  run(s.radio().restore());
  settle();
  auto* ring = shown<PrefSwitch>(page, "ringSwitch");
  ASSERT_TRUE(ring);
  EXPECT_TRUE(ring->value());
  click(ring->toggle());
  // Storing takes a moment. The fallback is true, so only a value really stored as false ends the
  // wait.
  ASSERT_TRUE(waitUntil([&] { return s.pref<bool>("radio.ring", true) == false; }));
}

TEST_F(RadioPageTest, AnInvitationIsStoredAnnouncedAndConnects) {
  AppState& s = signedIn();
  RadioPage* page = open(s);
  struct Case {
    QString invite;
    QString notice;
  };
  // The two notices differ, so the one left from the first pass cannot satisfy the second.
  const Case cases[] = {{invitation("Wolves"), "Pack connected: Wolves"},
                        {invitation(""), "The pack is connected."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice.toStdString());
    factory(s, "talv", TalvRadio::kNoInvite);
    run(s.radio().choose("ble", "TA:LV", "Radio", "talv"));
    settle();
    // Read after the first, failing attempt, so that only the attempt caused by the invitation is
    // counted below.
    const int before = attempts;
    click(shown(page, "talvPackButton"));
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<TalvInvitePage*>(nav->top()); }));
    settle();
    // The factory has to be replaced before the invitation is handed over, because taking it
    // starts the new attempt.
    factory(s, "talv", std::nullopt, "TALV-000A11CE");
    // Hands the text directly to the page, without going through its camera or text input.
    qobject_cast<TalvInvitePage*>(nav->top())->_take(c.invite, QString());
    ASSERT_TRUE(drive([&] { return s.radio().up(); }));
    EXPECT_EQ(run(s.radioSecret("talv.pack")), c.invite);
    EXPECT_TRUE(drive([&] { return notice() == c.notice; })) << notice().toStdString();
    EXPECT_EQ(attempts, before + 1) << "connected once with the new pack";
    settle();
    // The invitation page has closed by itself and the radio page is on top again.
    EXPECT_EQ(nav->top(), page);
    EXPECT_TRUE(shown(page, "changePack"));
  }
  // Leaving the invitation page without one changes nothing.
  click(shown(page, "changePack"));
  ASSERT_TRUE(waitUntil([&] { return qobject_cast<TalvInvitePage*>(nav->top()); }));
  const int before = attempts;
  nav->pop();
  settle();
  EXPECT_EQ(attempts, before);
  // The pack is still the one from the second pass, the invitation without a name.
  EXPECT_EQ(run(s.radioSecret("talv.pack")), invitation(""));
}

TEST_F(RadioPageTest, AChosenRadioLeftOffStillOffersTryAgain) {
  AppState& s = signedIn();
  // The first attempt hangs on the clock, so a new choice made meanwhile leaves the manager off.
  s.radio().factories.insert("tcp", [](RadioTarget) -> QCoro::Task<std::unique_ptr<RadioDriver>> {
    // Sleeps on the test clock, so the attempt stays open for as long as the test does not advance
    // it. Both addresses use this factory, so the second attempt takes 60 s as well.
    co_await clock::sleep(std::chrono::milliseconds(60'000));
    throw RadioError(RadioError::kUnreachable);
  });
  RadioPage* page = open(s);
  enterAddress(page, "10.0.0.5:4404");
  ASSERT_TRUE(waitUntil([&] { return s.radio().state() == RadioState::connecting && s.radio().busy(); }));
  EXPECT_EQ(status(page), "Connecting…");
  shoot("radio-connecting");
  // Forgetting clears the choice but does not end the attempt in progress, which is what keeps the
  // next choice waiting.
  click(shown(page, "forgetRadio"));
  ASSERT_TRUE(waitUntil([&] { return !s.radio().chosen(); }));
  settle();
  enterAddress(page, "10.0.0.6");
  // A radio is chosen while the manager is off: this is the state the test is about.
  ASSERT_EQ(s.radio().state(), RadioState::off);
  ASSERT_TRUE(s.radio().chosen());
  EXPECT_TRUE(shown(page, "tryAgain"));
  // Not tried yet: it waits for the earlier attempt, so it cannot have failed to answer.
  EXPECT_EQ(status(page), "Connecting…");
  EXPECT_TRUE(shown(page, "radioProgress"));
  shoot("radio-off");

  // The earlier attempt ends and the chosen radio is tried; only its own failure reads as one.
  clock.advance(60'000);
  // Waits without advancing further, so the second attempt is seen connecting before its own 60 s
  // have run.
  ASSERT_TRUE(waitUntil([&] { return s.radio().state() == RadioState::connecting; }));
  settle();
  EXPECT_EQ(status(page), "Connecting…");
  // Steps of 1000 ms over 200 rounds allow 200 s. The defaults would stop at 30 s, before the
  // second attempt fails.
  ASSERT_TRUE(drive([&] { return s.radio().state() == RadioState::failed; }, 1000, 200));
  settle();
  EXPECT_EQ(status(page), "The radio does not answer. Is it on and close by?");
  EXPECT_FALSE(shown(page, "radioProgress"));
}

TEST_F(RadioPageTest, TheSettingsListOpensBothPages) {
  AppState& s = signedIn();
  // The list stays beneath the pages it opens, so the same pointer is used again after the pop for
  // the second link.
  auto* list = push<SettingsList>([&s] { return new SettingsList(s, SettingsPage::profile, {}, {}); });
  ASSERT_TRUE(list);
  click(list->body()->findChild<LinkRow*>("radioLink"));
  settle();
  EXPECT_TRUE(qobject_cast<RadioPage*>(nav->top()));
  nav->pop();
  settle();
  click(list->body()->findChild<LinkRow*>("beaconsLink"));
  settle();
  EXPECT_TRUE(qobject_cast<BeaconsPage*>(nav->top()));
}

}  // namespace
