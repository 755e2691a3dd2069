// What a chat row shows: previews, delivery marks, badges, titles and the
// archive row, from AppState's data.

#include <QBackingStore>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>

#include <functional>

#include "common/glyphs.h"
#include "core/app_media.h"
#include "home/section_support.h"
#include "kit/motion_views.h"

namespace lk::test {
namespace {

using chat_row::Delivery;

// Checks chat rows at two levels. Tables of cases call the chat_row functions on hand-built chats
// and messages, while the other tests read or paint real row widgets. Tests of the listed rows
// fill the test server first and call show() to build the section, then find rows through tile().
// Later changes reach those rows through processEvents() or refetch(), so a row is read only after
// one of them. The painting tests compare images: a widget that has lived through changes must
// give the same pixels as one newly made for the final state.
class ChatRowTest : public SectionFixture {
 protected:
  // Shares the id 42 with the messages from last(), so the two fit together. A test that needs a
  // second chat must give it another id.
  lk::Chat chat(const QString& type = "private") {
    lk::Chat c;
    c.id = 42;
    c.type = type;
    c.title = "Ann Lee";
    return c;
  }
  // Ann's chat as the painting tests draw it.
  static chat_row::Model annModel(const QString& preview) {
    // Delivery, badge, typing, draft, tags and selection keep the model's defaults here, so a test
    // that changes one of them differs from this row in that alone.
    chat_row::Model m;
    m.chatId = 5;
    m.title = "Ann Lee";
    m.avatarName = "Ann Lee";
    m.avatarId = 5;
    m.time = "12:30";
    m.preview = preview;
    return m;
  }
  // The sender decides the side: alice is the viewer, so her messages count as mine and those of
  // bob do not.
  lk::Message last(qint64 id, qint64 sender, const QString& kind = "text", const QString& text = {}) {
    lk::Message m = message(id, 42, clock::now(), sender);
    m.kind = kind;
    m.text = text;
    return m;
  }
};

TEST_F(ChatRowTest, PreviewBodiesByKind) {
  struct Case {
    QString kind;
    QString text;
    qint64 duration;
    QString meta;
    std::optional<lk::FileRef> file;
    QString want;
  };
  // An empty name is not the same as no file: this one gives the bare "📎 ", while a message
  // without a file falls back to "📎 File".
  lk::FileRef unnamed;
  unnamed.name = "";
  lk::FileRef photo;
  photo.name = "p.jpg";
  photo.mime = "image/jpeg";
  lk::FileRef doc;
  doc.name = "report.pdf";
  // Durations are milliseconds shown as minutes and seconds: 65'000 gives 1:05, and 1'499 gives
  // 0:01, not rounded up to 0:02. A video's own text replaces the word "Video". The call's meta
  // picks the wording, with "video:12" counting as video despite its suffix. An image/jpeg file
  // reads as a photo and its name is not shown. Line breaks in a text stay in the body.
  const QList<Case> cases = {
      {"voice", "", 65'000, "", std::nullopt, "🎤 Voice message 1:05"},
      {"voice", "", 1'499, "", std::nullopt, "🎤 Voice message 0:01"},
      {"round", "", 3'000, "", std::nullopt, "⏺ Video message"},
      {"video", "", 0, "", std::nullopt, "🎬 Video"},
      {"video", "look", 0, "", std::nullopt, "🎬 look"},
      {"call", "", 0, "video:12", std::nullopt, "📞 Video call"},
      {"call", "", 0, "audio", std::nullopt, "📞 Voice call"},
      {"text", "hi\nthere", 0, "", std::nullopt, "hi\nthere"},
      {"file", "", 0, "", photo, "🖼 Photo"},
      {"file", "", 0, "", doc, "📎 report.pdf"},
      {"file", "", 0, "", unnamed, "📎 "},
      {"file", "", 0, "", std::nullopt, "📎 File"},
  };
  for (const Case& c : cases) {
    lk::Message m = last(5, bob, c.kind, c.text);
    m.duration = c.duration;
    m.meta = c.meta;
    m.file = c.file;
    EXPECT_EQ(chat_row::body(m), c.want) << c.kind.toStdString() << " " << c.want.toStdString();
  }
}

TEST_F(ChatRowTest, PreviewPrefixes) {
  // Only Ann is known to the app. Sender 77 therefore shows as the first word of her display name,
  // and sender 999 leaves nothing before the colon.
  lk::User ann;
  ann.id = 77;
  ann.displayName = "Ann Lee";
  app->users.insert(ann.id, ann);
  struct Case {
    QString type;
    qint64 sender;
    QString want;
  };
  // The viewer's own message gets "You: " in private and group chats but no prefix in the saved
  // chat. Another person's name appears only in the group, since a private chat has one other
  // side.
  const QList<Case> cases = {
      {"private", alice, "You: hi"}, {"group", alice, "You: hi"}, {"group", 77, "Ann: hi"},
      {"group", 999, ": hi"},        {"private", bob, "hi"},      {"saved", alice, "hi"},
  };
  for (const Case& c : cases) {
    lk::Chat ch = chat(c.type);
    ch.lastMessage = last(5, c.sender, "text", "hi");
    EXPECT_EQ(chat_row::preview(*app, ch), c.want) << c.type.toStdString() << " " << c.sender;
  }
  // A chat with no last message must give an empty preview rather than a prefix with nothing after
  // it.
  lk::Chat none = chat();
  EXPECT_EQ(chat_row::preview(*app, none), "");
}

TEST_F(ChatRowTest, DeliveryMarks) {
  struct Case {
    QString type;
    qint64 id;
    qint64 peerRead;
    bool failed;
    bool pending;
    QString flockId;
    bool heard;
    bool mine;
    Delivery want;
  };
  // A positive id is compared with peerRead: message 10 has two marks once the peer has read up to
  // 10 or 11, and one mark at 9. Negative ids must skip that comparison, or -3 against 100 would
  // count as read. For them failed wins over pending and the relay states, as the last case with
  // every flag set shows, and heard turns relay into relayHeard.
  const QList<Case> cases = {
      {"private", 10, 10, false, false, "", false, true, Delivery::two},
      {"private", 10, 11, false, false, "", false, true, Delivery::two},
      {"private", 10, 9, false, false, "", false, true, Delivery::one},
      {"private", 10, 9, false, false, "", false, false, Delivery::none},
      {"saved", 10, 0, false, false, "", false, true, Delivery::none},
      {"private", -3, 100, true, false, "", false, true, Delivery::failed},
      {"private", -3, 100, false, true, "", false, true, Delivery::pending},
      {"private", -3, 100, false, false, "f1", false, true, Delivery::relay},
      {"private", -3, 100, false, false, "f1", true, true, Delivery::relayHeard},
      {"private", -3, 100, false, false, "", false, true, Delivery::none},
      {"private", -3, 100, true, true, "f1", true, true, Delivery::failed},
  };
  for (const Case& c : cases) {
    lk::Chat ch = chat(c.type);
    ch.peerRead = c.peerRead;
    lk::Message m = last(c.id, c.mine ? alice : bob);
    m.failed = c.failed;
    m.pending = c.pending;
    m.flockId = c.flockId;
    m.heard = c.heard;
    ch.lastMessage = m;
    EXPECT_EQ(chat_row::delivery(ch, chat_row::isMine(*app, ch)), c.want) << c.id << " " << c.peerRead;
  }
}

TEST_F(ChatRowTest, BadgeTexts) {
  struct Case {
    qint64 unread;
    bool marked;
    // Having no value means no badge at all, while an empty string means a badge without digits.
    // The two must not be merged.
    std::optional<QString> want;
  };
  // A count above zero wins over the manual mark, so 3 with the mark shows "3". A negative count
  // is treated like zero: -4 shows nothing alone and an empty badge when marked. Large counts are
  // not shortened here, so 250 stays "250".
  const QList<Case> cases = {
      {0, false, std::nullopt}, {1, false, "1"},           {250, false, "250"}, {0, true, ""},
      {3, true, "3"},           {-4, false, std::nullopt}, {-4, true, ""},
  };
  for (const Case& c : cases) {
    lk::Chat ch = chat();
    ch.unread = c.unread;
    ch.markedUnread = c.marked;
    EXPECT_EQ(chat_row::badge(ch), c.want) << c.unread << " " << c.marked;
  }
}

TEST_F(ChatRowTest, OnlyMarkedUnreadShowsAnEmptyBadgeAtLeast24Wide) {
  const int id = addChat("private", {alice, bob});
  say(id, bob, "hi", clk.now());
  // Set before show(), so that the section is built with the mark already there.
  viewerKeys(id).insert("marked_unread", true);
  show();
  ChatTile* t = tile(id);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(t->badgeWidget(), nullptr);
  EXPECT_EQ(t->badgeWidget()->text(), "");
  // With no digits the text gives the badge no width, so a minimum has to keep it visible.
  EXPECT_GE(t->badgeWidget()->sizeHint().width(), 24);
}

TEST_F(ChatRowTest, MutedBadgeUsesTheOutlineColour) {
  const int id = addChat("private", {alice, bob});
  say(id, bob, "hi", clk.now());
  viewerKeys(id).insert("unread", 3);
  viewerKeys(id).insert("muted", true);
  show();
  ChatTile* t = tile(id);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->model().mute, chat_row::Mute::muted);
  // The expected colour comes from the tile's own theme, so the check holds in whichever
  // brightness the test runs.
  EXPECT_EQ(t->badgeWidget()->fill(), QColor::fromRgba(ChatTheme::of(t).scheme.outline));
}

TEST_F(ChatRowTest, ServerTextsShowAsTypedAndLongTextsElide) {
  // Four titles that are easy to get wrong: one that looks like markup, a long one, a
  // right-to-left one, and one of joined emoji.
  const int img = addChat("group", {alice, bob}, "<img src=x>");
  const int longOne = addChat("group", {alice, bob}, QString("Very long title ").repeated(12));
  const int rtl = addChat("group", {alice, bob}, QString("שלום עולם ").repeated(10));
  const int zwj = addChat("group", {alice, bob}, QString("👩‍👩‍👧‍👦").repeated(30));
  // Sixty words are far more than two lines can hold, which forces the preview to elide.
  for (int id : {img, longOne, rtl, zwj})
    say(id, bob, "<b>bold</b> " + QString("word ").repeated(60), clk.now());
  show();
  ChatTile* t = tile(img);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->shownTitle(), "<img src=x>");
  // The tags must appear as typed characters. Nothing stands before the colon because the app has
  // no user record for bob here, as with the unknown sender in PreviewPrefixes.
  EXPECT_TRUE(t->shownPreview().first().startsWith(": <b>bold</b>"));
  EXPECT_EQ(t->shownPreview().size(), 2);
  // U+2026 is the ellipsis, and it must end the second line, where the text is cut.
  EXPECT_TRUE(t->shownPreview().last().endsWith(QChar(0x2026)));
  for (int id : {longOne, rtl, zwj}) {
    ChatTile* row = tile(id);
    ASSERT_NE(row, nullptr);
    // The model keeps the full title; only the shown text is shortened. Comparing the two proves
    // that eliding took place without touching the data.
    EXPECT_NE(row->shownTitle(), row->model().title) << id;
    EXPECT_TRUE(row->shownTitle().contains(QChar(0x2026))) << id;
    EXPECT_LT(QFontMetrics(row->font()).horizontalAdvance(row->shownTitle()), row->width()) << id;
  }
}

TEST_F(ChatRowTest, TypingAndDraftsReplaceThePreview) {
  const int priv = addChat("private", {alice, bob});
  const int group = addChat("group", {alice, bob, carol}, "Team");
  const int drafted = addChat("private", {alice, carol});
  for (int id : {priv, group, drafted})
    say(id, bob, "hello", clk.now());
  show();
  // The group row names who is typing, so the app needs bob's record. It is copied from the
  // server's store.
  app->users.insert(bob, lk::User::fromJson(server.store().user(bob)->toJson()));
  server.pushEvent("typing", QJsonObject{{"chat_id", priv}, {"user_id", bob}});
  // Typing is kept per chat and then per user, with the time it was seen. These entries are
  // written directly, so the notify call below is what tells the rows.
  app->typing[priv].insert(bob, clk.now());
  app->typing[group].insert(bob, clk.now());
  app->notify(Change::Typing);
  // The draft holds a line break that the row must show as a space, keeping "Draft: line one line
  // two" together.
  run(app->saveDraft(drafted, "line one\nline two", false));
  processEvents();
  // A private chat leaves the name out, because only one person can be typing there.
  EXPECT_EQ(tile(priv)->model().typing, "typing…");
  EXPECT_NE(tile(priv)->dots(), nullptr);
  EXPECT_EQ(tile(group)->model().typing, "Bob typing…");
  EXPECT_EQ(tile(drafted)->shownPreview().first(), "Draft: line one line two");
  // The open chat shows no draft.
  app->openChat(drafted);
  processEvents();
  EXPECT_EQ(tile(drafted)->model().draft, "");
}

TEST_F(ChatRowTest, ArchiveRowSumsUnreadOfArchivedChats) {
  QList<int> ids;
  // The sum is 2 + 0 + 5 = 7. The chat with 5 is also muted, which shows that muted chats still
  // count in the archive row.
  for (int unread : {2, 0, 5}) {
    const int id = addChat("private", {alice, bob});
    say(id, bob, "x", clk.now());
    viewerKeys(id).insert("archived", true);
    viewerKeys(id).insert("unread", unread);
    viewerKeys(id).insert("muted", unread == 5);
    ids.append(id);
  }
  // This is the chat with no unread messages. Its mark must not add one to the sum, or the row
  // would show 8.
  viewerKeys(ids[1]).insert("marked_unread", true);
  show();
  auto* row = qobject_cast<ArchiveRow*>(section->list()->widgetFor(chats_section::kArchiveKey));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->countText(), "7");
  // Two separators mean that three titles are listed, one for each archived chat.
  EXPECT_EQ(row->subtitle().count(", "), 2);
}

TEST_F(ChatRowTest, TheArchiveRowPaintsItsNewTitlesAndCount) {
  show();
  // The rows take pointers to these chats, so both are declared before the rows and outlive them.
  // The local bob hides the fixture's user id of the same name.
  lk::Chat ann = chat();
  ann.unread = 2;
  lk::Chat bob = chat();
  bob.id = 43;
  bob.title = "Bob Ray";
  bob.unread = 5;
  const auto grab = [](QWidget& w) { return w.grab().toImage(); };
  ArchiveRow row({&ann}, {}, root.get());
  row.setGeometry(0, 0, 360, row.sizeHint().height());
  // Painting once before the change matters: anything the row keeps from this paint must be
  // dropped when setArchived() gives it new chats.
  const QImage before = grab(row);
  row.setArchived({&ann, &bob});
  ArchiveRow fresh({&ann, &bob}, {}, root.get());
  fresh.setGeometry(row.geometry());
  // Shows that the change is visible at all. Without it, the comparison with the fresh row would
  // prove less.
  EXPECT_NE(grab(row), before);
  EXPECT_EQ(grab(row), grab(fresh));
  row.resize(250, row.height());
  fresh.resize(250, fresh.height());
  // Made after the others and never painted at 360, so it carries no layout from the wider size.
  // The resized row must match it.
  ArchiveRow narrow({&ann, &bob}, {}, root.get());
  narrow.setGeometry(row.geometry());
  EXPECT_EQ(grab(row), grab(narrow));
}

TEST_F(ChatRowTest, SelectedRowIsTheOpenChatInTheWideLayoutOnly) {
  const int a = addChat("private", {alice, bob});
  say(a, bob, "x", clk.now());
  show(true);
  app->openChat(a);
  processEvents();
  EXPECT_TRUE(tile(a)->model().selected);
  EXPECT_EQ(tile(a)->inkColor(), QColor(Qt::white));
  // No events are processed before the next check, so setWide() itself has to update the rows'
  // models.
  section->setWide(false);
  EXPECT_FALSE(tile(a)->model().selected);
  section->setWide(true);
  section->_setEditMode(true);
  processEvents();
  section->_setArchive(true);  // edit mode stays on in the archive; no row is drawn selected there
  EXPECT_TRUE(section->editMode());
}

// Rows keep their texts shaped between paints; drawn, they must be what
// drawText draws, pixel for pixel.
TEST_F(ChatRowTest, ShapedLinesDrawWhatDrawTextDraws) {
  // The two fonts carry the rows' real sizes. The title also has its own weight and letter
  // spacing, which change the glyph positions and so need their own comparison.
  QFont preview = QGuiApplication::font();
  preview.setPixelSize(chat_row::kPreviewSize);
  QFont title = QGuiApplication::font();
  title.setPixelSize(chat_row::kTitleSize);
  title.setWeight(QFont::DemiBold);
  title.setLetterSpacing(QFont::AbsoluteSpacing, chat_row::kTitleSpacing);
  // Chosen for where shaping can go astray: spaces at either end, right-to-left and mixed runs,
  // joined emoji, tabs and line breaks that must fold into one line, and a text wider than its
  // box.
  const QStringList texts = {
      "Ann Lee",
      "12:30",
      "<img src=x>",
      "trailing   ",
      "   leading",
      "שלום עולם",
      "mixed שלום abc 12",
      "👩‍👩‍👧‍👦 family ok 👍",
      "tab\there, line\nbreak\r\nand more",
      "a very long text that runs well past the box it is drawn in, and on",
  };
  const QList<int> flags = {Qt::AlignLeft | Qt::AlignVCenter, Qt::AlignRight | Qt::AlignVCenter,
                            Qt::AlignCenter, Qt::AlignHCenter | Qt::AlignTop};
  // The fractional positions test rounding to pixels. The second box is only 40 wide, so longer
  // texts overflow it under each alignment.
  const QList<QRectF> boxes = {QRectF(3.5, 2, 150, 22), QRectF(10, 6.25, 40, 12)};
  // The loops make 2 ratios × 2 fonts × 2 directions × 4 alignments × 2 boxes × 10 texts, or 640
  // comparisons.
  for (qreal ratio : {1.0, 2.0}) {
    for (const QFont& f : {preview, title}) {
      for (Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        for (int flag : flags) {
          for (const QRectF& box : boxes) {
            for (const QString& text : texts) {
              // The size is in device pixels, 400 by 60 at ratio 2. The ratio set below keeps the
              // drawing coordinates the same in both cases.
              QImage want(int(200 * ratio), int(30 * ratio), QImage::Format_ARGB32_Premultiplied);
              want.setDevicePixelRatio(ratio);
              want.fill(Qt::transparent);
              QImage got = want;
              {
                // The braces end each painter before the images are compared.
                QPainter p(&want);
                p.setLayoutDirection(direction);
                p.setFont(f);
                p.setPen(Qt::black);
                p.drawText(box, flag | Qt::TextSingleLine, text);
              }
              {
                QPainter p(&got);
                p.setPen(Qt::black);
                // The font is bound to the image because shaping happens apart from the painter,
                // which would otherwise resolve it for its device. Alignment and direction are
                // fixed at shaping too, so this painter is given only a pen.
                ShapedLine::shape(text, QFont(f, &got), box, flag, direction).draw(p);
              }
              EXPECT_TRUE(got == want) << text.toStdString() << " flags " << flag << " " << direction
                                       << " box " << box.width() << " ratio " << ratio;
            }
          }
        }
      }
    }
  }
}

// A row that painted one state and was then given another paints exactly
// what a row made for the new state paints.
TEST_F(ChatRowTest, ARowPaintsWhatItShowsNowAfterEveryChange) {
  show();
  const auto grab = [](QWidget& w) { return w.grab().toImage(); };
  chat_row::Model base = annModel("See you at the river at noon, and bring the tickets please");
  base.delivery = chat_row::Delivery::one;
  struct Case {
    const char* name;
    std::function<void(chat_row::Model&)> change;
  };
  const QList<Case> cases = {
      {"title", [](chat_row::Model& m) { m.title = "Ann Lee-Ray"; }},
      {"preview", [](chat_row::Model& m) { m.preview = "ok"; }},
      {"time", [](chat_row::Model& m) { m.time = "9:05"; }},
      {"badge", [](chat_row::Model& m) { m.badge = "3"; }},
      {"typing", [](chat_row::Model& m) { m.typing = "typing…"; }},
      {"draft", [](chat_row::Model& m) { m.draft = "don't forget"; }},
      {"tags", [](chat_row::Model& m) { m.tags = {"Work"}; }},
      {"selected", [](chat_row::Model& m) { m.selected = true; }},
  };
  for (const Case& c : cases) {
    chat_row::Model after = base;
    c.change(after);
    // A new row for each case, so that one change cannot hide or help another.
    ChatTile row(app_media::of(*app), base, {}, {}, root.get());
    row.setGeometry(0, 0, 360, row.heightForWidth(360));
    const QImage before = grab(row);
    row.setModel(after);
    // The height is asked for again because it may depend on the model, and images of different
    // sizes would never be equal.
    row.resize(360, row.heightForWidth(360));
    ChatTile fresh(app_media::of(*app), after, {}, {}, root.get());
    fresh.setGeometry(0, 0, 360, fresh.heightForWidth(360));
    // A change that paints nothing new would pass the next check trivially, so the row must first
    // differ from its old picture.
    EXPECT_NE(grab(row), before) << c.name;
    EXPECT_EQ(grab(row), grab(fresh)) << c.name;
  }

  // The row's own width, font and theme.
  ChatTile row(app_media::of(*app), base, {}, {}, root.get());
  row.setGeometry(0, 0, 360, row.heightForWidth(360));
  grab(row);
  // Width, font and theme all change after the row has painted, while the fresh row is made under
  // the light theme from the start. Anything kept from the first paint would show as a difference.
  row.resize(250, row.heightForWidth(250));
  QFont font = row.font();
  font.setFamily("DejaVu Serif");
  row.setFont(font);
  setBrightness(Brightness::light);
  ChatTile fresh(app_media::of(*app), base, {}, {}, root.get());
  fresh.setFont(font);
  fresh.setGeometry(0, 0, 250, fresh.heightForWidth(250));
  EXPECT_EQ(grab(row), grab(fresh));
}

// A row given another chat after it was hovered shows that chat at once as a
// row made for it: no pointer left over, no badge popping in; a badge that
// was there gives way to the new one without a pop either, in the place and
// size of a row made for it, whatever digits either had.
TEST_F(ChatRowTest, ARowReboundToAnotherChatPaintsAsAFreshOne) {
  show();
  const auto grab = [](QWidget& w) { return w.grab().toImage(); };
  const chat_row::Model annRow = annModel("See you at the river");
  chat_row::Model bob = annRow;
  bob.chatId = 6;
  bob.title = "Bob Ray";
  bob.avatarName = "Bob Ray";
  bob.avatarId = 6;
  bob.preview = "ok";
  bob.badge = "12";
  ChatTile row(app_media::of(*app), annRow, {}, {}, root.get());
  row.setGeometry(0, 0, 360, row.heightForWidth(360));
  // The enter event is sent by hand and painted, so the row really is in its hovered state when it
  // is given another chat.
  QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
  QCoreApplication::sendEvent(&row, &enter);
  grab(row);
  row.rebind(bob);
  // True also when there is no badge or it does not sit in a PopSwitch. A false result therefore
  // proves two things: the badge is in place, and no older one is still leaving.
  const auto popping = [](ChatTile& t) {
    auto* pop = t.badgeWidget() ? qobject_cast<PopSwitch*>(t.badgeWidget()->parentWidget()) : nullptr;
    return !pop || pop->leaving() != nullptr;
  };
  EXPECT_FALSE(popping(row));
  ChatTile fresh(app_media::of(*app), bob, {}, {}, root.get());
  fresh.setGeometry(0, 0, 360, fresh.heightForWidth(360));
  EXPECT_EQ(grab(row), grab(fresh));

  chat_row::Model cal = bob;
  cal.chatId = 7;
  cal.badge = "4";
  row.rebind(cal);
  EXPECT_FALSE(popping(row));
  EXPECT_EQ(row.badgeWidget()->text(), "4");
  // The badge shown takes each chat's text and colours in place, shown or hidden.
  struct Badge {
    std::optional<QString> digits;
    bool muted;
    bool selected;
  };
  // The order matters, as each badge starts from what the one before left: widths grow and shrink,
  // colours switch, and a missing badge is followed by one that must appear. QString() is a badge
  // without digits, unlike std::nullopt.
  const Badge badges[] = {{"4", false, false},  {"123", false, false}, {"99+", false, false},
                          {QString(), false, false}, {"7", true, false}, {"1234", true, false},
                          {"5", false, true},   {"88", true, true},    {std::nullopt, false, false},
                          {"2", false, false},  {"31", true, false}};
  // The theme is switched before the visibility, so the change to light reaches the row while it
  // is still shown from the round before. The first and last rounds cover a hidden row.
  for (const auto& [brightness, shown] : {std::pair{Brightness::dark, false}, std::pair{Brightness::dark, true},
                                          std::pair{Brightness::light, true}, std::pair{Brightness::light, false}}) {
    setBrightness(brightness);
    row.setVisible(shown);
    for (const Badge& b : badges) {
      chat_row::Model next = bob;
      next.chatId = 8;
      next.badge = b.digits;
      next.badgeMuted = b.muted;
      next.selected = b.selected;
      row.rebind(next);
      // popping() is also true without a badge, so the check applies only where the model asks for
      // one.
      EXPECT_FALSE(popping(row) && next.badge);
      ChatTile made(app_media::of(*app), next, {}, {}, root.get());
      made.setGeometry(0, 0, 360, made.heightForWidth(360));
      EXPECT_EQ(grab(row), grab(made)) << "badge " << b.digits.value_or("none").toStdString() << " muted "
                                       << b.muted << " selected " << b.selected << " shown " << shown
                                       << " light " << (brightness == Brightness::light);
    }
  }
}

// A row over one colour is drawn once and then copied while it shows the
// same: each paint gives the pixels of a row drawn there afresh, rendered
// into an image either way or shown in a window, and after each change.
TEST_F(ChatRowTest, ARowOverOneColourPaintsAsOneDrawnThere) {
  show();
  chat_row::Model base = annModel("See you at the river at noon, and bring the tickets please");
  base.delivery = chat_row::Delivery::two;
  struct Case {
    const char* name;
    std::function<void(ChatTile&)> change;
  };
  // Wraps an edit of the model as a change to a row, starting from base each time. Both are
  // captured by value, because the returned function is kept in the table after this call has
  // ended.
  const auto model = [&](std::function<void(chat_row::Model&)> edit) {
    return [base, edit](ChatTile& row) {
      chat_row::Model m = base;
      edit(m);
      row.setModel(m);
    };
  };
  const QList<Case> cases = {
      {"unchanged", [](ChatTile&) {}},
      {"preview", model([](chat_row::Model& m) { m.preview = "ok"; })},
      {"marks", model([](chat_row::Model& m) {
         m.secret = m.group = true;
         m.mute = chat_row::Mute::muted;
         m.delivery = chat_row::Delivery::failed;
         m.badge = "7";
         m.tags = {"Work"};
       })},
      {"draft", model([](chat_row::Model& m) { m.draft = "don't forget"; })},
      {"selected", model([](chat_row::Model& m) { m.selected = true; })},
      {"line", [](ChatTile& row) { row.setLine(true); }},
      {"hover",
       [](ChatTile& row) {
         QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
         QCoreApplication::sendEvent(&row, &enter);
       }},
  };
  // Nothing draws in a row's top left pixel: one of another colour there
  // makes the row draw itself over what is under it, as without a picture.
  const QPoint at(3, 2);
  // Must differ from the colours the rows are drawn over, or the area would still be of one colour
  // and the row could use its picture.
  const QRgb odd = qRgb(1, 2, 3);
  const auto render = [&](ChatTile& row, QRgb under, bool plain, bool throughPainter) {
    // The extra 6 by 4 pixels leave a border of 3 at the sides and 2 above and below the row
    // placed at (3, 2), so drawing outside the row is compared too.
    QImage image(row.size() + QSize(6, 4), QImage::Format_ARGB32_Premultiplied);
    image.fill(under);
    if (!plain) image.setPixel(at, odd);
    // Without the background a render paints first.
    if (throughPainter) {
      QPainter p(&image);
      row.render(&p, at, {}, QWidget::DrawChildren);
    } else {
      row.render(&image, at, {}, QWidget::DrawChildren);
    }
    // Puts the plain colour back, so that the odd pixel itself does not count as a difference.
    if (!plain) image.setPixel(at, under);
    return image;
  };
  for (const Case& c : cases) {
    for (const bool throughPainter : {false, true}) {
      ChatTile row(app_media::of(*app), base, {}, {}, root.get());
      row.setGeometry(0, 0, 360, row.heightForWidth(360));
      // The same row goes on to the second colour, so a picture kept from the first must not be
      // used there.
      for (const QRgb under : {qRgb(255, 255, 255), qRgb(24, 26, 30)}) {
        // Drawn before the change, and copied from that picture once.
        render(row, under, true, throughPainter);
        render(row, under, true, throughPainter);
        // The row now holds a picture of its old state, which the change has to make invalid.
        c.change(row);
        row.resize(360, row.heightForWidth(360));
        const QImage drawn = render(row, under, false, throughPainter);
        EXPECT_EQ(render(row, under, true, throughPainter), drawn) << c.name;
        // Rendering again with nothing changed lets the row copy the picture, which must equal the
        // drawn one just as the first render did.
        EXPECT_EQ(render(row, under, true, throughPainter), drawn) << c.name << " copied";
      }
    }
  }

  // On screen: what the window's backing store holds.
  const auto shown = [&](bool plain) {
    QWidget window;
    window.resize(400, 120);
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor(24, 26, 30));
    window.setPalette(palette);
    if (!plain) {
      // Created before the row, so it lies beneath it in the window's stacking order. The window
      // owns both.
      auto* speck = new QWidget(&window);
      speck->setAutoFillBackground(true);
      QPalette sp = speck->palette();
      sp.setColor(QPalette::Window, QColor(odd));
      speck->setPalette(sp);
      speck->setGeometry(QRect(at, QSize(1, 1)));
    }
    auto* row = new ChatTile(app_media::of(*app), base, {}, {}, &window);
    row->setGeometry(at.x(), at.y(), 360, row->heightForWidth(360));
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window, int(lk::test::kWaitLimit.count())));
    // Paints at once, so the row has been drawn before setLine() changes it and the second repaint
    // must show the new state.
    window.repaint();
    row->setLine(true);
    window.repaint();
    // The pixels can be read only when the backing store paints into a QImage. Otherwise a null
    // image is returned.
    auto* image = dynamic_cast<QImage*>(window.backingStore()->paintDevice());
    if (!image) return QImage();
    QImage out = image->copy(QRect(at, row->size()));
    // The speck may show through this pixel, so it gets the window's colour in both variants.
    out.setPixel(0, 0, QColor(24, 26, 30).rgba());
    return out;
  };
  const QImage drawn = shown(false);
  // Two null images would compare equal, so the test must stop here if nothing could be read.
  ASSERT_FALSE(drawn.isNull());
  EXPECT_EQ(shown(true), drawn);
}

