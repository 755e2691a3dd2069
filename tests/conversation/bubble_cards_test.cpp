// Cards in their bubbles in the app's window: poll, checklist and contact
// cards sit inside the bubble's edges, their time rows take the bubble's
// meta colour, and a poll keeps everything inside its bubble after a vote.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <cstdlib>

#include "attachments/contact_card.h"
#include "attachments/poll_card.h"
#include "conversation/bubble.h"
#include "conversation/menu_support.h"
#include "kit/hold.h"
#include "media/voice_player.h"
#include "server/store.h"
#include "shared/time_row.h"

namespace lk::test {
namespace {

class BubbleCardsTest : public MenuFixture {
 protected:
  int seed(int chat, int from, const QString& kind, const QString& text, const QString& meta = {}) {
    lk::test::Message& m = server.store().addMessage(chat, from, text);
    m.kind = kind;
    m.createdAt = clk.now() - 60'000 + m.id;
    if (!meta.isEmpty()) m.extra.insert(QStringLiteral("meta"), meta);
    if (kind == "poll") {
      // The server counts votes into the result it keeps.
      const QJsonObject none{{"n", 0}, {"me", false}, {"v", QJsonArray()}};
      m.extra.insert(QStringLiteral("poll"), QJsonObject{{"total", 0}, {"opts", QJsonArray{none, none}}});
    }
    return m.id;
  }
  Bubble* bubbleOf(int id) const {
    QWidget* r = row(id);
    return r ? r->findChild<Bubble*>() : nullptr;
  }
  // The rectangle of w in the coordinates of `in`.
  static QRect rectIn(const QWidget* w, const QWidget* in) { return QRect(w->mapTo(in, QPoint()), w->size()); }
};

const QString kPoll = QStringLiteral(
    R"({"q":"Where shall we meet for the walk on Saturday?","opts":[{"t":"At the old bridge"},{"t":"By the lake"}],"multi":false,"anon":false})");
const QString kChecklist = QStringLiteral(R"({"title":"Packing","items":[{"t":"Boots"},{"t":"Water"}]})");

// Each card lies inside its bubble with room at the edges, and its time row
// reads in the bubble's meta colour, on my bubble and on theirs.
TEST_F(BubbleCardsTest, CardsSitInsideTheBubbleWithItsMetaColour) {
  const int chat = chatWith(bob);
  struct Case {
    const char* name;
    int from;
    QString kind, text, meta;
  };
  const Case cases[] = {
      {"my poll", alice, "poll", kPoll, {}},
      {"their poll", bob, "poll", kPoll, {}},
      {"my checklist", alice, "checklist", kChecklist, {}},
      {"their checklist", bob, "checklist", kChecklist, {}},
      {"my contact", alice, "contact", QString(), "carol@example|Carol"},
      {"their contact", bob, "contact", QString(), "carol@example|Carol"},
  };
  QList<int> ids;
  for (const Case& c : cases)
    ids.append(seed(chat, c.from, c.kind, c.text, c.meta));
  const int voice = seed(chat, alice, "voice", QString());
  server.store().message(voice)->extra.insert(
      QStringLiteral("file"), server.store().addFile(QByteArray(64, 'x'), "v.ogg", "audio/ogg", alice).toJson());
  appShots = true;
  openAt(chat, {kWideWindow.width(), 2400}, Brightness::light);
  for (int i = 0; i < int(std::size(cases)); ++i) {
    const Case& c = cases[i];
    view->goTo(ids[i]);
    Bubble* b = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (b = bubbleOf(ids[i])) != nullptr; })) << c.name;
    QWidget* frame = b->frame();
    const TextColors& ink = ChatTheme::of(b).text;
    QWidget* card = c.kind == "poll"        ? b->findChild<PollCard*>()
                    : c.kind == "checklist" ? b->findChild<QWidget*>("checklistCard")
                                            : static_cast<QWidget*>(b->findChild<ContactCard*>());
    ASSERT_TRUE(card) << c.name;
    const QRect inFrame = rectIn(card, frame);
    EXPECT_GE(inFrame.left(), 8) << c.name;
    EXPECT_GE(inFrame.top(), 8) << c.name;
    EXPECT_LE(inFrame.right(), frame->width() - 1 - 8) << c.name;
    EXPECT_LE(inFrame.bottom(), frame->height() - 1 - 4) << c.name;
    auto* time = b->findChild<TimeRow*>();
    ASSERT_TRUE(time) << c.name;
    EXPECT_EQ(time->color(), c.from == alice ? ink.mineMeta : ink.subtle) << c.name;
  }
  Bubble* v = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (v = bubbleOf(voice)) != nullptr; }));
  auto* time = v->findChild<TimeRow*>();
  ASSERT_TRUE(time);
  EXPECT_EQ(time->color(), ChatTheme::of(v).text.mineMeta) << "my voice message";
}

