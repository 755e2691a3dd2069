// The TALV pack invitation page, offscreen against the real AppState: paste,
// typing and saving, screenshots with QR codes, going back, haptics, and
// pictures of both themes.

#include <gtest/gtest.h>
#include "common/shots.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <qrencode.h>
#include <zlib.h>

#include "base/crypto.h"
#include "base/haptics.h"
#include "base/platform.h"
#include "base/prefs.h"
#include "base/secrets.h"
#include "common/scoped_clock.h"
#include "common/test_support.h"
#include "core/state.h"
#include "kit/motion.h"
#include "kit/navigator.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "radio/page_frame.h"
#include "radio/talv_invite.h"

using namespace lk;
using namespace lk::test;
using namespace std::chrono_literals;

namespace {

// 43 characters of unfilled Base64 carry 32 bytes.
const QString kZero = QStringLiteral("talv:1:") + QString(43, u'A');

// The same form with six bytes after the first 32, for a longer invitation that cannot be mistaken
// for kZero.
QString wolves() {
  return QStringLiteral("talv:1:") +
         QString::fromLatin1(crypto::toBase64(QByteArray(32, '\x11') + "Wolves", crypto::Base64Alphabet::Url,
                                              crypto::Base64Fill::Without));
}

// A QR code of the text, 6 pixels a module, with a quiet zone, drawn at x in a picture.
void drawCode(QImage& image, const QString& text, int x, int y) {
  // Version 0 lets the library pick the size, and the last argument keeps upper and lower case
  // apart, which Base64 needs.
  QRcode* code = QRcode_encodeString(text.toUtf8().constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  // Leaves only this function; the caller would go on and save a picture without the code, with
  // the failure already recorded.
  ASSERT_NE(code, nullptr);
  QPainter p(&image);
  const int scale = 6;
  // The lowest bit of a module says whether it is black. The shift by 4 modules leaves 24 white
  // pixels to the left and above.
  for (int row = 0; row < code->width; ++row)
    for (int col = 0; col < code->width; ++col)
      if (code->data[row * code->width + col] & 1)
        p.fillRect(x + (col + 4) * scale, y + (row + 4) * scale, scale, scale, Qt::black);
  QRcode_free(code);
}

// A PNG whose header claims a picture of width × height and holds no pixels.
QByteArray pngHeaderOnly(quint32 width, quint32 height) {
  // The chunk type is part of the buffer because the PNG checksum covers type and data but not the
  // length. The length written below, 0x0D, is 13: two sizes of 4 bytes and 5 bytes of format.
  QByteArray ihdr("IHDR");
  for (quint32 v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8)
      ihdr.append(char((v >> shift) & 0xFF));
  ihdr.append(QByteArray("\x08\x06\x00\x00\x00", 5));
  // The checksum is correct so that a reader gets as far as the claimed size and does not turn the
  // file down for a damaged header.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(ihdr.constData()), uInt(ihdr.size()));
  QByteArray out("\x89PNG\r\n\x1A\n", 8);
  out.append(QByteArray("\x00\x00\x00\x0D", 4));
  out.append(ihdr);
  for (int shift = 24; shift >= 0; shift -= 8)
    out.append(char((crc >> shift) & 0xFF));
  return out;
}

class TalvInviteTest : public testing::Test {
 protected:
  void SetUp() override {
    app = std::make_unique<AppState>(std::make_unique<SecretStore>(nullptr, dir.path()),
                                     std::make_unique<Prefs>(dir.filePath("prefs.json")));
    themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    themes.setMode(ThemeMode::dark);
    window.resize(520, 860);
    themes.attach(&window);
    clock.advance(200);
    motion::setAnimationsEnabled(&window, false);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    nav = new Navigator(&window);
    layout->addWidget(nav);
    home = new QWidget;
    nav->setRoot(home);
    window.show();
    // The recorder is not made by the fixture, so calls from setting up or from earlier tests
    // would otherwise be taken for this test's.
    haptics()->clear();
  }
  void TearDown() override { QGuiApplication::clipboard()->clear(); }

  // Gives null if another kind of haptics is installed. The tests use the result unchecked, so the
  // test program has to install the recorder first.
  static RecordingHaptics* haptics() { return dynamic_cast<RecordingHaptics*>(&Haptics::generic()); }
  // Builds the expected call from the app's own tables, so the tests fix which feel is played and
  // not its beats.
  static GenericHaptics::Call callOf(Feel feel) { return Haptics::genericFor(feel, Haptics::beats(feel)); }

  // Opens the page through askTalvInvite.
  TalvInvitePage* open() {
    result.reset();
    finished = false;
    // A page a test leaves open may answer after the test: it then reaches no fixture.
    detached([](TalvInviteTest* t, std::weak_ptr<bool> alive, QWidget* from) -> QCoro::Task<> {
      // What the coroutine needs comes in as parameters, which live in its frame. Captures would
      // live in the temporary lambda, which is gone before the page answers.
      std::optional<QString> answer = co_await askTalvInvite(from);
      if (alive.expired()) co_return;
      t->result = std::move(answer);
      t->finished = true;
    }(this, fixtureAlive, home));
    // The page may be pushed on a later turn of the event loop. If it never comes, page is null,
    // which is why tests assert the result of open().
    EXPECT_TRUE(waitUntil([&] { return qobject_cast<TalvInvitePage*>(nav->top()); }));
    page = qobject_cast<TalvInvitePage*>(nav->top());
    return page;
  }

  // A row must be visible to be clicked, as it must for a user. A failed assertion here returns to
  // the test, which then runs into its own wait.
  void clickRow(const char* name) {
    auto* row = page->findChild<QWidget*>(QString::fromLatin1(name));
    ASSERT_TRUE(row && row->isVisible()) << name;
    QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
  }

  // A picture file of the given codes side by side.
  QString pictureOf(const QStringList& codes) {
    // The codes start at x 10 and 450, so there is room for two, each at most 440 pixels or 73
    // modules wide with its quiet zones. An empty list gives a plain white picture.
    QImage image(900, 520, QImage::Format_RGB32);
    image.fill(Qt::white);
    int x = 10;
    for (const QString& code : codes) {
      drawCode(image, code, x, 40);
      x += 440;
    }
    // Numbered, because one test makes several pictures before it uses the first.
    const QString path = dir.filePath(QStringLiteral("shot%1.png").arg(++pictures));
    EXPECT_TRUE(image.save(path));
    return path;
  }

  // Takes the place of the file dialog and answers at once. An empty path stands for a dialog
  // closed without a choice.
  void pickWith(const QString& path) {
    page->setPictureDialog([path](QWidget*) -> QCoro::Task<QString> { co_return path; });
  }

  QString shotsDir() const {
    const QString d = QCoreApplication::applicationDirPath() + QStringLiteral("/../talv_shots");
    QDir().mkpath(d);
    return d;
  }

  QTemporaryDir dir;
  ScopedClock clock;
  std::unique_ptr<AppState> app;
  ThemeController themes;
  QWidget window;
  Navigator* nav = nullptr;
  QWidget* home = nullptr;
  TalvInvitePage* page = nullptr;
  std::optional<QString> result;
  // Kept apart from result, since going back also answers, with an empty result: only this tells
  // that from no answer yet.
  bool finished = false;
  // Declared after window and so destroyed before it: a page that answers while the window takes
  // it down already finds the pointer expired.
  std::shared_ptr<bool> fixtureAlive = std::make_shared<bool>(true);
  int pictures = 0;
};

}  // namespace

TEST_F(TalvInviteTest, AValidPasteWithBlanksIsReturnedTrimmed) {
  ASSERT_TRUE(open());
  QGuiApplication::clipboard()->setText(QStringLiteral("  \n") + kZero + QStringLiteral(" \r\n"));
  clickRow("paste");
  ASSERT_TRUE(waitUntil([&] { return finished; }));
  EXPECT_EQ(result, kZero);
  ASSERT_TRUE(waitUntil([&] { return !haptics()->calls().isEmpty(); }));
  EXPECT_EQ(haptics()->calls().last(), callOf(Feel::success));
  // Only the root is left, so the page has closed itself.
  EXPECT_EQ(nav->depth(), 1);
}

TEST_F(TalvInviteTest, APasteWithoutAnInvitationShowsTheFieldThenSavingChecks) {
  ASSERT_TRUE(open());
  QGuiApplication::clipboard()->setText(QStringLiteral("abc"));
  QLineEdit* field = page->field();
  EXPECT_FALSE(field->isVisible());
  clickRow("paste");
  EXPECT_TRUE(page->fieldShown());
  EXPECT_TRUE(field->isVisible());
  EXPECT_TRUE(field->text().isEmpty());  // the clipboard is not copied in
  // Opening the field is no failure: no error and no haptics until something is saved.
  EXPECT_FALSE(page->error());
  EXPECT_EQ(field->placeholderText(), QStringLiteral("talv:1:…"));
  EXPECT_TRUE(haptics()->calls().isEmpty());

  QTest::keyClicks(field, QStringLiteral("abc"));
  auto* save = page->findChild<QPushButton*>(QStringLiteral("save"));
  ASSERT_TRUE(save);
  EXPECT_EQ(save->toolTip(), QStringLiteral("Save"));
  QTest::mouseClick(save, Qt::LeftButton);
  EXPECT_EQ(page->error(), QStringLiteral("This is not an invitation of a TALV pack."));
  EXPECT_TRUE(page->findChild<QLabel*>(QStringLiteral("error"))->isVisible());
  ASSERT_TRUE(waitUntil([&] { return !haptics()->calls().isEmpty(); }));
  EXPECT_EQ(haptics()->calls().last(), callOf(Feel::warning));
  EXPECT_FALSE(finished);

  // Upper-case prefix refused too; then a good one by Enter.
  field->clear();
  QTest::keyClicks(field, QStringLiteral("TALV:1:") + QString(43, u'A'));
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_FALSE(finished);
  field->clear();
  // Typed text is trimmed as pasted text is: the leading blank is missing from the result.
  QTest::keyClicks(field, QStringLiteral(" ") + wolves());
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return finished; }));
  EXPECT_EQ(result, wolves());
}

