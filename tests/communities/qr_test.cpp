// The contact QR page: the contact link, the drawn codes read back with
// zxing-cpp, saving the card (one PNG, 900 px wide, under a safe name) and
// sharing it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QMimeData>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>

#include "common/qr_read.h"
#include "communities/qr.h"
#include "core/state_support.h"
#include "kit/navigator.h"
#include "kit/notices.h"

namespace lk::test {
namespace {

// Opens the contact QR page in a real window, reads the drawn codes back with a decoder and
// follows the card into a saved file, a share sheet or the clipboard. The share sheet here only
// records its calls, so a test can look at the file and text it was handed. The fixture keeps a
// Navigator with an empty root, so a depth of 1 means that no page is open. Page transitions run
// on the fixture's clock and need it moved forward by hand.
class RecordingShare : public qr::ShareSheet {
 public:
  struct Call {
    QString file;
    QString mime;
    QString text;
  };
  QList<Call> calls;
  void share(QWidget*, const QString& file, const QString& mime, const QString& text, const QRect&) override {
    calls << Call{file, mime, text};
  }
};

class QrTest : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    window = std::make_unique<QWidget>();
    window->resize(480, 800);
    nav = new Navigator(window.get());
    nav->setGeometry(window->rect());
    nav->setRoot(new QWidget);
    window->show();
  }
  void TearDown() override {
    // Taken out first: a sheet installed by a test is a local of that test and is already gone
    // when this runs.
    qr::installShareSheet(nullptr);
    window.reset();
    StateFixture::TearDown();
  }

  AppState& signedIn() {
    // The account has to be in storage before load() runs, because that is where the state gets it
    // from.
    storeAccounts({accountOf(*alice)}, std::nullopt);
    AppState& s = make();
    run(s.load());
    return s;
  }

  QrCodePage& page(AppState& s, std::optional<lk::User> user = std::nullopt) {
    // Started without waiting for its end, so the test can go on and use the page while it is
    // open.
    detached(qr::showQrPage(nav, s, user));
    // Five steps of 100 ms move the clock half a second on, with events handled between them, so
    // the opening transition can finish.
    for (int i = 0; i < 5; ++i) {
      clock.advance(100ms);
      processEvents(5ms);
    }
    waitUntil([&] { return qobject_cast<QrCodePage*>(nav->top()) != nullptr; });
    auto* p = qobject_cast<QrCodePage*>(nav->top());
    EXPECT_TRUE(p);
    return *p;
  }

  QString notice() const {
    NoticeArea* area = NoticeArea::of(window.get());
    return area && area->current() ? area->current()->text() : QString();
  }

  std::unique_ptr<QWidget> window;
  Navigator* nav = nullptr;
};

lk::User userOf(const QString& login, const QString& address, const QString& name = "Ann Bee") {
  lk::User u;
  u.id = 77;
  u.login = login;
  u.address = address;
  u.displayName = name;
  return u;
}

TEST_F(QrTest, ContactLinkEncodesUserAndTheCurrentServer) {
  AppState& none = make();
  run(none.load());
  // Without an account the server parameter stays in the link with an empty value.
  EXPECT_EQ(qr::qrLink(none, userOf("ann", "ann b@srv.example")),
            "larkspur://chat?user=ann%20b%40srv.example&server=");
  storeAccounts({Account{"https://srv.example", alice->token, lk::User::fromJson(alice->toJson()), "S"}},
                std::nullopt);
  AppState& s = make();
  run(s.load());
  EXPECT_EQ(qr::qrLink(s, userOf("ann", "ann b@srv.example")),
            "larkspur://chat?user=ann%20b%40srv.example&server=https%3A%2F%2Fsrv.example");
  // Another user's code carries the current account's server; reserved characters are escaped.
  EXPECT_EQ(qr::qrLink(s, userOf("x", "a+b&c=d/é@o.example")),
            "larkspur://chat?user=a%2Bb%26c%3Dd%2F%C3%A9%40o.example&server=https%3A%2F%2Fsrv.example");
  // These are the marks that JavaScript's encodeURIComponent also leaves alone.
  EXPECT_EQ(qr::encodeComponent("!~*'()-_."), "!~*'()-_.");
}

TEST(QrDraw, CodesReadBackExactlyAtTheirLevel) {
  const QString link = "larkspur://signin?s=https%3A%2F%2Fx.example&t=a%2Bb%2Fc";
  struct Case {
    qr::Level level;
    const char* name;
    bool logo;
    int size;
  };
  // The logo hides part of the code, so it is paired with level H, the QR level with the most
  // error correction. The sizes include enlarged forms: 720 is three times 240 and 496 twice 248.
  for (const Case c : {Case{qr::Level::M, "M", false, 248}, Case{qr::Level::H, "H", true, 240},
                       Case{qr::Level::H, "H", true, 720}, Case{qr::Level::M, "M", false, 496}}) {
    const QImage image = qr::draw(link, c.level, c.size, c.logo ? qr::logo() : QImage());
    ASSERT_EQ(image.size(), QSize(c.size, c.size));
    const auto read = readCode(image);
    ASSERT_TRUE(read) << c.name << c.size;
    EXPECT_EQ(read->text, link);
    EXPECT_EQ(read->level, c.name);
  }
  EXPECT_FALSE(qr::logo().isNull());
  // Whole pixels: every module edge falls on a pixel boundary, so only black and white appear.
  const QImage plain = qr::draw(link, qr::Level::M, 248);
  // A sample is enough: 36 rows of 50 pixels, 1800 in all. Smoothed module edges would show up as
  // grey.
  for (int y = 0; y < plain.height(); y += 7)
    for (int x = 0; x < plain.width(); x += 5) {
      const QRgb px = plain.pixel(x, y);
      ASSERT_TRUE(px == 0xFFFFFFFF || px == 0xFF000000) << x << "," << y;
    }
}