// A round video has no bubble: its time sits on a chip over the wallpaper,
// and reads there in both themes, as the day chips' text does.
TEST_F(BubbleCardsTest, ARoundVideosTimeReadsOnItsChip) {
  for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
    const int chat = chatWith(bob);
    const int id = seed(chat, bob, "round", {});
    server.store().messagesIn(chat).last()->extra.insert(
        QStringLiteral("file"),
        server.store().addFile(QByteArray(64, 'x'), QStringLiteral("round.mp4"), QStringLiteral("video/mp4"), bob)
            .toJson());
    appShots = true;
    openAt(chat, kWideWindow, brightness);
    Bubble* b = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (b = bubbleOf(id)) != nullptr; }));
    auto* time = b->findChild<TimeRow*>();
    ASSERT_TRUE(time && time->isVisible());
    appWindow->settle();
    const QImage shot = window()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage chip = shot.copy(QRect(time->mapTo(window(), QPoint()), time->size()));
    // Under the time the chip's fill is the commonest colour; the glyphs stand off it.
    QHash<QRgb, int> counts;
    for (int y = 0; y < chip.height(); ++y)
      for (int x = 0; x < chip.width(); ++x)
        ++counts[chip.pixel(x, y)];
    QRgb fill = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
      if (it.value() > counts.value(fill)) fill = it.key();
    int ink = 0;
    for (int y = 0; y < chip.height(); ++y)
      for (int x = 0; x < chip.width(); ++x)
        if (std::abs(qGray(chip.pixel(x, y)) - qGray(fill)) >= 80) ++ink;
    EXPECT_GE(ink, 20) << (brightness == Brightness::light ? "light" : "dark") << ": the time is lost on its chip";
  }
}

// After a vote on my own poll, in a wide and a narrow window, the results,
// the footer and the time row all stay inside the bubble, and the footer's
// items keep to one line each.
TEST_F(BubbleCardsTest, APollAfterAVoteStaysInsideItsBubble) {
  for (const QSize size : {kWideWindow, kNarrowWindow}) {
    const int chat = chatWith(bob);
    const int id = seed(chat, alice, "poll", kPoll);
    appShots = true;
    openAt(chat, size, Brightness::dark);
    AppWindow& w = *appWindow;
    auto* card = bubbleOf(id) ? bubbleOf(id)->findChild<PollCard*>() : nullptr;
    ASSERT_TRUE(card);
    ASSERT_EQ(card->optionRows().size(), 2);
    ASSERT_TRUE(w.click(card->optionRows()[0]));
    const QString path = QStringLiteral("/messages/%1/vote").arg(id);
    ASSERT_TRUE(waitUntil([&] {
      card = bubbleOf(id) ? bubbleOf(id)->findChild<PollCard*>() : nullptr;
      return card && card->texts().contains("1 vote") && card->takeBack();
    })) << size.width() << ": " << (card ? card->texts().join(", ").toStdString() : "no card");
    w.settle();
    Bubble* b = bubbleOf(id);
    QWidget* r = row(id);
    QWidget* frame = b->frame();
    const QRect bounds = frame->rect();
    auto inside = [&](const QWidget* piece, const char* what) {
      ASSERT_TRUE(piece) << what;
      EXPECT_TRUE(piece->isVisible()) << what;
      const QRect at = rectIn(piece, frame);
      EXPECT_TRUE(bounds.contains(at)) << size.width() << ": " << what << " at " << at.x() << "," << at.y()
                                       << " " << at.width() << "x" << at.height() << " in "
                                       << bounds.width() << "x" << bounds.height();
    };
    for (QWidget* option : card->optionRows())
      inside(option, "an option");
    inside(card->takeBack(), "take the vote back");
    inside(card->closeLink(), "close poll");
    auto* time = b->findChild<TimeRow*>();
    inside(time, "the time row");
    EXPECT_TRUE(QRect(QPoint(), r->size()).contains(rectIn(time, r))) << "the row holds the time";
    for (QLabel* l : card->findChildren<QLabel*>()) {
      if (!l->isVisible()) continue;
      inside(l, qPrintable(l->text()));
      if (l->text() == "1 vote") {
        EXPECT_LT(l->height(), 2 * QFontMetrics(l->font()).height()) << "one line";
      }
    }
    for (QPushButton* link : {card->takeBack(), card->closeLink()})
      EXPECT_GE(link->width(), link->sizeHint().width()) << qPrintable(link->text());
    shoot(QStringLiteral("poll-voted-%1").arg(size.width()));
  }
}

// Votes cast elsewhere reach the open chat's poll as the server counts them,
// on the poll's own side and on a voter's.
TEST_F(BubbleCardsTest, VotesCastElsewhereShowOnTheOpenPoll) {
  for (const int from : {alice, bob}) {
    SCOPED_TRACE(from == alice ? "my poll" : "their poll");
    const int chat = chatWith(bob);
    const int id = seed(chat, from, "poll", kPoll);
    appShots = true;
    openAt(chat, kWideWindow, Brightness::light);
    PollCard* card = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      Bubble* b = bubbleOf(id);
      return b && (card = b->findChild<PollCard*>()) != nullptr;
    }));
    EXPECT_TRUE(card->texts().contains("No votes yet"));
    // Carol votes for the lake; the server tells the chat.
    lk::test::Message& m = *server.store().message(id);
    const QJsonObject none{{"n", 0}, {"me", false}, {"v", QJsonArray()}};
    const QJsonObject carols{{"n", 1}, {"me", false}, {"v", QJsonArray{"Carol"}}};
    m.extra.insert(QStringLiteral("poll"), QJsonObject{{"total", 1}, {"opts", QJsonArray{none, carols}}});
    StatePeer::handleEvent(*app, QJsonObject{{"type", "message.edit"}, {"payload", m.toJson()}});
    EXPECT_TRUE(waitUntil([&] {
      Bubble* b = bubbleOf(id);
      PollCard* now = b ? b->findChild<PollCard*>() : nullptr;
      return now && now->texts().contains("1 vote");
    }));
  }
}

}  // namespace
}  // namespace lk::test