TEST_F(TalvInviteTest, AScreenshotWithTwoCodesGivesTheInvitation) {
  ASSERT_TRUE(open());
  // The first code is readable but no invitation, so the page has to look at every code and not
  // stop at the first.
  pickWith(pictureOf({QStringLiteral("https://example.org/not-a-pack"), wolves()}));
  clickRow("fromPicture");
  ASSERT_TRUE(waitUntil([&] { return finished; }));
  EXPECT_EQ(result, wolves());
}

TEST_F(TalvInviteTest, PicturesWithoutAnInvitation) {
  ASSERT_TRUE(open());
  const QString garbage = dir.filePath(QStringLiteral("garbage.png"));
  QFile g(garbage);
  ASSERT_TRUE(g.open(QIODevice::WriteOnly));
  // The PNG signature and ten bytes of text: it looks like a picture by its first bytes but has no
  // chunks.
  g.write(QByteArray("\x89PNG\r\n\x1A\nnot really", 18));
  g.close();
  const QString huge = dir.filePath(QStringLiteral("huge.png"));
  QFile h(huge);
  ASSERT_TRUE(h.open(QIODevice::WriteOnly));
  // 3.6 billion pixels would take about 14 GB at 4 bytes each, so the file has to be turned down
  // without making room for them.
  h.write(pngHeaderOnly(60000, 60000));
  h.close();
  const QString noCode = QStringLiteral(
      "There is no TALV invitation code in this picture. Take a screenshot with the whole code on it.");
  struct Case {
    const char* what;
    QString path;
  };
  const Case cases[] = {
      {"a code that is no invitation", pictureOf({QStringLiteral("talv:2:nothing")})},
      {"no code", pictureOf({})},
      {"not a picture", garbage},
      {"too large", huge},
      {"missing", dir.filePath(QStringLiteral("gone.png"))},
  };
  // All cases run on one open page, so each also shows that the failure before it left the page
  // usable. Every reason gives the same message.
  for (const Case& c : cases) {
    // Without this, the warning of the case before would satisfy the check below.
    haptics()->clear();
    pickWith(c.path);
    clickRow("fromPicture");
    ASSERT_TRUE(waitUntil([&] { return page->error().has_value(); })) << c.what;
    EXPECT_EQ(page->error(), noCode) << c.what;
    EXPECT_FALSE(page->busy()) << c.what;
    ASSERT_TRUE(waitUntil([&] { return !haptics()->calls().isEmpty(); })) << c.what;
    EXPECT_EQ(haptics()->calls().last(), callOf(Feel::warning)) << c.what;
    EXPECT_FALSE(finished) << c.what;
  }
  EXPECT_TRUE(TalvInvitePage::codesIn(huge).isEmpty());
  // Nothing picked: nothing changes.
  pickWith(QString());
  clickRow("fromPicture");
  // No change is expected, so there is nothing to wait for; the short run gives a wrong reaction
  // time to show.
  processEvents(20ms);
  // The case before left an error, so this also shows that a new attempt takes the old message
  // away.
  EXPECT_FALSE(page->error());
  EXPECT_FALSE(page->busy());
}