TEST_F(QrTest, PageShowsTheCodeOfTheSignedInUser) {
  AppState& s = signedIn();
  QrCodePage& p = page(s);
  // Grabs the widget as it is painted, so the code is tested as it appears on the page.
  const auto read = readCode(p.code()->grab().toImage());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, qr::qrLink(s, *s.me()));
  EXPECT_EQ(read->level, "H");
  EXPECT_EQ(p.card()->width(), 300);
  QTest::mouseClick(p.closeButton(), Qt::LeftButton);
  // Closing also runs on the clock, so the page leaves the stack only after time has moved on.
  for (int i = 0; i < 5; ++i) {
    clock.advance(100ms);
    processEvents(5ms);
  }
  EXPECT_TRUE(waitUntil([&] { return nav->depth() == 1; }));
  EXPECT_EQ(nav->depth(), 1);
}

TEST_F(QrTest, WithoutAUserThePageDoesNotOpen) {
  AppState& s = make();
  run(s.load());
  // Awaited to its end, unlike in page(): with no user the call has to finish by itself.
  run(qr::showQrPage(nav, s));
  EXPECT_EQ(nav->depth(), 1);
}

TEST_F(QrTest, TwoSavesLeaveOnePngNinehundredWideInDownloads) {
  AppState& s = signedIn();
  QrCodePage& p = page(s, userOf("ann", "ann@srv.example"));
  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  QTest::mouseClick(p.saveButton(), Qt::LeftButton);
  QTest::mouseClick(p.saveButton(), Qt::LeftButton);
  // Read straight after the clicks, with no events handled between, so each save must be complete
  // when its click returns. The second has the same file name and replaces the first.
  const QStringList files = QDir(downloads).entryList(QDir::Files);
  EXPECT_EQ(files, QStringList({"larkspur-ann.png"}));
  const QImage saved(downloads + "/larkspur-ann.png");
  EXPECT_EQ(saved.width(), 900);
  const auto read = readCode(saved);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, qr::qrLink(s, userOf("ann", "ann@srv.example")));
  EXPECT_EQ(notice(), "Saved to " + downloads + "/larkspur-ann.png");
}

TEST_F(QrTest, ALoginWithPathPartsCannotLeaveTheFolder) {
  AppState& s = signedIn();
  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  for (const QString& login :
       {QStringLiteral("../../evil"), QStringLiteral("a/b\\c"), QStringLiteral("..")}) {
    QrCodePage& p = page(s, userOf(login, "x@srv.example"));
    p._save();
    // Takes the page away before the next round, so that page() finds the new one on top and not
    // this one.
    nav->pop();
    for (int i = 0; i < 5; ++i) {
      clock.advance(100ms);
      processEvents(5ms);
    }
  }
  const QDir home(QDir::homePath());
  // Three files for three logins also proves that the cleaned names stay different; two equal
  // names would overwrite each other.
  EXPECT_TRUE(waitUntil([&] { return QDir(downloads).entryList(QDir::Files).size() == 3; }));
  for (const QFileInfo& f : QDir(downloads).entryInfoList(QDir::Files)) {
    EXPECT_EQ(f.absolutePath(), QFileInfo(downloads).absoluteFilePath());
    EXPECT_TRUE(f.fileName().startsWith("larkspur-")) << f.fileName().toStdString();
  }
  EXPECT_EQ(QDir(downloads).entryList(QDir::Files).size(), 3);
  EXPECT_FALSE(QFileInfo::exists(home.filePath("evil.png")));
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(downloads).dir().filePath("evil.png")));
}

TEST_F(QrTest, ShareHandsThePngAndTheTextToTheSheet) {
  AppState& s = signedIn();
  RecordingShare sheet;
  qr::installShareSheet(&sheet);
  QrCodePage& p = page(s, userOf("ann", "ann@srv.example", "Ann Bee"));
  QTest::mouseClick(p.shareButton(), Qt::LeftButton);
  ASSERT_EQ(sheet.calls.size(), 1);
  EXPECT_EQ(sheet.calls[0].mime, "image/png");
  EXPECT_EQ(sheet.calls[0].text, "Ann Bee · ann@srv.example");
  EXPECT_EQ(QFileInfo(sheet.calls[0].file).fileName(), "larkspur-ann.png");
  EXPECT_TRUE(
      sheet.calls[0].file.startsWith(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)));
  EXPECT_EQ(QImage(sheet.calls[0].file).width(), 900);
  // The mask is zero only if neither the group nor others may read the shared file.
  EXPECT_EQ(QFileInfo(sheet.calls[0].file).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);

  // The desktop form: the picture and the text on the clipboard.
  qr::installShareSheet(nullptr);
  // With no sheet installed, the same action falls back to the clipboard.
  p._share();
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->text(), "Ann Bee · ann@srv.example");
  EXPECT_TRUE(data->hasImage());
  EXPECT_EQ(notice(), "Copied");
}

}  // namespace
}  // namespace lk::test
