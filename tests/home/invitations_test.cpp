// Own invitations: the validity texts, the rows, links, create and delete
// against the test server, and the code page with its QR code.

#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>

#include <cstdlib>
#include <string>

#include <ZXing/ReadBarcode.h>

#include "accounts/invitations.h"
#include "home/contacts_support.h"

namespace lk::test {
namespace {

// Durations are in milliseconds, the unit of the clock values they are added to: a minute is
// 60,000 and an hour 3,600,000.
constexpr qint64 kMinute = 60'000;
constexpr qint64 kHour = 60 * kMinute;
constexpr qint64 kDay = 24 * kHour;

// The text the drawn code decodes to, "" when it does not.
QString decoded(const QImage& image) {
  // One byte of brightness per pixel is the layout that the Lum view below reads. The converted
  // image needs a name of its own because the view only points into its pixels and must not
  // outlive them.
  const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
  // The row stride is passed on its own because QImage pads each line to a multiple of four bytes.
  // A grey image 721 pixels wide has lines of 724 bytes, and without the stride every row would be
  // read shifted.
  const ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                              int(grey.bytesPerLine()));
  ZXing::DecodeHints hints;
  // Only QR codes count, so an image that reads as some other kind of barcode still fails the
  // test.
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  const ZXing::Result result = ZXing::ReadBarcode(view, hints);
  return result.isValid() ? QString::fromStdString(result.text()) : QString();
}

TEST(InviteValidity, Table) {
  // A fixed time keeps the table independent of the real clock.
  const qint64 now = 1'700'000'000'000;
  struct Case {
    qint64 left;
    QString text;
  };
  // The texts fit whole hours rounded down, with 1 as the least, and from 24 hours on days rounded
  // up. So 24 h 30 min is 24 whole hours and 1 day, 25 h 30 min is 25 hours and already 2 days,
  // and 7 days less a minute is 167 hours and 7 days. Exactly 0 left is still valid; -1 is
  // expired.
  const QList<Case> cases = {{30 * kMinute, "Valid for 1 hour"},
                             {0, "Valid for 1 hour"},
                             {23 * kHour + 59 * kMinute, "Valid for 23 hours"},
                             {24 * kHour + 30 * kMinute, "Valid for 1 day"},
                             {25 * kHour + 30 * kMinute, "Valid for 2 days"},
                             {7 * kDay - kMinute, "Valid for 7 days"},
                             {-1, "Expired"}};
  for (const Case& c : cases)
    EXPECT_EQ(invitations::left(now + c.left, now), c.text) << c.left;
}

TEST(InviteRecord, OddFieldsReadAsFarAsTheyGo) {
  using invitations::Record;
  // Numbers and numeric texts are converted into each other, but a field of an unusable type falls
  // back to its empty value and the rest of the record is still read.
  const Record a = Record::fromJson(
      QJsonObject{{"code", 42}, {"expires_at", "123"}, {"used", "true"}, {"joined", QJsonObject{}}});
  EXPECT_EQ(a.code, "42");
  EXPECT_EQ(a.expiresAt, 123);
  EXPECT_FALSE(a.used) << "the text \"true\" is not used";
  EXPECT_TRUE(a.joined.isEmpty());
  // A missing code reads as empty, and an expiry that is no number reads as 0 and does not throw.
  const Record b = Record::fromJson(QJsonObject{{"expires_at", "soon"}, {"used", true}, {"joined", "Ann"}});
  EXPECT_TRUE(b.code.isEmpty());
  EXPECT_EQ(b.expiresAt, 0);
  EXPECT_TRUE(b.used);
  EXPECT_EQ(b.joined, "Ann");
  // Entries that are not objects are skipped, so one of three remains. A reply that is no array at
  // all throws instead, which the next line checks.
  EXPECT_EQ(invitations::records(QJsonArray{1, "x", QJsonObject{{"code", "C"}}}).size(), 1);
  EXPECT_THROW(invitations::records(QJsonObject{}), JsonTypeError);
  // The first address wins when it is not empty and comes back unchanged, trailing slash included.
  // The second is only the fallback.
  EXPECT_EQ(invitations::linkBase("https://pub.example/", "http://a"), "https://pub.example/");
  EXPECT_EQ(invitations::linkBase("", "http://a"), "http://a");
}

TEST(InviteCode, TheDrawnCodeDecodesToTheLink) {
  const QString shortLink = "https://pub.example/i/FRIENDS7";
  // The prefix has 22 characters, so 278 more make 300. The assertion below guards this sum if the
  // prefix is ever edited.
  const QString longLink = "https://pub.example/i/" + QString("x").repeated(300 - 22);
  ASSERT_EQ(longLink.size(), 300);
  for (const QString& link : {shortLink, longLink}) {
    const QImage image = invitations::drawCode(link, 720);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(decoded(image), link) << link.size();
  }
  // Too long for level H: no code.
  EXPECT_TRUE(invitations::drawCode(QString("y").repeated(2000), 720).isNull());
  // The largest QR code holds 1273 bytes at level H, so 2000 letters cannot fit. The encoder
  // reports this by a false result, and the drawing above by a null image.
  EXPECT_FALSE(invitations::encode(QString("y").repeated(2000)));
}

// Puts four invitations on the test server before the page is mounted: one valid, one expired and
// two used, with and without the name of the person who joined. A test that needs other data must
// replace contactData->invites before it calls showPage.
class InvitationsTest : public ContactsFixture {
 protected:
  void SetUp() override {
    ContactsFixture::SetUp();
    // Expiry times hang on the fixture's clock, so VALID1 at now + 2 days reads "Valid for 2 days"
    // on whatever day the tests run.
    const qint64 now = clk.now();
    contactData->invites = QJsonArray{
        inviteRecord("VALID1", now + 2 * kDay), inviteRecord("OLD1", now - kHour),
        inviteRecord("USED1", now + kDay, true, "Ann Lee"), inviteRecord("USED2", now + kDay, true)};
  }
  // Waits until items() holds a value, which marks the end of the first load. A failed load ends
  // with a value too, an empty list, so the wait also works for tests of errors.
  InvitePeoplePage* showPage(Brightness b = Brightness::dark, bool wait = true) {
    InvitePeoplePage* p = mount<InvitePeoplePage>([this] { return new InvitePeoplePage(*app); }, 420, 780, b);
    if (wait) {
      EXPECT_TRUE(waitUntil([&] { return p->items().has_value(); }));
    }
    processEvents();
    return p;
  }
  // Gives "?" for a missing label, so the comparison fails with a readable text and nothing is
  // dereferenced. The row itself must not be null.
  static QString textOf(QWidget* row, const char* name) {
    auto* l = row->findChild<QLabel*>(name);
    return l ? l->text() : QString("?");
  }
  // Settles first so that a page just pushed is on top, then gives null if the top page is not a
  // code page.
  InviteCodePage* codePage() {
    settle();
    return qobject_cast<InviteCodePage*>(nav->top());
  }
};

TEST_F(InvitationsTest, RowsShowValidExpiredAndUsed) {
  InvitePeoplePage* p = showPage();
  ASSERT_EQ(p->items()->size(), 4);
  QWidget* valid = p->rowOf("VALID1");
  ASSERT_NE(valid, nullptr);
  EXPECT_EQ(textOf(valid, "inviteTitle"), "VALID1");
  EXPECT_EQ(textOf(valid, "inviteSubtitle"), "Valid for 2 days");
  EXPECT_NE(valid->findChild<QPushButton*>("deleteInvite"), nullptr);
  QWidget* old = p->rowOf("OLD1");
  EXPECT_EQ(textOf(old, "inviteSubtitle"), "Expired");
  EXPECT_EQ(old->findChild<TintedLabel*>("inviteTitle")->colour(), ChatTheme::of(p).text.subtle);
  EXPECT_NE(old->findChild<QPushButton*>("deleteInvite"), nullptr);
  QWidget* used = p->rowOf("USED1");
  EXPECT_EQ(textOf(used, "inviteTitle"), "Ann Lee");
  EXPECT_EQ(textOf(used, "inviteSubtitle"), "Joined by your invitation");
  // A used invitation cannot be deleted, unlike the expired one above.
  EXPECT_EQ(used->findChild<QPushButton*>("deleteInvite"), nullptr);
  // With no name to show, the title falls back to "Used".
  EXPECT_EQ(textOf(p->rowOf("USED2"), "inviteTitle"), "Used");
  // Expired and used rows do not react to taps.
  for (const char* code : {"OLD1", "USED1"}) {
    click(p->rowOf(code));
    settle();
    // Depth 1 is the list page alone. Settling before the check gives a wrongly pushed page the
    // time to appear.
    EXPECT_EQ(nav->depth(), 1) << code;
  }
  click(valid);
  InviteCodePage* page = codePage();
  ASSERT_NE(page, nullptr);
  // The store has no public address here, so the link is built on the server's own address.
  EXPECT_EQ(page->link(), server.url() + "/i/VALID1");
  EXPECT_TRUE(PageRoute::of(page)->fullscreenDialog());
}

TEST_F(InvitationsTest, LinksUseThePublicAddressWhenThereIsOne) {
  // Must be set before the page is mounted, because the page reads the address while it loads.
  server.store().info.publicUrl = "https://pub.example/";
  InvitePeoplePage* p = showPage();
  EXPECT_EQ(p->base(), "https://pub.example/");
  p->_show("VALID1");
  InviteCodePage* page = codePage();
  ASSERT_NE(page, nullptr);
  // The base ends in a slash and the path begins with one, yet the link has a single slash between
  // them.
  EXPECT_EQ(page->link(), "https://pub.example/i/VALID1");
}

TEST_F(InvitationsTest, DeleteEncodesTheCodeAndReloads) {
  QJsonArray list = contactData->invites.toArray();
  // The blank and the slash are the point of this code: an unencoded slash would split it into two
  // path segments.
  list.append(inviteRecord("A B/C", clk.now() + kDay));
  contactData->invites = list;
  InvitePeoplePage* p = showPage();
  QWidget* odd = p->rowOf("A B/C");
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(textOf(odd, "inviteTitle"), "A B/C");
  // Counted after the first load, so that the check at the end can ask for exactly one more.
  const qsizetype loads = asked("GET", "/invites").size();
  click(odd->findChild<QPushButton*>("deleteInvite"));
  ASSERT_TRUE(waitUntil([&] { return contactData->deleted.size() == 1; }));
  // The server stores the decoded code, while rawPath below keeps the path as it was sent: the
  // blank as %20 and the slash as %2F.
  EXPECT_EQ(contactData->deleted[0], "A B/C");
  QList<Request> deletes;
  for (const Request& r : server.log())
    if (r.method == "DELETE") deletes.append(r);
  ASSERT_EQ(deletes.size(), 1);
  EXPECT_EQ(deletes[0].rawPath, "/api/v1/invites/A%20B%2FC");
  // Waits for the request and for the vanished row together, since a logged request does not yet
  // mean rebuilt rows.
  ASSERT_TRUE(waitUntil([&] { return asked("GET", "/invites").size() == loads + 1 && !p->rowOf("A B/C"); }));
}

TEST_F(InvitationsTest, CreatePostsAnEmptyObjectReloadsAndShowsTheCode) {
  InvitePeoplePage* p = showPage();
  // Drops the requests of the first load, so the log holds only what the create button causes.
  server.clearLog();
  contactData->nextCode = "NEW1";
  click(p->createButton());
  ASSERT_TRUE(waitUntil([&] { return qobject_cast<InviteCodePage*>(nav->top()) != nullptr; }));
  InviteCodePage* page = codePage();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->link(), server.url() + "/i/NEW1");
  QStringList order;
  // Cuts off the seven characters of "/api/v1", so "/api/v1/invites" becomes "/invites".
  for (const Request& r : server.log())
    order.append(r.method + " " + r.path.mid(7));
  // The invitation is created first and the list fetched after it; otherwise the reloaded list
  // would lack the new row.
  EXPECT_EQ(order, (QStringList{"POST /invites", "GET /server", "GET /invites"}));
  EXPECT_EQ(asked("POST", "/invites")[0].body, "{}");
  // The code page can be on top before the creation has fully ended, so the button is checked only
  // after this wait.
  EXPECT_TRUE(waitUntil([&] { return !p->creating(); }));
  EXPECT_TRUE(p->createButton()->isEnabled());
  EXPECT_NE(p->rowOf("NEW1"), nullptr);
}