TEST_F(ChatRowTest, ARenameAndANewMessageReachThePaintedRow) {
  const int id = addChat("group", {alice, bob}, "Team");
  say(id, bob, "first", clk.now());
  show();
  ASSERT_NE(tile(id), nullptr);
  // Paints the old title and message first, so that texts kept from this paint would be noticed
  // later.
  tile(id)->grab();
  server.store().chat(id)->title = "Team two";
  say(id, bob, "second", clk.now());
  refetch();
  // Looked up again, since the earlier pointer need not be valid after the list has been
  // refetched.
  ChatTile* row = tile(id);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->shownTitle(), "Team two");
  EXPECT_EQ(row->shownPreview(), QStringList{": second"});
  ChatTile fresh(app_media::of(*app), row->model(), {}, {}, root.get());
  // The row in the section has its line turned on, so the one made by hand needs it to match.
  fresh.setLine(true);
  fresh.setGeometry(QRect(QPoint(), row->size()));
  EXPECT_EQ(row->grab().toImage(), fresh.grab().toImage());
}

// A preview's emoji with a presentation selector, or joined into one, is
// drawn as one picture of the colour font, not as a text glyph or in pieces.
TEST_F(ChatRowTest, PreviewEmojiAreColourPictures) {
  struct Case {
    const char* text;
    int pictures;
    int letters;
  };
  // Spaces are not counted: "I ❤️ you" is one picture and four letters. A joined family or couple
  // counts as one picture. Signs such as © and ™ without a selector stay text, so that case has no
  // pictures and seven glyphs, while U+26A1 is a picture even without one.
  const Case cases[] = {
      {"I \u2764\uFE0F you", 1, 4},
      {"\u2764\uFE0F\u200D\U0001F525", 1, 0},
      {"\U0001F469\u200D\u2764\uFE0F\u200D\U0001F468 and \U0001F44D", 2, 3},
      {"\U0001F3C3\U0001F3FD\u200D\u2642\uFE0F go", 1, 2},
      {"hi \U0001F600", 1, 2},
      {"\U0001F602", 1, 0},
      {"\u26A1 ok", 1, 2},
      {"\U0001F44B\U0001F3FD hey", 1, 3},
      {"\u00A9 2024 \u2122 \u2194", 0, 7},
      {"See you at nine", 0, 12},
  };
  const int id = addChat("private", {alice, bob});
  appShots = true;
  show();
  for (const Case& c : cases) {
    // Each case becomes the newest message of the same chat, and refetch() brings it into the row.
    say(id, bob, QString::fromUtf8(c.text), clk.now());
    refetch();
    ChatTile* row = tile(id);
    ASSERT_NE(row, nullptr) << c.text;
    // Selectors are left out of the comparison on both sides. It must hold before the counts mean
    // anything, because a shortened preview would have fewer glyphs.
    ASSERT_EQ(row->shownPreview().join(' ').remove(QChar(0xFE0F)),
              QString::fromUtf8(c.text).remove(QChar(0xFE0F)));
    const DrawnGlyphs drawn = drawnGlyphs(row->previewGlyphs(), row->previewPictures());
    EXPECT_EQ(drawn.colour.size(), c.pictures) << c.text << ": " << drawn.colour.join(' ').toStdString();
    EXPECT_EQ(drawn.text.size(), c.letters) << c.text << ": " << drawn.text.join(' ').toStdString();
  }
}

}  // namespace
}  // namespace lk::test