TEST_F(TalvInviteTest, GoingBackAnswersNothing) {
  ASSERT_TRUE(open());
  auto* back = page->findChild<QPushButton*>(QStringLiteral("back"));
  ASSERT_TRUE(back);
  QTest::mouseClick(back, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return finished; }));
  EXPECT_FALSE(result);
}

// The page as the app shows it: pushed in the app's window on a signed-in
// state, narrow and wide, its rows clicked through the window.
class TalvInviteInApp : public PageFrame {
 protected:
  TalvInvitePage* open() {
    // A new flag for each opening, shared with the coroutine: a late answer sets its own flag and
    // not that of the next round, and the flag outlives the fixture if need be.
    finished = std::make_shared<bool>(false);
    detached([](QWidget* from, std::shared_ptr<bool> done) -> QCoro::Task<> {
      co_await askTalvInvite(from);
      *done = true;
    }(nav->top(), finished));
    settle();
    return qobject_cast<TalvInvitePage*>(nav->top());
  }
  QTemporaryDir dir;
  std::shared_ptr<bool> finished;
};

TEST_F(TalvInviteInApp, PicturesInBothThemes) {
  signedIn();
  for (const QSize size : {kNarrowWindow, kWideWindow})
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
      const QString wide = size == kWideWindow ? QStringLiteral("-wide") : QString();
      frame(mode == ThemeMode::dark ? Brightness::dark : Brightness::light, size);
      TalvInvitePage* page = open();
      ASSERT_TRUE(page);
      shootIn("talv-invite" + wide, mode);
      QGuiApplication::clipboard()->setText(QStringLiteral("abc"));
      click(page->findChild<QWidget*>(QStringLiteral("paste")));
      ASSERT_TRUE(page->fieldShown());
      // The theme's field: its fill reaches its edges, no native frame.
      settle();
      // The grab is in device pixels while widget positions are not, hence the factor in
      // pixelColor below: at a ratio of 2, point (100, 40) is read at (200, 80).
      const QImage seen = appWindow->widget()->grab().toImage();
      const QColor fill = ChatTheme::of(page).components.fieldFill;
      QLineEdit* field = page->field();
      // The middle of the top and of the bottom row, where a native frame would draw its line.
      // Three steps a channel are allowed for rounding.
      for (const QPoint at :
           {QPoint(field->width() / 2, 0), QPoint(field->width() / 2, field->height() - 1)}) {
        const QColor c = seen.pixelColor(field->mapTo(appWindow->widget(), at) * seen.devicePixelRatio());
        EXPECT_TRUE(qAbs(c.red() - fill.red()) <= 3 && qAbs(c.green() - fill.green()) <= 3 &&
                    qAbs(c.blue() - fill.blue()) <= 3)
            << at.y() << ": " << c.name().toStdString() << " vs " << fill.name().toStdString();
      }
      click(page->field());
      // Typed into whatever has the focus, so the click on the field must really have moved it
      // there.
      QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("talv:1:abc"));
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
      ASSERT_TRUE(waitUntil([&] {
        auto* shown = page->findChild<QLabel*>(QStringLiteral("error"));
        return shown && shown->isVisible();
      }));
      auto* error = page->findChild<QLabel*>(QStringLiteral("error"));
      EXPECT_TRUE(error->styleSheet().contains(widgets::dangerColor(page).name(QColor::HexArgb)));
      shootIn("talv-invite-error" + wide, mode);
      // While a large picture is read: the ring and its line.
      QImage large(2400, 2400, QImage::Format_RGB32);
      large.fill(Qt::white);
      const QString path = dir.filePath(QStringLiteral("large.png"));
      ASSERT_TRUE(large.save(path));
      page->setPictureDialog([path](QWidget*) -> QCoro::Task<QString> { co_return path; });
      click(page->findChild<QWidget*>(QStringLiteral("fromPicture")));
      // The picture has 5.76 million pixels so that reading it lasts long enough for this wait to
      // see the page busy.
      ASSERT_TRUE(waitUntil([&] { return page->busy(); }));
      shootIn("talv-invite-busy" + wide, mode);
      // The next pass writes the same large.png, so this reading has to end first.
      ASSERT_TRUE(waitUntil([&] { return !page->busy(); }));
      click(page->findChild<QPushButton*>(QStringLiteral("back")));
      // The next pass opens its page from the top of the stack, so this one must have answered and
      // gone before the loop goes on.
      ASSERT_TRUE(waitUntil([&] {
        settle();
        return *finished;
      }));
    }
  // The clipboard belongs to the application and would carry the text into later tests.
  QGuiApplication::clipboard()->clear();
}