TEST_F(InvitationsTest, AFailedLoadLeavesNoRowsAndTheButtonUsable) {
  // The fault hits one GET only. It has to be in place before the page is mounted, because the
  // first load uses it up.
  server.fault("/api/v1/invites", Response::error(500, "no invites today"), 1, "GET");
  InvitePeoplePage* p = showPage();
  EXPECT_TRUE(p->items()->isEmpty());
  EXPECT_EQ(p->rowOf("VALID1"), nullptr);
  EXPECT_FALSE(p->findChild<QWidget*>("invitesHeading")->isVisible());
  // The server's own words are shown, with the first letter raised to a capital.
  EXPECT_EQ(toastText(), "No invites today");
  EXPECT_TRUE(p->createButton()->isEnabled());
  // Not a list: the same.
  contactData->invites = QJsonObject{{"code", "X"}};
  run(p->_load());
  EXPECT_TRUE(p->items()->isEmpty());
}

TEST_F(InvitationsTest, AFailedCreateShowsItsText) {
  InvitePeoplePage* p = showPage();
  server.fault("/api/v1/invites", Response::error(403, "invitations are closed"), 1, "POST");
  click(p->createButton());
  ASSERT_TRUE(waitUntil([&] { return !p->creating() && !toastText().isEmpty(); }));
  EXPECT_EQ(toastText(), "Invitations are closed");
  settle();
  // A failed creation pushes no code page.
  EXPECT_EQ(nav->depth(), 1);
}

TEST_F(InvitationsTest, CopyAndShareFillTheClipboard) {
  InviteCodePage* page = mount<InviteCodePage>([] { return new InviteCodePage("https://pub.example/i/K1"); });
  EXPECT_FALSE(page->code().isNull());
  EXPECT_EQ(decoded(page->code()), "https://pub.example/i/K1");
  EXPECT_EQ(page->findChild<QLabel*>("codeHost")->text(), "pub.example");
  EXPECT_EQ(page->findChild<QLabel*>("codeHeading")->text(), "INVITATION TO LARKSPUR");
  click(page->copyButton());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://pub.example/i/K1");
  EXPECT_EQ(toastText(), "Link copied");
  // Emptied so that the wait below can only be ended by the share button, not by the text of the
  // earlier copy.
  QGuiApplication::clipboard()->clear();
  click(page->shareButton());
  ASSERT_TRUE(waitUntil([&] { return !QGuiApplication::clipboard()->text().isEmpty(); }));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "Join me on Larkspur: https://pub.example/i/K1");
  EXPECT_EQ(toastText(), "Link copied");
}

TEST_F(InvitationsTest, ALinkTooLongForACodeStillOffersBothButtons) {
  const QString link = "https://pub.example/i/" + QString("z").repeated(3000);
  InviteCodePage* page = mount<InviteCodePage>([&] { return new InviteCodePage(link); });
  // The link has 3022 characters, too many for a code, but it is still copied whole.
  EXPECT_TRUE(page->code().isNull());
  EXPECT_TRUE(page->copyButton()->isVisible());
  EXPECT_TRUE(page->shareButton()->isVisible());
  click(page->copyButton());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
}

TEST_F(InvitationsTest, NamesAndCodesArePlainText) {
  contactData->invites = QJsonArray{inviteRecord("<b>C</b>", clk.now() + kDay),
                                    inviteRecord("U", clk.now() + kDay, true, "<img src=x>")};
  InvitePeoplePage* p = showPage();
  for (const char* code : {"<b>C</b>", "U"}) {
    auto* title = p->rowOf(code)->findChild<QLabel*>("inviteTitle");
    // By default QLabel guesses the format and would render such a text as markup, so the plain
    // format has to be set explicitly.
    EXPECT_EQ(title->textFormat(), Qt::PlainText) << code;
  }
  EXPECT_EQ(textOf(p->rowOf("U"), "inviteTitle"), "<img src=x>");
}

// The back key is the app's flat icon key in the accent on the page's own
// background, in both themes and after a switch between them, narrow and wide.
TEST_F(InvitationsTest, TheBackKeyIsAnAccentIconOnThePage) {
  appShots = true;
  // Allows 24 steps per channel for smoothed edges: red 100 and 124 count as the same colour, 100
  // and 125 do not.
  const auto near = [](QColor a, QColor b) {
    return std::abs(a.red() - b.red()) <= 24 && std::abs(a.green() - b.green()) <= 24 &&
           std::abs(a.blue() - b.blue()) <= 24;
  };
  for (const int width : {kNarrowWindow.width(), kWideWindow.width()}) {
    InvitePeoplePage* p =
        mount<InvitePeoplePage>([this] { return new InvitePeoplePage(*app); }, width, 780, Brightness::light);
    ASSERT_TRUE(waitUntil([&] { return p->items().has_value(); }));
    // The same page lives through both passes, so the dark one also proves that an existing key is
    // recoloured.
    for (const Brightness b : {Brightness::light, Brightness::dark}) {
      SCOPED_TRACE(std::to_string(width) + (b == Brightness::dark ? " night" : " day"));
      appWindow->setTheme(b);
      appWindow->settle();
      auto* back = p->findChild<QPushButton*>("back");
      ASSERT_NE(back, nullptr);
      EXPECT_TRUE(back->text().isEmpty()) << back->text().toStdString();
      const QImage shot = appWindow->widget()->grab().toImage();
      const double dpr = shot.devicePixelRatio();
      // The key's place in the window, in logical pixels, because the picture shows the whole
      // window.
      const QRect key(back->mapTo(appWindow->widget(), QPoint(0, 0)), back->size());
      const QColor page = ChatTheme::chat(p).background;
      const QColor accent = ChatTheme::chat(p).accent;
      int inAccent = 0;
      int boxed = 0;
      QColor box;
      for (int y = key.top(); y <= key.bottom(); ++y) {
        for (int x = key.left(); x <= key.right(); ++x) {
          // The picture is in device pixels: at a ratio of 2, logical x 10 is read at 20. One
          // sample is taken per logical pixel.
          const QColor c = shot.pixelColor(int(x * dpr), int(y * dpr));
          const bool edge = y == key.top() || y == key.bottom() || x == key.left() || x == key.right();
          // A frame or a filled background would show on the outermost ring of the key. The last
          // wrong colour is kept for the failure message.
          if (edge && !near(c, page)) {
            ++boxed;
            box = c;
          }
          if (near(c, accent)) ++inAccent;
        }
      }
      EXPECT_EQ(boxed, 0) << "a box of " << box.name().toStdString() << " on " << page.name().toStdString();
      // Eight samples near the accent are enough to show that the icon is drawn and in the right
      // colour, without fixing its shape.
      EXPECT_GE(inAccent, 8) << accent.name().toStdString();
    }
  }
}

TEST_F(InvitationsTest, Screens) {
  appShots = true;
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const QString theme = b == Brightness::dark ? "dark" : "light";
    showPage(b);
    shot("invitations-" + theme);
  }
  mount<InviteCodePage>([this] { return new InviteCodePage(server.url() + "/i/FRIENDS7"); }, 420, 780);
  shot("invitation-code");
}

}  // namespace
}  // namespace lk::test
