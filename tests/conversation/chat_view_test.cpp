// The chat view against the real AppState and the test server: first load,
// unread bar, read mark, errors, paging, goTo, the draft at close, screenshots.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QJsonArray>
#include <QFontMetricsF>
#include <QImage>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextLayout>

#include <cstring>

#include "base/crypto.h"
#include "base/i18n.h"
#include "base/prefs.h"
#include "common/list_rows.h"
#include "common/pixels.h"
#include "communities/secret.h"
#include "conversation/bubble.h"
#include "conversation/chat_header.h"
#include "conversation/chat_support.h"
#include "conversation/composer.h"
#include "conversation/message_list.h"
#include "conversation/mic_button.h"
#include "conversation/reactions.h"
#include "conversation/reply.h"
#include "conversation/text_tail.h"
#include "core/chat_order.h"
#include "core/seal.h"
#include "kit/glass.h"
#include "kit/hold.h"
#include "kit/menu.h"
#include "kit/motion_views.h"
#include "kit/rows.h"
#include "kit/skeleton.h"
#include "kit/wallpapers.h"
#include "media/album.h"
#include "server/secret_routes.h"
#include "server/send_routes.h"
#include "server/store.h"
#include "shared/chat_text.h"
#include "shared/time_row.h"

namespace lk::test {
namespace {

// How far a blur taken step by step may differ from one taken at once.
constexpr int kEdgeTolerance = 3;

class ChatViewTest : public ChatViewFixture {
 protected:
  int chatWith(int other) { return addChat("private", {alice, other}); }
  void seedTexts(int chat, int count, qint64 step = 45'000) {
    history::seedLong(server.store(), chat, alice, bob, count, clk.now() - count * step - 60'000, step);
  }
  // A chat with bob of count texts, open in the app's window as the case shows it.
  int openTexts(const WindowLook& look, int count) {
    const int chat = chatWith(bob);
    seedTexts(chat, count);
    openInApp(chat, look.brightness, look.size);
    app->openChat(chat);
    return chat;
  }
  // Photos that alice sent together, a second apart.
  QList<int> seedPhotos(int chat, int count, qint64 at, const QString& album) {
    QList<int> ids;
    for (int i = 0; i < count; ++i) {
      Message& m = server.store().addMessage(chat, alice, QString());
      m.kind = QStringLiteral("photo");
      m.createdAt = at + i * 1000;
      m.extra.insert(QStringLiteral("meta"), album);
      m.extra.insert(QStringLiteral("file"),
                     server.store()
                         .addFile(QByteArray(64, 'x'), QStringLiteral("p%1.jpg").arg(i),
                                  QStringLiteral("image/jpeg"), alice)
                         .toJson());
      ids.append(m.id);
    }
    return ids;
  }
  // The run the album row of key shows, -1 without one.
  int runShown(const QString& key) const {
    QWidget* r = view->list()->widgetFor(key);
    auto* album = r ? r->findChild<AlbumBubble*>() : nullptr;
    return album ? int(album->run().size()) : -1;
  }
  // A message stored on the server now and sent live as the socket hands it on; its id.
  qint64 live(int chat, int sender, const QString& text) {
    Message& m = server.store().addMessage(chat, sender, text);
    m.createdAt = clk.now();
    const qint64 id = m.id;
    StatePeer::handleEvent(*app, QJsonObject{{"type", "message.new"}, {"payload", m.toJson()}});
    processEvents();
    return id;
  }
  // A message arriving at the newest end: a copy of the newest but for its id,
  // or a text from bob.
  void arrives(int chat, const QString& text = {}) {
    QList<lk::Message> list = app->messages.value(chat);
    lk::Message m = list.last();
    if (!text.isEmpty()) {
      m = lk::Message();
      m.chatId = chat;
      m.senderId = bob;
      m.text = text;
    }
    m.id = list.last().id + 1;
    m.createdAt = clk.now();
    list.append(m);
    app->messages.insert(chat, list);
    app->notify(Change::History, chat);
    processEvents();
  }
};

// However nearly a text fills its bubble, at any window width, the time never
// covers its last line: the tail sits after the drawn line or on a line of its own.
TEST_F(ChatViewTest, TheTimeNeverCoversTheLastLine) {
  const int chat = chatWith(bob);
  QString t;
  for (int words = 0; words < 24; ++words) {
    t += words % 3 == 0   ? QStringLiteral("allotment ")
         : words % 3 == 1 ? QStringLiteral("of ")
                          : QStringLiteral("today? ");
    say(chat, words % 2 ? alice : bob, t.trimmed(), clk.now() - 100'000 + words * 1000);
  }
  open(chat, Brightness::dark, {1000, 2400});
  // The last line as painted at the view's width, laid out apart from the view.
  auto drawnLast = [](const TextTail* tt) {
    QTextLayout layout(tt->text(), tt->drawnFont());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    double last = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(tt->width());
      last = line.naturalTextWidth();
    }
    layout.endLayout();
    return last;
  };
  int checked = 0, covered = 0;
  for (int width = 1000; width >= 380; width -= width > 760 ? 240 : 20) {
    root->resize(width, 2400);
    view->setGeometry(root->rect());
    processEvents();
    for (TextTail* tt : view->findChildren<TextTail*>("text-tail")) {
      if (!tt->isVisibleTo(view.get()) || !tt->tail()) continue;
      const QSizeF drawn = tt->textSize(tt->width());
      ++checked;
      const QRect tail = tt->tail()->geometry();
      // Below the last line box (pixel rounding aside), or after the drawn line.
      if (tail.top() + 1 < drawn.height() && tail.left() < drawnLast(tt)) {
        ++covered;
        ADD_FAILURE() << "at " << width << ": " << tt->text().toStdString();
      }
    }
  }
  EXPECT_GT(checked, 200);
  EXPECT_EQ(covered, 0);
}

TEST_F(ChatViewTest, UnreadBarAndReadMark) {
  struct Case {
    const char* name;
    int messages;
    bool fifthMine;
    bool bar;
  } cases[] = {
      {"from someone else", 10, false, true}, {"my own", 10, true, false}, {"four loaded", 4, false, false}};
  for (const Case& c : cases) {
    const int chat = chatWith(bob);
    QList<int> ids;
    for (int i = 0; i < c.messages; ++i) {
      const bool mine = c.fifthMine && i == c.messages - 5;
      ids.append(say(chat, mine ? alice : bob, QStringLiteral("m%1").arg(i), clk.now() - 100'000 + i * 1000));
    }
    viewerKeys(chat).insert("unread", 5);
    open(chat);
    const std::optional<qint64> expected =
        c.bar ? std::optional<qint64>(ids.at(c.messages - 5)) : std::optional<qint64>();
    EXPECT_EQ(view->state().unreadAnchor, expected) << c.name;
    if (c.bar) {
      auto* r = qobject_cast<MessageRow*>(row(ids.at(c.messages - 5)));
      ASSERT_NE(r, nullptr) << c.name;
      EXPECT_NE(r->unreadBar(), nullptr) << c.name;
    }
    EXPECT_TRUE(waitUntil([&] {
      return asked("POST", QStringLiteral("/chats/%1/read").arg(chat)).size() == 1;
    })) << c.name
        << ": the read mark follows the first page";
  }
}

TEST_F(ChatViewTest, FailedFirstLoadShowsTheErrorAndMarksNothingRead) {
  const int chat = chatWith(bob);
  say(chat, bob, "hi", clk.now() - 1000);
  run(app->refreshChats());
  server.fault(QStringLiteral("/api/v1/chats/%1/messages").arg(chat),
               Response::json(QJsonObject{{"error", "boom"}}, 500));
  open(chat, Brightness::dark, {720, 780}, false);
  EXPECT_EQ(view->state().loadError, QStringLiteral("Boom"));
  auto* text = view->findChild<QLabel*>("loadError");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), "Boom");
  EXPECT_TRUE(text->isVisible());
  EXPECT_FALSE(view->list()->isVisible());
  processEvents(50ms);
  EXPECT_TRUE(asked("POST", QStringLiteral("/chats/%1/read").arg(chat)).isEmpty());
}

TEST_F(ChatViewTest, ReopenedChatDrawsItsListInTheFirstFrame) {
  const int chat = chatWith(bob);
  seedTexts(chat, 30);
  open(chat);
  view.reset();
  // The newest page is asked again; its answer is held back.
  server.fault(QStringLiteral("/api/v1/chats/%1/messages").arg(chat), Response::stall());
  open(chat, Brightness::dark, {720, 780}, false, false);
  EXPECT_TRUE(view->state().loading);
  EXPECT_EQ(view->findChild<MessagesSkeleton*>(), nullptr);
  EXPECT_TRUE(view->list()->isVisible());
  EXPECT_GT(view->list()->realisedCount(), 3);
  // The fault holds the request only once it has come in.
  ASSERT_TRUE(waitUntil([this] { return server.stalledCount() > 0; }));
  server.clearFaults();
  server.releaseStalled(Response::json(QJsonArray()));
  EXPECT_TRUE(waitUntil([this] { return !view->state().loading; }));
}

// The first frame is laid out at the composer's own height: the newest row
// stands where it stays once the view has settled.
TEST_F(ChatViewTest, TheFirstFrameStandsAtTheComposersHeight) {
  const int chat = chatWith(bob);
  seedTexts(chat, 30);
  open(chat);
  view.reset();
  server.fault(QStringLiteral("/api/v1/chats/%1/messages").arg(chat), Response::stall());
  view = std::make_unique<ChatView>(*app, chat, true, root.get());
  view->setGeometry(root->rect());
  view->show();
  const qint64 newest = app->messages.value(chat).last().id;
  ASSERT_NE(row(newest), nullptr);
  const double height = view->state().composerHeight;
  EXPECT_EQ(height, view->composer()->sizeHint().height());
  const int y = row(newest)->mapTo(view.get(), QPoint(0, 0)).y();
  processEvents();
  EXPECT_EQ(view->state().composerHeight, height);
  ASSERT_NE(row(newest), nullptr);
  EXPECT_EQ(row(newest)->mapTo(view.get(), QPoint(0, 0)).y(), y);
  ASSERT_TRUE(waitUntil([this] { return server.stalledCount() > 0; }));
  server.clearFaults();
  server.releaseStalled(Response::json(QJsonArray()));
  EXPECT_TRUE(waitUntil([this] { return !view->state().loading; }));
}

TEST_F(ChatViewTest, FirstOpenShowsTheSkeletonUntilThePageArrives) {
  const int chat = chatWith(bob);
  run(app->refreshChats());
  server.fault(QStringLiteral("/api/v1/chats/%1/messages").arg(chat), Response::stall());
  open(chat, Brightness::dark, {720, 780}, false, false);
  EXPECT_NE(view->findChild<MessagesSkeleton*>(), nullptr) << "no list yet";
  ASSERT_TRUE(waitUntil([this] { return server.stalledCount() > 0; }));
  server.clearFaults();
  server.releaseStalled(Response::json(QJsonArray()));
  ASSERT_TRUE(waitUntil([this] { return !view->state().loading; }));
  processEvents();
  EXPECT_EQ(view->findChild<MessagesSkeleton*>(), nullptr);
  auto* note = view->findChild<QLabel*>("emptyNote");
  ASSERT_NE(note, nullptr) << "no messages on the server";
  // The chip holds its text on one line.
  EXPECT_LT(note->height(), 2 * note->fontMetrics().height());
}

TEST_F(ChatViewTest, OlderPagesNearTheOldestAndNoneAfterTheEnd) {
  const int chat = chatWith(bob);
  seedTexts(chat, 119);  // a page of 60, then one of 59
  open(chat);
  ASSERT_EQ(app->messages.value(chat).size(), 60);
  const qint64 oldest = app->messages.value(chat).first().id;
  // Far from the oldest row nothing is asked; half the 400 px from it (far past 40) the older page is.
  ASSERT_GT(view->list()->maxOffset(), 3 * message_list::kOlderPx);
  for (double at = 0; at < view->list()->maxOffset() - 2.5 * message_list::kOlderPx; at += 50) {
    view->list()->setOffset(at);
    processEvents();
  }
  processEvents(50ms);
  EXPECT_EQ(olderGets(chat), 0);
  view->list()->setOffset(view->list()->maxOffset() - message_list::kOlderPx / 2);
  ASSERT_TRUE(waitUntil([&] { return app->messages.value(chat).size() == 119; }));
  const QStringList older = historyGets(chat).filter("before=");
  ASSERT_EQ(older.size(), 1);
  EXPECT_TRUE(older.first().endsWith(QStringLiteral("before=%1").arg(oldest))) << older.first().toStdString();
  processEvents();
  view->list()->setOffset(view->list()->maxOffset());
  processEvents(50ms);
  EXPECT_EQ(olderGets(chat), 1) << "a 59-message page ended the history";
}

// Older pages land above what is read: the row being read stays where it is
// and keeps its widget, nothing on screen is painted again, and the history
// keeps every message once, in order, across the page borders.
TEST_F(ChatViewTest, OlderPagesLandAboveTheRowBeingRead) {
  const int chat = chatWith(bob);
  seedTexts(chat, 150);  // pages of 60, 60 and 30
  const QList<qint64> all = [&] {
    QList<qint64> ids;
    for (Message* m : server.store().messagesIn(chat))
      ids.append(m->id);
    return ids;
  }();
  open(chat);
  VirtualList* list = view->list();
  const auto expectHistory = [&](int count) {
    QList<qint64> ids;
    for (const lk::Message& m : app->messages.value(chat))
      ids.append(m.id);
    EXPECT_EQ(ids, all.mid(all.size() - count)) << "in order, none twice, none lost";
    EXPECT_EQ(list->count(), count + 2);
  };
  // Paints that reach the rows and the header.
  struct Paints : QObject {
    int count = 0;
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Paint && o->isWidgetType() &&
          (qobject_cast<MessageRow*>(o) || qobject_cast<ChatHeader*>(o)))
        ++count;
      return false;
    }
  } paints;

  // At the newest end a page lands off screen: nothing shown is painted again.
  processEvents();
  qApp->installEventFilter(&paints);
  run(app->loadHistory(chat, true));
  processEvents();
  qApp->removeEventFilter(&paints);
  expectHistory(120);
  EXPECT_EQ(paints.count, 0);

  // Scrolled near the oldest row, the next page is asked for and held back.
  const QString pattern = QStringLiteral("/api/v1/chats/%1/messages").arg(chat);
  server.fault(pattern, Response::stall());
  list->setOffset(list->maxOffset() - message_list::kOlderPx / 2);
  processEvents();
  ASSERT_TRUE(waitUntil([this] { return server.stalledCount() == 1; }));
  // The row across the middle of the screen is the one being read.
  const int middle = list->viewport()->height() / 2;
  QHash<QString, QWidget*> shown;
  QString readKey;
  const auto [first, last] = list->visibleRange();
  for (int i = first; i <= last; ++i) {
    const QString key = list->keyAt(i);
    QWidget* r = list->widgetFor(key);
    shown.insert(key, r);
    const QRect at = list->rowRect(r);
    if (at.top() <= middle && at.bottom() >= middle) readKey = key;
  }
  ASSERT_FALSE(readKey.isEmpty());
  QWidget* read = shown.value(readKey);
  const int readY = list->rowRect(read).y();

  QJsonArray page;
  for (qsizetype i = all.size() - 121; i >= all.size() - 150; --i)
    page.append(server.store().messagesIn(chat).at(i)->toJson());
  server.clearFaults();
  server.releaseStalled(Response::json(page));
  ASSERT_TRUE(waitUntil([&] { return app->messages.value(chat).size() == 150; }));
  processEvents();
  expectHistory(150);
  EXPECT_EQ(list->widgetFor(readKey), read) << "the row being read is not made again";
  EXPECT_EQ(list->rowRect(read).y(), readY) << "and stays where it was";
  // Every row shown stays; the oldest before the page hands its day chip to
  // the page's oldest message when the page ends on the same day.
  const QList<lk::Message> loaded = app->messages.value(chat);
  const QString oldBorder = message_list::keyAt(loaded, 120);
  for (auto it = shown.cbegin(); it != shown.cend(); ++it) {
    if (it.key() == message_list::kTopPad) continue;
    EXPECT_EQ(list->widgetFor(it.key()), it.value()) << it.key().toStdString();
  }
  ASSERT_TRUE(shown.contains(oldBorder));
  const bool sameDay = i18n::dayHeader(loaded.at(29).createdAt) == i18n::dayHeader(loaded.at(30).createdAt);
  auto* border = qobject_cast<MessageRow*>(list->widgetFor(oldBorder));
  ASSERT_NE(border, nullptr);
  EXPECT_EQ(border->dayChip() != nullptr, !sameDay);
  EXPECT_EQ(border->height(), border->heightForWidth(border->width())) << "measured again without it";
  list->setOffset(list->maxOffset());
  processEvents();
  auto* oldest = qobject_cast<MessageRow*>(list->widgetFor(message_list::keyAt(loaded, 150)));
  ASSERT_NE(oldest, nullptr);
  EXPECT_NE(oldest->dayChip(), nullptr);
  // A short page ended the history: nothing more is asked.
  processEvents(50ms);
  EXPECT_EQ(olderGets(chat), 2);
  expectHistory(150);
}

// A page whose border splits an album: once its older photos land, the album
// is one row again, keyed and drawn at its newest photo with the whole run,
// and the rows below it keep their widgets and places.
TEST_F(ChatViewTest, AnOlderPageJoinsTheAlbumItsBorderSplit) {
  const int chat = chatWith(bob);
  const qint64 start = clk.now() - 100 * 45'000;
  history::seedLong(server.store(), chat, alice, bob, 10, start, 45'000);
  const QList<int> photos = seedPhotos(chat, 3, start + 11 * 45'000, QStringLiteral("album:split"));
  history::seedLong(server.store(), chat, alice, bob, 58, start + 12 * 45'000, 45'000);
  open(chat);
  VirtualList* list = view->list();
  const auto key = [](const char* prefix, int id) {
    return QString::fromLatin1(prefix) + QString::number(id);
  };
  // The first page ends in the album's two newest photos.
  ASSERT_EQ(app->messages.value(chat).size(), 60);
  EXPECT_EQ(list->indexOf(key("album", photos[1])), 59);
  const QString pattern = QStringLiteral("/api/v1/chats/%1/messages").arg(chat);
  server.fault(pattern, Response::stall());
  list->setOffset(list->maxOffset());
  processEvents();
  ASSERT_TRUE(waitUntil([this] { return server.stalledCount() == 1; }));
  ASSERT_NE(list->widgetFor(key("album", photos[1])), nullptr);
  EXPECT_EQ(runShown(key("album", photos[1])), 2);
  QHash<QString, int> below;
  for (auto [k, r] : rowsOnScreen(*list).asKeyValueRange()) {
    if (k.startsWith(QLatin1String("in"))) below.insert(k, r->y());
  }
  ASSERT_FALSE(below.isEmpty());
  const QHash<QString, QWidget*> shown = rowsOnScreen(*list);

  // The older page: ten texts and the album's first photo.
  QJsonArray page;
  const QList<Message*> stored = server.store().messagesIn(chat);
  for (qsizetype i = stored.size() - 61; i >= 0; --i)
    page.append(stored.at(i)->toJson());
  server.clearFaults();
  server.releaseStalled(Response::json(page));
  ASSERT_TRUE(waitUntil([&] { return app->messages.value(chat).size() == 71; }));
  processEvents();
  EXPECT_EQ(list->count(), 73);
  EXPECT_EQ(list->indexOf(key("album", photos[0])), 59);
  EXPECT_EQ(list->indexOf(key("gap", photos[1])), 60);
  EXPECT_EQ(list->indexOf(key("gap", photos[0])), 61);
  EXPECT_EQ(list->widgetFor(key("album", photos[1])), nullptr) << "the split album's row is gone";
  EXPECT_EQ(runShown(key("album", photos[0])), 3);
  for (auto [k, y] : below.asKeyValueRange()) {
    EXPECT_EQ(list->widgetFor(k), shown.value(k)) << k.toStdString();
    if (QWidget* r = list->widgetFor(k)) {
      EXPECT_EQ(r->y(), y) << k.toStdString();
    }
  }
}

// Scrolled a wheel notch at a time to the top of what is loaded, the reader sees the
// older page come in under the header: the rows it brings and the header's
// glass over them are painted, and the header shows what lies under it now;
// the rows that stay, clear of the glass, and the composer's glass are left
// as they were.
TEST_F(ChatViewTest, AnOlderPageAtTheTopRepaintsOnlyWhatItBrings) {
  const int chat = chatWith(bob);
  seedTexts(chat, 150);  // pages of 60, 60 and 30
  openInApp(chat, Brightness::light, kWideWindow);
  VirtualList* list = view->list();
  ASSERT_EQ(app->messages.value(chat).size(), 60);
  const QString pattern = QStringLiteral("/api/v1/chats/%1/messages").arg(chat);
  server.fault(pattern, Response::stall());
  // Up in steps of a wheel's notch.
  for (int step = 0; step < 200 && list->offset() < list->maxOffset(); ++step) {
    list->setOffset(list->offset() + VirtualList::kWheelStep);
    processEvents();
  }
  ASSERT_EQ(list->offset(), list->maxOffset());
  ASSERT_TRUE(waitUntil([this] { return server.stalledCount() == 1; }));
  // At rest: the blur drawn moved with the scroll and the day chip settle.
  clk.advance(Backdrop::kSettle);
  appWindow->settle();
  clk.advance(2s);
  appWindow->settle();

  auto* top = view->findChild<EdgeBlur*>(QStringLiteral("topBlur"));
  ASSERT_NE(top, nullptr);
  QList<Backdrop*> header{top}, below;
  for (Backdrop* b : view->findChildren<Backdrop*>()) {
    if (!b->isVisible() || b == top) continue;
    if (view->findChild<WindowCorner*>()->isAncestorOf(b))
      header.append(b);
    else if (b->objectName() == QLatin1String("bottomBlur") || b->objectName() == QLatin1String("composerField"))
      below.append(b);
  }
  ASSERT_GE(header.size(), 2);
  ASSERT_EQ(below.size(), 2);
  const auto blurs = [](const QList<Backdrop*>& views) {
    int n = 0;
    for (const Backdrop* b : views)
      n += b->captures();
    return n;
  };
  const int headerBlurs = blurs(header);
  const int belowBlurs = blurs(below);
  const QHash<QString, QWidget*> shown = rowsOnScreen(*list);
  const QString oldest = message_list::keyAt(app->messages.value(chat), 60);
  // Rows clear of every glass and blurred edge (they repaint with what lies
  // under them), but the oldest one, which meets the page.
  QRegion covered;
  for (const Backdrop* b : view->findChildren<Backdrop*>()) {
    if (b->isVisible()) covered += QRect(b->mapTo(view.get(), QPoint(0, 0)), b->size());
  }
  QSet<QWidget*> still;
  for (auto it = shown.cbegin(); it != shown.cend(); ++it) {
    QWidget* r = it.value();
    if (it.key() != oldest && it.key() != message_list::kTopPad &&
        !covered.intersects(QRect(r->mapTo(view.get(), QPoint(0, 0)), r->size())))
      still.insert(r);
  }
  ASSERT_GE(still.size(), 4);
  struct Paints : QObject {
    QSet<QWidget*> watched;
    int count = 0;
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Paint && o->isWidgetType()) {
        for (QWidget* w = static_cast<QWidget*>(o); w; w = w->parentWidget()) {
          if (watched.contains(w)) {
            ++count;
            break;
          }
        }
      }
      return false;
    }
  } paints;
  paints.watched = still;
  qApp->installEventFilter(&paints);

  server.clearFaults();
  server.releaseStalled(Response::json(secondPage(chat)));
  ASSERT_TRUE(waitUntil([&] { return app->messages.value(chat).size() == 120; }));
  appWindow->settle();
  qApp->removeEventFilter(&paints);

  EXPECT_EQ(paints.count, 0) << "rows that stay, clear of the glass, were painted again";
  for (QWidget* r : std::as_const(still))
    EXPECT_TRUE(rowsOnScreen(*list).values().contains(r)) << "and keep their widgets";
  EXPECT_EQ(blurs(below), belowBlurs) << "nothing changed under the composer";
  EXPECT_GT(blurs(header), headerBlurs) << "the page's rows came in under the header";
  // The header as a render of the window made now shows it.
  const QImage onScreen =
      window()->screen()->grabWindow(window()->winId()).toImage().convertToFormat(QImage::Format_RGB32);
  const QImage rendered = window()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QRect band(view->mapTo(window(), QPoint(0, 0)), QSize(view->width(), top->height()));
  EXPECT_LE(worstDifference(onScreen.copy(band), rendered.copy(band)), kEdgeTolerance);
}

// Read at the top of what is loaded, an older page lands above the oldest
// row, which gives its day chip to the page: the list is laid out once for
// both, and every row then sits where a fresh layout from the rows read puts
// it (one against the next, at its own height) and takes a click there.
TEST_F(ChatViewTest, RowsAfterAnOlderPageAndItsRegroupedBorderSitAndTakeClicksInPlace) {
  for (const QSize size : {kWideWindow, kNarrowWindow}) {
    SCOPED_TRACE(size.width());
    const int chat = chatWith(bob);
    seedTexts(chat, 150);  // one day: the border row's chip goes to the page
    openInApp(chat, Brightness::light, size);
    VirtualList* list = view->list();
    server.fault(QStringLiteral("/api/v1/chats/%1/messages").arg(chat), Response::stall());
    for (int notch = 0; notch < 400 && list->offset() < list->maxOffset(); ++notch) {
      appWindow->wheel(appWindow->pointOf(list), QPoint(0, 120));
      clk.advance(100ms);
    }
    ASSERT_EQ(list->offset(), list->maxOffset());
    ASSERT_TRUE(waitUntil([this] { return server.stalledCount() == 1; }));
    appWindow->settle();
    const QString border = message_list::keyAt(app->messages.value(chat), 60);
    auto* borderRow = qobject_cast<MessageRow*>(list->widgetFor(border));
    ASSERT_NE(borderRow, nullptr) << "the oldest row is on screen";
    ASSERT_NE(borderRow->dayChip(), nullptr);
    const int borderHeight = borderRow->height();
    // The rows read below the border stay where they are.
    QHash<QString, QRect> read;
    for (auto [key, row] : rowsOnScreen(*list).asKeyValueRange()) {
      if (key != border && key != message_list::kTopPad) read.insert(key, list->rowRect(row));
    }
    ASSERT_GE(read.size(), 4);

    QSignalSpy ranges(list->verticalScrollBar(), &QScrollBar::rangeChanged);
    server.clearFaults();
    server.releaseStalled(Response::json(secondPage(chat)));
    ASSERT_TRUE(waitUntil([&] { return app->messages.value(chat).size() == 120; }));
    appWindow->settle();
    EXPECT_EQ(ranges.count(), 1) << "laid out once for the page and the border's new look";
    ASSERT_EQ(list->widgetFor(border), borderRow);
    EXPECT_EQ(borderRow->dayChip(), nullptr);
    EXPECT_LT(borderRow->height(), borderHeight) << "regrouped";
    for (auto [key, at] : read.asKeyValueRange()) {
      ASSERT_NE(list->widgetFor(key), nullptr) << key.toStdString();
      EXPECT_EQ(list->rowRect(list->widgetFor(key)), at) << key.toStdString();
    }
    // Reversed: index 0 at the bottom, each row right above the one before.
    const auto [first, last] = list->visibleRange();
    ASSERT_GT(last, list->indexOf(border)) << "rows of the page came on screen";
    QRegion glass;
    for (const Backdrop* b : view->findChildren<Backdrop*>()) {
      if (b->isVisible()) glass += QRect(b->mapTo(window(), QPoint(0, 0)), b->size());
    }
    int clicked = 0;
    for (int i = first; i <= last; ++i) {
      const QString key = list->keyAt(i);
      QWidget* row = list->widgetFor(key);
      ASSERT_NE(row, nullptr) << key.toStdString();
      const QRect at = list->rowRect(row);
      EXPECT_EQ(at.height(), row->heightForWidth(list->viewport()->width())) << key.toStdString();
      if (i > first) {
        EXPECT_EQ(at.bottom() + 1, list->rowRect(list->widgetFor(list->keyAt(i - 1))).top()) << key.toStdString();
      }
      const QRect shown = at & list->viewport()->rect();
      const QPoint point = appWindow->pointOf(list->viewport(), shown.center());
      if (key == message_list::kTopPad || shown.isEmpty() || glass.contains(point)) continue;
      QWidget* hit = appWindow->hitAt(point);
      EXPECT_TRUE(hit == row || row->isAncestorOf(hit)) << key.toStdString() << " got " << describeWidget(hit).toStdString();
      ++clicked;
    }
    EXPECT_GE(clicked, 4);
    view.reset();
  }
}

// Wheeled up to the top of what is loaded while the older page is slow to
// come, the jump-down button shows over the bottom blurred edge. Once the
// window has painted that, it paints nothing more until something changes:
// two glass panels in each other's reach do not wake each other for ever.
TEST_F(ChatViewTest, AtTheTopWaitingForAPageTheWindowGoesQuiet) {
  const int chat = chatWith(bob);
  seedTexts(chat, 150);
  openInApp(chat, Brightness::light, kNarrowWindow);
  VirtualList* list = view->list();
  server.fault(QStringLiteral("/api/v1/chats/%1/messages").arg(chat), Response::stall());
  for (int notch = 0; notch < 400 && list->offset() < list->maxOffset(); ++notch) {
    appWindow->wheel(appWindow->pointOf(list), QPoint(0, 120));
    clk.advance(100ms);
  }
  ASSERT_EQ(list->offset(), list->maxOffset()) << "the wheel over the messages scrolls them";
  ASSERT_TRUE(waitUntil([this] { return server.stalledCount() == 1; }));
  clk.advance(Backdrop::kSettle);
  appWindow->settle();
  clk.advance(2s);
  appWindow->settle();
  ASSERT_TRUE(view->findChild<QWidget*>(QStringLiteral("jumpDown"))->isVisible());
  // Bob writes meanwhile: the button counts it.
  StatePeer::handleEvent(*app, QJsonObject{{"type", "message.new"},
                                           {"payload", server.store().addMessage(chat, bob, "still there?").toJson()}});
  processEvents();

  struct Paints : QObject {
    int count = 0;
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Paint && o->isWidgetType()) ++count;
      return false;
    }
  } paints;
  qApp->installEventFilter(&paints);
  const bool quiet = fallsQuiet([&] { return paints.count; });
  qApp->removeEventFilter(&paints);
  EXPECT_TRUE(quiet) << paints.count << " paints and still painting";
  server.clearFaults();
  server.releaseStalled(Response::json(QJsonArray()));
}

// A page that arrives after its chat was closed, or another chat opened, is
// filed in its own chat's history and touches no view.
TEST_F(ChatViewTest, AnOlderPageAfterTheChatClosedTouchesNoView) {
  const int chat = chatWith(bob);
  const int other = chatWith(carol);
  seedTexts(chat, 130);
  seedTexts(other, 30);
  const QString pattern = QStringLiteral("/api/v1/chats/%1/messages").arg(chat);
  for (const bool switched : {false, true}) {
    SCOPED_TRACE(switched ? "another chat opened" : "closed");
    app->messages.remove(chat);
    app->historyDone.remove(chat);
    open(chat);
    ASSERT_EQ(app->messages.value(chat).size(), 60);
    const QList<lk::Message> before = app->messages.value(chat);
    server.fault(pattern, Response::stall());
    view->list()->setOffset(view->list()->maxOffset());
    ASSERT_TRUE(waitUntil([this] { return server.stalledCount() == 1; }));
    QHash<QString, QWidget*> rows;
    if (switched) {
      open(other, Brightness::dark, {720, 780}, false);
      rows = rowsOnScreen(*view->list());
    } else {
      view.reset();
    }
    server.clearFaults();
    server.releaseStalled(Response::json(secondPage(chat)));
    ASSERT_TRUE(waitUntil([&] { return app->messages.value(chat).size() == 120; }));
    processEvents();
    EXPECT_EQ(app->messages.value(chat).mid(60).last().id, before.last().id);
    EXPECT_EQ(app->messages.value(chat).at(60).id, before.first().id);
    if (switched) {
      EXPECT_EQ(view->chatId(), other);
      for (auto it = rows.cbegin(); it != rows.cend(); ++it)
        EXPECT_EQ(view->list()->widgetFor(it.key()), it.value()) << it.key().toStdString();
    }
  }
}

TEST_F(ChatViewTest, GoToLoadsOlderPagesCentresAndHighlights) {
  const int chat = chatWith(bob);
  seedTexts(chat, 60 * 11);
  const QList<int> all = [&] {
    QList<int> ids;
    for (Message* m : server.store().messagesIn(chat))
      ids.append(m->id);
    return ids;
  }();
  open(chat);
  const qint64 target = all.at(20);  // ten pages back
  run(view->goTo(target));
  EXPECT_EQ(olderGets(chat), 10);
  EXPECT_EQ(view->state().highlight, target);
  clk.advance(400);
  processEvents();
  QWidget* r = row(target);
  ASSERT_NE(r, nullptr);
  const int centre = r->mapTo(view.get(), r->rect().center()).y();
  EXPECT_NEAR(centre, view->height() / 2, r->height() / 2 + 2);
  EXPECT_TRUE(static_cast<MessageRow*>(r)->highlighted());
  clk.advance(799);
  processEvents();
  EXPECT_EQ(view->state().highlight, target) << "1200 ms from the scroll";
  clk.advance(1);
  processEvents();
  EXPECT_EQ(view->state().highlight, std::nullopt);
}

// Rows are found from the ids in their keys and runs are worked out where the
// rows stand: an album that grows on screen, an album at the far end after a
// jump there, and rows that keep their widgets and places while a message
// arrives far below.
TEST_F(ChatViewTest, AlbumsAndRowsFollowTheirKeysAcrossFarJumps) {
  const int chat = chatWith(bob);
  const qint64 start = clk.now() - 200 * 45'000 - 120'000;
  const QList<int> far = seedPhotos(chat, 3, start, QStringLiteral("album:far"));
  history::seedLong(server.store(), chat, alice, bob, 180, start + 60'000);
  const QList<int> near = seedPhotos(chat, 2, clk.now() - 30'000, QStringLiteral("album:near"));
  open(chat);
  VirtualList* list = view->list();
  const auto key = [](const char* prefix, int id) {
    return QString::fromLatin1(prefix) + QString::number(id);
  };
  EXPECT_EQ(list->indexOf(key("album", near[0])), 1);
  EXPECT_EQ(list->indexOf(key("gap", near[0])), 2);
  EXPECT_EQ(runShown(key("album", near[0])), 2);

  // A third photo joins the album on screen: the same row, the run redrawn.
  arrives(chat);
  const qint64 third = app->messages.value(chat).last().id;
  EXPECT_EQ(list->indexOf(key("album", near[0])), 1);
  EXPECT_EQ(list->indexOf(key("gap", near[1])), 2);
  EXPECT_EQ(list->indexOf(key("gap", near[0])), 3);
  EXPECT_EQ(list->indexOf(key("in", near[1])), -1);
  EXPECT_EQ(runShown(key("album", near[0])), 3);
  EXPECT_EQ(view->state().keys.value(third), key("album", near[0]));

  // The far album, past three older pages: drawn once at its newest photo.
  run(view->goTo(far[1]));
  clk.advance(400);
  processEvents();
  const int n = int(app->messages.value(chat).size());
  ASSERT_EQ(n, 3 + 180 + 3);
  EXPECT_EQ(list->count(), n + 2);
  EXPECT_EQ(view->state().highlight, far[0]) << "the run is highlighted through its first photo";
  const QString farKey = key("album", far[0]);
  QWidget* farRow = list->widgetFor(farKey);
  ASSERT_NE(farRow, nullptr);
  EXPECT_TRUE(static_cast<MessageRow*>(farRow)->highlighted());
  EXPECT_NE(static_cast<MessageRow*>(farRow)->dayChip(), nullptr) << "the oldest loaded message starts a day";
  EXPECT_EQ(runShown(farKey), 3);
  EXPECT_EQ(list->indexOf(farKey), n - 2);
  EXPECT_EQ(list->indexOf(key("gap", far[1])), n - 1);
  EXPECT_EQ(list->indexOf(key("gap", far[0])), n);
  EXPECT_EQ(list->indexOf(key("in", far[2])), -1);

  // A message far below: what is read stays where it is.
  const int y = list->rowRect(farRow).y();
  arrives(chat, QStringLiteral("far below"));
  EXPECT_EQ(list->widgetFor(farKey), farRow);
  EXPECT_EQ(list->rowRect(farRow).y(), y);
  EXPECT_EQ(list->indexOf(farKey), n - 1);
  EXPECT_EQ(runShown(farKey), 3);

  view->jumpToBottom();
  clk.advance(250);
  processEvents();
  const qint64 newest = app->messages.value(chat).last().id;
  EXPECT_NE(list->widgetFor(key("in", int(newest))), nullptr);
  EXPECT_EQ(list->indexOf(key("album", near[0])), 2);
  EXPECT_EQ(runShown(key("album", near[0])), 3);
}

TEST_F(ChatViewTest, GoToAGoneMessageStopsAfterThirtyPages) {
  const int chat = chatWith(bob);
  seedTexts(chat, 60 * 33);
  open(chat);
  run(view->goTo(999'999), 60s);
  EXPECT_EQ(olderGets(chat), 30);
  EXPECT_EQ(view->state().highlight, std::nullopt);
}

TEST_F(ChatViewTest, ScrolledAwayCountsNewMessagesFromOthers) {
  const int chat = chatWith(bob);
  seedTexts(chat, 60);
  open(chat);
  view->list()->setOffset(view->list()->maxOffset());
  processEvents();
  ASSERT_TRUE(view->state().away);
  QList<lk::Message> list = app->messages.value(chat);
  const qint64 base = list.last().id;
  for (int i = 1; i <= 150; ++i) {
    lk::Message m;
    m.id = base + i;
    m.chatId = chat;
    m.senderId = i % 10 == 0 ? alice : bob;
    m.createdAt = clk.now();
    m.text = "new";
    list.append(m);
  }
  app->messages.insert(chat, list);
  app->notify(Change::History, chat);
  processEvents();
  EXPECT_EQ(view->newBelow(), 135);
  EXPECT_EQ(view->jumpBadge()->text(), "99+");
  view->jumpToBottom();
  clk.advance(250);
  processEvents();
  EXPECT_EQ(view->list()->offset(), 0);
  EXPECT_FALSE(view->state().away);
}

TEST_F(ChatViewTest, DraftAtCloseGoesUnderTheAccountOfThatMoment) {
  const int chat = chatWith(bob);
  open(chat);
  const QString aliceKey = app->account->key();
  view->state().input.setPlainText("half a thought");
  view.reset();
  // Another account is current before the queued save runs.
  Account other = *app->account;
  other.user.id = 4242;
  app->account = other;
  processEvents();
  EXPECT_EQ(app->drafts.value(prefs::draftKey(aliceKey, chat)), "half a thought");
  EXPECT_FALSE(app->drafts.contains(prefs::draftKey(other.key(), chat)));
}

// The scheduled list is asked for after the first frame, also when the view
// closed before that.
TEST_F(ChatViewTest, AViewClosedAtOnceStillAsksForTheScheduledList) {
  const int chat = chatWith(bob);
  const QString path = QStringLiteral("/chats/%1/scheduled").arg(chat);
  open(chat);
  ASSERT_TRUE(waitUntil([&] { return asked("GET", path).size() == 1; }));
  view = std::make_unique<ChatView>(*app, chat, true, root.get());
  view.reset();
  EXPECT_TRUE(waitUntil([&] { return asked("GET", path).size() == 2; }));
}

TEST_F(ChatViewTest, DraftRestoredAndEditingKeepsThePreviousOne) {
  const int chat = chatWith(bob);
  run(app->refreshChats());
  run(app->saveDraft(chat, "hello"));
  open(chat, Brightness::dark, {720, 780}, false);
  EXPECT_EQ(view->state().input.toPlainText(), "hello");
  EXPECT_EQ(view->state().caret, 5);
  view->state().editing = app->messages.value(chat).value(0);
  view->state().input.setPlainText("an edit");
  view.reset();
  processEvents();
  EXPECT_EQ(app->draftOf(chat), "hello");
}

TEST_F(ChatViewTest, BadInputNeverBreaksTheList) {
  const int chat = chatWith(bob);
  history::seedKinds(server.store(), chat, alice, bob, clk.now() - 3'600'000);
  qputenv("LK_DEV_SCROLL", "nan");
  open(chat);
  qunsetenv("LK_DEV_SCROLL");
  clk.advance(10'000);
  processEvents();
  EXPECT_EQ(view->list()->offset(), 0);
  EXPECT_GT(view->list()->count(), 10);
  view->list()->setOffset(view->list()->maxOffset());
  processEvents();
  view->list()->setOffset(0);
  processEvents();
}

TEST_F(ChatViewTest, SecretChatIntroByWhoStartedIt) {
  for (const bool mine : {true, false}) {
    const int chat = addChat("private", {alice, bob});
    server.store().chat(chat)->extra.insert("secret", true);
    server.store().chat(chat)->extra.insert("sec_init", mine ? alice : bob);
    open(chat);
    auto* head = view->findChild<QLabel*>("secretHeadline");
    ASSERT_NE(head, nullptr);
    const QString title = view->header()->model().title;
    EXPECT_EQ(title, "Bob");
    EXPECT_EQ(head->text(), mine ? "You invited " + title + " to a secret chat."
                                 : title + " invited you to a secret chat.");
  }
}

// A secret chat open while its key is agreed: the history is read again, and
// what comes after shows live.
TEST_F(ChatViewTest, AnOpenSecretChatKeepsItsHistoryWhenTheKeyIsAgreed) {
  installSecretChatRoutes(server);
  const crypto::Key32 bobs = crypto::X25519KeyPair::fromSeed(crypto::randomKey()).publicKey();
  const int chat = addSecretChat(server.store(), bob, alice, QString::fromLatin1(crypto::toBase64(bobs))).id;
  say(chat, bob, "before the key", clk.now() - 60'000);
  // The accepts fail: the chat opens without its key.
  server.fault(QStringLiteral("/api/v1/chats/%1/secret/accept").arg(chat), Response::error(500, "busy"),
               TestServer::kAlways, "POST");
  openInApp(chat, Brightness::dark);
  ASSERT_FALSE(app->secrets().has(chat));
  auto shows = [&](const QString& text) {
    for (Bubble* b : view->findChildren<Bubble*>())
      if (b->args().message.text == text && b->isVisibleTo(window())) return true;
    return false;
  };
  ASSERT_TRUE(waitUntil([&] { return shows("before the key"); }));

  server.clearFaults();
  run(app->refreshChats());
  ASSERT_TRUE(app->secrets().has(chat));
  EXPECT_TRUE(waitUntil([&] { return shows("before the key"); }));
  EXPECT_FALSE(view->findChild<QWidget*>("secretIntro"));
  live(chat, bob, "after the key");
  EXPECT_TRUE(waitUntil([&] { return shows("after the key"); }));
}

// Files of a secret chat travel sealed: each bubble shows the size the content
// opens to, the peer's files and this device's own once sent.
TEST_F(ChatViewTest, SealedFilesShowTheSizeTheyOpenTo) {
  installSecretChatRoutes(server);
  const std::shared_ptr<SendData> uploads = installSendRoutes(server);
  const crypto::Key32 bobs = crypto::X25519KeyPair::fromSeed(crypto::randomKey()).publicKey();
  const int chat = addSecretChat(server.store(), bob, alice, QString::fromLatin1(crypto::toBase64(bobs))).id;
  openInApp(chat, Brightness::dark);
  if (!app->secrets().has(chat)) run(app->refreshChats());
  ASSERT_TRUE(app->secrets().has(chat));
  const QString sealId = *app->secrets().idOf(chat);

  // Sealed, each would read as its sealed size: 32 B, 67 B, 1.0 KB, 192.1 KB.
  struct Case {
    const char* name;
    qsizetype size;
    const char* shown;
  };
  const Case cases[] = {{"empty.txt", 0, "0 B"},
                        {"note.txt", 35, "35 B"},
                        {"list.txt", 1000, "1000 B"},
                        {"tiles.bin", 3 * 65536 + 7, "192.0 KB"}};
  for (const Case& c : cases) {
    const QByteArray sealed = run(Seal::closeFileAsync(sealId, QByteArray(c.size, 'x')));
    Message& m = server.store().addMessage(chat, bob, QString());
    m.kind = QStringLiteral("file");
    m.createdAt = clk.now();
    m.extra.insert(QStringLiteral("file"),
                   server.store()
                       .addFile(sealed, Seal::closeName(sealId, QString::fromUtf8(c.name)),
                                QStringLiteral("application/octet-stream"), bob)
                       .toJson());
    StatePeer::handleEvent(*app, QJsonObject{{"type", "message.new"}, {"payload", m.toJson()}});
  }
  SendArgs args;
  args.fileBytes = QByteArray(35, 'y');
  args.fileName = QStringLiteral("mine.txt");
  run(app->send(chat, QString(), args));
  ASSERT_EQ(uploads->files.size(), 1u);
  ASSERT_EQ(uploads->files.begin()->second.bytes.size(), 67) << "sent sealed";

  // The size line of the sent (not uploading) file of that name, as the window shows it.
  const auto shownSize = [this](const QString& name) {
    for (Bubble* b : view->findChildren<Bubble*>()) {
      auto* row = b->findChild<QWidget*>("fileRow");
      if (row && b->args().message.id > 0 && row->accessibleName() == name && b->isVisibleTo(window()))
        return row->accessibleDescription();
    }
    return QString();
  };
  for (const Case& c : cases)
    EXPECT_TRUE(waitUntil([&] { return shownSize(QString::fromUtf8(c.name)) == QLatin1String(c.shown); }))
        << c.name << ": " << shownSize(QString::fromUtf8(c.name)).toStdString();
  EXPECT_TRUE(waitUntil([&] { return shownSize("mine.txt") == "35 B"; }))
      << shownSize("mine.txt").toStdString();
}

TEST_F(ChatViewTest, ChatTextSizeScalesTheBubblesInTheView) {
  const int chat = chatWith(bob);
  seedTexts(chat, 10);
  open(chat);
  ASSERT_FALSE(app->messages.value(chat).isEmpty());
  const qint64 newest = app->messages.value(chat).last().id;
  auto newestTail = [this, newest]() -> TextTail* {
    for (Bubble* b : view->findChildren<Bubble*>()) {
      if (b->args().message.id == newest && b->textTail()) return b->textTail();
    }
    return nullptr;
  };
  TextTail* before = newestTail();
  ASSERT_NE(before, nullptr);
  const double scale = before->scale();
  const int height = before->heightForWidth(300);
  run(app->setPref(chat_text::kPref, 1.5));
  processEvents();
  TextTail* after = newestTail();
  ASSERT_NE(after, nullptr);
  EXPECT_DOUBLE_EQ(after->scale(), scale * 1.5);
  EXPECT_GT(after->heightForWidth(300), height);
}

// Rows that ask for another size in the same turn as a new message comes on
// screen (the list's own showing of it asks the same way) take their new
// height: every row on screen fits its content, stacked without a gap.
TEST_F(ChatViewTest, RowsTakeTheirNewSizeInTheTurnANewMessageComesIn) {
  const int chat = chatWith(bob);
  seedTexts(chat, 30);
  open(chat);
  ASSERT_FALSE(app->messages.value(chat).isEmpty());
  const auto expectRowsFit = [&] {
    VirtualList* list = view->list();
    const auto [first, last] = list->visibleRange();
    ASSERT_GE(first, 0);
    int rows = 0;
    for (int i = first; i <= last; ++i) {
      auto* row = qobject_cast<MessageRow*>(list->widgetFor(list->keyAt(i)));
      if (!row) continue;
      ++rows;
      SCOPED_TRACE(list->keyAt(i).toStdString());
      EXPECT_EQ(row->height(), row->heightForWidth(row->width()));
      if (auto* above = qobject_cast<MessageRow*>(list->widgetFor(list->keyAt(i + 1))); above && i < last) {
        EXPECT_EQ(above->geometry().bottom() + 1, row->y());
      }
    }
    EXPECT_GT(rows, 3);
  };
  expectRowsFit();
  const QString key = view->list()->keyAt(view->list()->visibleRange().first + 2);
  const int was = view->list()->widgetFor(key)->height();
  // A larger chat text size (its rows ask for their new size), and a message, in one turn.
  // The preference is set in memory at once; its write is waited for at the end.
  QCoro::Task<> stored = app->preferences().setPref(QString::fromLatin1(chat_text::kPref), 1.5);
  app->notify(Change::Prefs);
  const lk::Message newest = app->messages.value(chat).last();
  StatePeer::handleEvent(*app, QJsonObject{{"type", "message.new"},
                                           {"payload", QJsonObject{{"id", newest.id + 1},
                                                                   {"chat_id", chat},
                                                                   {"sender_id", bob},
                                                                   {"text", "fresh"},
                                                                   {"created_at", double(clk.now())}}}});
  processEvents();
  ASSERT_TRUE(view->list()->widgetFor(message_list::keyAt(app->messages.value(chat), 1)));
  expectRowsFit();
  ASSERT_TRUE(view->list()->widgetFor(key));
  EXPECT_GT(view->list()->widgetFor(key)->height(), was);
  run(std::move(stored));
}

// The screens, light and dark, for looking at.
// A tap on a photo that stands alone opens the picture viewer at it, as an
// album tile does.
TEST_F(ChatViewTest, TapOnASinglePhotoOpensTheViewer) {
  const int chat = chatWith(bob);
  const int photo = seedPhotos(chat, 1, clk.now() - 60'000, QString()).first();
  open(chat);
  QWidget* r = row(photo);
  ASSERT_TRUE(r);
  auto* picture = r->findChild<QWidget*>("picture");
  ASSERT_TRUE(picture);
  EXPECT_TRUE(root->findChildren<PictureViewer*>().isEmpty());
  QTest::mouseClick(picture, Qt::LeftButton, {}, picture->rect().center());
  clk.advance(Hold::kDoubleTap + 50ms);  // no second tap came
  ASSERT_TRUE(waitUntil([&] { return !root->findChildren<PictureViewer*>().isEmpty(); }));
}

// A link card fits in its row whether it arrives after the row was measured
// or comes from the cache, and the time row stays under it through resizes.
TEST_F(ChatViewTest, LinkPreviewRowsFitTheirCards) {
  server.store().previews.insert("https://c.example/y", QJsonObject{{"url", "https://c.example/y"},
                                                                    {"site", "C"},
                                                                    {"title", "A title for the card"},
                                                                    {"text", "Some words about the page."}});
  const int chat = chatWith(bob);
  lk::test::Message& m = server.store().addMessage(chat, bob, "see https://c.example/y");
  m.createdAt = clk.now() - 60'000;
  const int id = m.id;
  for (const char* pass : {"arrives late", "from the cache"}) {
    open(chat);
    Bubble* b = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      b = row(id) ? row(id)->findChild<Bubble*>() : nullptr;
      return b && b->linkCard();
    })) << pass;
    for (const int width : {720, 420, 720}) {
      view->resize(width, view->height());
      processEvents();
      QWidget* r = row(id);
      ASSERT_TRUE(r) << pass;
      QWidget* card = b->linkCard();
      ASSERT_TRUE(waitUntil([&] {
        return QRect(QPoint(), r->size()).contains(QRect(card->mapTo(r, QPoint()), card->size()));
      })) << pass << " at " << width << ": row " << r->height() << ", card bottom "
          << card->mapTo(r, QPoint()).y() + card->height();
      auto* time = b->findChild<TimeRow*>();
      ASSERT_TRUE(time) << pass;
      const QRect timeIn(time->mapTo(r, QPoint()), time->size());
      EXPECT_GE(timeIn.top(), card->mapTo(r, QPoint()).y() + card->height()) << pass << " at " << width;
      EXPECT_TRUE(QRect(QPoint(), r->size()).contains(timeIn)) << pass << " at " << width;
    }
  }
}

// The header's glass and the list's blurred edges keep their blur between
// frames; after a new message under the header, a theme change or a resize
// the window shows them as a render of the window made now from scratch does.
TEST_F(ChatViewTest, TheBlurredEdgesAndHeaderShowWhatLiesUnderThemNow) {
  const int chat = chatWith(bob);
  seedTexts(chat, 40);
  enum What { kMessage, kTheme, kSize };
  struct Case {
    const char* change;
    What what;
  };
  const Case cases[] = {
      {"a new message", kMessage},
      {"the theme", kTheme},
      {"the window's size", kSize},
  };
  openInApp(chat, Brightness::light, kWideWindow);
  // What the window shows on screen, and a render of it now.
  const auto shown = [this] {
    QWidget* w = window();
    return w->screen()->grabWindow(w->winId()).toImage().convertToFormat(QImage::Format_RGB32);
  };
  const auto rendered = [this] { return window()->grab().toImage().convertToFormat(QImage::Format_RGB32); };
  // The header with the top edge, and the composer with the bottom one.
  const auto edges = [this](const QImage& shot) {
    const QRect pane(view->mapTo(window(), QPoint(0, 0)), view->size());
    const int top = view->findChild<EdgeBlur*>(QStringLiteral("topBlur"))->height();
    const int bottom = view->findChild<EdgeBlur*>(QStringLiteral("bottomBlur"))->height();
    return std::pair{shot.copy(pane.x(), pane.y(), pane.width(), top),
                     shot.copy(pane.x(), pane.bottom() + 1 - bottom, pane.width(), bottom)};
  };
  const auto blurs = [this] {
    int n = 0;
    for (const Backdrop* b : view->findChildren<Backdrop*>())
      n += b->captures();
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const auto [oldTop, oldBottom] = edges(shown());
    const int before = blurs();
    switch (c.what) {
      case kMessage:
        arrives(chat, QStringLiteral("A new message that pushes the others up under the header"));
        break;
      case kTheme:
        appWindow->setTheme(Brightness::dark);
        break;
      case kSize:
        appWindow->resize(QSize(1000, 700));
        break;
    }
    clk.advance(1000);  // the new bubble's arrival
    appWindow->settle();
    EXPECT_GT(blurs(), before);
    const auto [top, bottom] = edges(shown());
    EXPECT_NE(top, oldTop);
    const auto [wantTop, wantBottom] = edges(rendered());
    EXPECT_LE(worstDifference(top, wantTop), kEdgeTolerance);
    EXPECT_LE(worstDifference(bottom, wantBottom), kEdgeTolerance);
  }
}

// A short scroll moves the edges' kept blur with the rows instead of blurring
// again, close to a blur of what lies under them now; once the list is still,
// or when the wallpaper changes in the same frame as a step, the edges show
// what lies under them, blurred anew.
TEST_F(ChatViewTest, TheEdgesFollowAShortScrollWithTheirKeptBlur) {
  // How far a blur moved with the rows may stray from one made now.
  constexpr int kDriftTolerance = 8;
  const int chat = chatWith(bob);
  seedTexts(chat, 60);
  openInApp(chat, Brightness::light, kWideWindow);
  auto* top = view->findChild<EdgeBlur*>(QStringLiteral("topBlur"));
  auto* bottom = view->findChild<EdgeBlur*>(QStringLiteral("bottomBlur"));
  ASSERT_TRUE(top && bottom);
  VirtualList* list = view->list();
  const auto shown = [this] {
    QWidget* w = window();
    return w->screen()->grabWindow(w->winId()).toImage().convertToFormat(QImage::Format_RGB32);
  };
  const auto rendered = [this] { return window()->grab().toImage().convertToFormat(QImage::Format_RGB32); };
  const auto edges = [&](const QImage& shot) {
    const QRect pane(view->mapTo(window(), QPoint(0, 0)), view->size());
    return std::pair{
        shot.copy(pane.x(), pane.y(), pane.width(), top->height()),
        shot.copy(pane.x(), pane.bottom() + 1 - bottom->height(), pane.width(), bottom->height())};
  };
  const auto worst = [&] {
    const auto [shownTop, shownBottom] = edges(shown());
    const auto [wantTop, wantBottom] = edges(rendered());
    return std::max(worstDifference(shownTop, wantTop), worstDifference(shownBottom, wantBottom));
  };
  const auto blurs = [&] { return top->captures() + bottom->captures(); };
  const auto step = [&](double px) {
    list->setOffset(list->offset() + px);
    processEvents();
  };
  // At rest in the middle of the history.
  step(300);
  clk.advance(Backdrop::kSettle);
  appWindow->settle();
  ASSERT_EQ(top->drift(), 0);
  ASSERT_EQ(bottom->drift(), 0);

  // Three steps of 3 px: the rows moved down under both edges, their blur with them.
  const int kept = blurs();
  for (int i = 0; i < 3; ++i)
    step(3);
  EXPECT_EQ(blurs(), kept);
  EXPECT_EQ(top->drift(), 9);
  EXPECT_EQ(bottom->drift(), 9);
  EXPECT_LE(worst(), kDriftTolerance);

  // Still for a moment: blurred anew from what lies under them (and the day
  // chip that came with the scroll gone again).
  clk.advance(Backdrop::kSettle);
  processEvents();
  EXPECT_EQ(top->drift(), 0);
  clk.advance(2s);
  appWindow->settle();
  EXPECT_GT(blurs(), kept);
  EXPECT_EQ(top->drift(), 0);
  EXPECT_EQ(bottom->drift(), 0);
  EXPECT_LE(worst(), kEdgeTolerance);

  // Another wallpaper in the same frame as a step is no move of the rows.
  step(3);
  ASSERT_EQ(top->drift(), 3);
  const int before = blurs();
  view->findChild<ChatWallpaper*>(QStringLiteral("chatWallpaper"))->setStyle(3);
  step(3);
  EXPECT_GT(blurs(), before);
  EXPECT_EQ(top->drift(), 0);
  EXPECT_EQ(bottom->drift(), 0);
  appWindow->settle();
  EXPECT_LE(worst(), kEdgeTolerance);
}

// The header's and the composer's glass panels keep their blur, moved with
// the rows, for a step or two of a short scroll and blur again after; any
// other change below them (a new message, another wallpaper in the same
// frame as a step, the theme, the window's size) shows at once.
TEST_F(ChatViewTest, TheGlassPanelsFollowAShortScrollWithTheirKeptBlur) {
  constexpr int kDriftTolerance = 8;
  const int chat = chatWith(bob);
  seedTexts(chat, 60);
  openInApp(chat, Brightness::light, kWideWindow);
  VirtualList* list = view->list();
  // The header's and the composer's panels as they are now: a theme or a
  // size may build them anew.
  const auto collect = [this] {
    QList<QPointer<Glass>> out;
    for (Glass* g : view->findChildren<Glass*>()) {
      const bool over = g->objectName() == QLatin1String("composerField") ||
                        view->findChild<WindowCorner*>()->isAncestorOf(g);
      if (over && g->isVisible() && g->blurs()) out.append(g);
    }
    return out;
  };
  QList<QPointer<Glass>> panels = collect();
  ASSERT_GE(panels.size(), 2);
  const auto shown = [this] {
    QWidget* w = window();
    return w->screen()->grabWindow(w->winId()).toImage().convertToFormat(QImage::Format_RGB32);
  };
  const auto rendered = [this] { return window()->grab().toImage().convertToFormat(QImage::Format_RGB32); };
  // Each panel as the window shows it against a render of what lies below it now.
  const auto worst = [&] {
    const QImage a = shown(), b = rendered();
    int out = 0;
    for (const Glass* g : std::as_const(panels)) {
      if (!g) return 255;
      const QRect box(g->mapTo(window(), QPoint(0, 0)), g->size());
      out = std::max(out, worstDifference(a.copy(box), b.copy(box)));
    }
    return out;
  };
  const auto blurs = [&] {
    int n = 0;
    for (const Glass* g : std::as_const(panels))
      n += g ? g->captures() : 0;
    return n;
  };
  const auto drifts = [&] {
    QList<double> out;
    for (const Glass* g : std::as_const(panels))
      out.append(g ? g->drift() : -1);
    return out;
  };
  const auto all = [&](double d) { return QList<double>(panels.size(), d); };
  const auto step = [&](double px) {
    list->setOffset(list->offset() + px);
    processEvents();
  };
  const auto rest = [&] {
    clk.advance(Backdrop::kSettle);
    appWindow->settle();
    clk.advance(2s);
    appWindow->settle();
    ASSERT_EQ(drifts(), all(0));
  };
  step(300);
  rest();

  // Two steps of 3 px drawn from the kept blur, the third blurred anew.
  int kept = blurs();
  step(3);
  EXPECT_EQ(drifts(), all(3));
  step(3);
  EXPECT_EQ(drifts(), all(6));
  EXPECT_EQ(blurs(), kept);
  EXPECT_LE(worst(), kDriftTolerance);
  step(3);
  EXPECT_EQ(drifts(), all(0));
  EXPECT_GE(blurs(), kept + panels.size());
  rest();
  EXPECT_LE(worst(), kEdgeTolerance);

  enum What { kMessage, kWallpaper, kTheme, kSize };
  struct Case {
    const char* change;
    What what;
  };
  const Case cases[] = {
      {"a new message", kMessage},
      {"another wallpaper in the same frame as a step", kWallpaper},
      {"the theme", kTheme},
      {"the window's size", kSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    // What the last case set off is drawn before the step this one measures from.
    ASSERT_TRUE(fallsQuiet(blurs));
    step(3);
    ASSERT_EQ(drifts(), all(3));
    kept = blurs();
    switch (c.what) {
      case kMessage:
        arrives(chat, QStringLiteral("A new message under the composer"));
        break;
      case kWallpaper:
        view->findChild<ChatWallpaper*>(QStringLiteral("chatWallpaper"))->setStyle(3);
        step(3);
        break;
      case kTheme:
        appWindow->setTheme(Brightness::dark);
        break;
      case kSize:
        appWindow->resize(QSize(1000, 700));
        break;
    }
    // Panels built anew show a fresh blur anyway.
    if (!panels.contains(nullptr)) {
      EXPECT_EQ(drifts(), all(0));
      EXPECT_GE(blurs(), kept + panels.size());
    }
    panels = collect();
    EXPECT_EQ(drifts(), all(0));
    appWindow->settle();
    EXPECT_LE(worst(), kEdgeTolerance);
    rest();
  }
}

// A time row and a reply quote are drawn once and copied while the list
// scrolls: a change of what they show (the other side's read mark, the chat
// text size, the theme) shows at once, as a view opened afresh draws it.
TEST_F(ChatViewTest, TheTimeAndTheQuoteShowTheirChangesAtOnce) {
  const int chat = chatWith(bob);
  const qint64 start = clk.now() - 600'000;
  int last = 0;
  for (int i = 0; i < 8; ++i) {
    lk::test::Message& m = server.store().addMessage(
        chat, i % 2 ? bob : alice, QStringLiteral("Message number %1 of the quoted talk").arg(i));
    m.createdAt = start + i * 30'000;
    if (last) m.replyTo = last;
    m.extra.insert(QStringLiteral("reactions"),
                   QJsonArray{QJsonObject{{"emoji", QStringLiteral("👍")}, {"count", 3}, {"mine", i % 4 == 0}}});
    last = m.id;
  }
  openInApp(chat, Brightness::light, kWideWindow);
  // Each shown time row, quote and reaction count, by message, as the window
  // shows it (the count without its animated emoji).
  using Pieces = QMap<QPair<qint64, int>, QImage>;
  const auto pieces = [this] {
    QWidget* w = window();
    const QImage screen = w->screen()->grabWindow(w->winId()).toImage().convertToFormat(QImage::Format_RGB32);
    Pieces out;
    const QRect list(view->list()->mapTo(w, QPoint(0, 0)), view->list()->size());
    // Clear of the blurred edges, which show the blur of what lay there before.
    QRegion clear(list);
    for (const EdgeBlur* e : view->findChildren<EdgeBlur*>())
      clear -= QRect(e->mapTo(w, QPoint(0, 0)), e->size());
    for (Bubble* b : view->list()->findChildren<Bubble*>()) {
      QList<QWidget*> parts{b->timeRow()};
      for (ReplyBlock* q : b->findChildren<ReplyBlock*>())
        parts.append(q);
      for (Reactions* r : b->findChildren<Reactions*>())
        parts.append(r->chips());
      for (int k = 0; k < parts.size(); ++k) {
        QWidget* part = parts[k];
        if (!part || !part->isVisibleTo(w)) continue;
        QRect box(part->mapTo(w, QPoint(0, 0)), part->size());
        for (const QWidget* c : part->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
          if (std::strcmp(c->metaObject()->className(), "lk::LiveEmoji") == 0)
            box.setLeft(c->mapTo(w, QPoint(c->width(), 0)).x());
        }
        if ((QRegion(box) - clear).isEmpty()) out.insert({b->args().message.id, k}, screen.copy(box));
      }
    }
    return out;
  };
  enum What { kRead, kTextSize, kTheme };
  struct Case {
    const char* change;
    What what;
  };
  const Case cases[] = {
      {"the other side reads them", kRead},
      {"the chat text size", kTextSize},
      {"the theme", kTheme},
  };
  Brightness brightness = Brightness::light;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const Pieces before = pieces();
    ASSERT_GE(before.size(), 6);
    switch (c.what) {
      case kRead:
        StatePeer::handleEvent(*app, QJsonObject{{"type", "chat.read"},
                                                 {"payload", QJsonObject{{"chat_id", chat},
                                                                         {"user_id", bob},
                                                                         {"message_id", double(last)}}}});
        break;
      case kTextSize:
        run(app->setPref(chat_text::kPref, 1.25));
        break;
      case kTheme:
        brightness = Brightness::dark;
        appWindow->setTheme(brightness);
        break;
    }
    appWindow->settle();
    const Pieces now = pieces();
    int changed = 0;
    for (auto it = now.cbegin(); it != now.cend(); ++it)
      changed += before.value(it.key()) != it.value();
    EXPECT_GT(changed, 0);
    openInApp(chat, brightness, kWideWindow, true, false);
    const Pieces fresh = pieces();
    ASSERT_EQ(fresh.keys(), now.keys());
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
      SCOPED_TRACE(it.key().first);
      // Piece 0 is the time row, then the quote, then the reactions.
      EXPECT_EQ(worstDifference(it.value(), fresh.value(it.key())), 0) << "piece " << it.key().second;
    }
  }
}

// A bubble's shape is filled once and copied while it scrolls: when the
// window narrows and the bubble grows taller, its whole new height shows the
// fill at once.
TEST_F(ChatViewTest, ABubbleShowsItsWholeShapeAfterAResize) {
  const int chat = chatWith(bob);
  lk::test::Message& m = server.store().addMessage(
      chat, bob,
      "A long message from Bob that wraps over a few lines in a wide window and over many more once the "
      "window is narrow, so that its bubble grows taller when the window narrows");
  m.createdAt = clk.now() - 60'000;
  const int id = m.id;
  openInApp(chat, Brightness::light, kWideWindow);
  int lastHeight = 0;
  for (const QSize size : {kWideWindow, kNarrowWindow}) {
    SCOPED_TRACE(size.width());
    appWindow->resize(size);
    appWindow->settle();
    QWidget* r = row(id);
    ASSERT_TRUE(r);
    auto* frame = r->findChild<QWidget*>(QStringLiteral("bubble-frame"));
    ASSERT_TRUE(frame);
    EXPECT_NE(frame->height(), lastHeight);
    lastHeight = frame->height();
    QWidget* w = window();
    const QImage shot = w->screen()->grabWindow(w->winId()).toImage();
    // Down the bubble's left side, inside its corners and left of its text.
    const auto at = [&](int y) { return shot.pixel(frame->mapTo(w, QPoint(4, y))); };
    const QRgb fill = at(frame->height() / 2);
    for (int y = 20; y < frame->height() - 20; y += 4)
      ASSERT_EQ(at(y), fill) << "at " << y << " of " << frame->height();
  }
}

TEST_F(ChatViewTest, Screenshots) {
  const int priv = chatWith(bob);
  history::seedKinds(server.store(), priv, alice, bob, clk.now() - 3 * 86'400'000LL);
  const int group = addChat("group", {alice, bob, carol}, "Hiking club");
  history::seedLong(server.store(), group, carol, bob, 40, clk.now() - 2 * 3'600'000);
  const int saved = addChat("saved", {alice});
  say(saved, alice, "Notes to self", clk.now() - 60'000);
  const int secret = addChat("private", {alice, carol});
  server.store().chat(secret)->extra.insert("secret", true);
  server.store().chat(secret)->extra.insert("sec_init", alice);
  const int failed = chatWith(carol);
  say(failed, carol, "x", clk.now() - 1000);
  run(app->refreshChats());
  viewerKeys(priv).insert("unread", 3);
  run(app->refreshChats());
  for (const QSize size : {kWideWindow, kNarrowWindow}) {
    const QString width = size == kWideWindow ? "" : "-narrow";
    for (const Brightness b : {Brightness::light, Brightness::dark}) {
      const QString theme = b == Brightness::dark ? "dark" : "light";
      for (const auto& [name, chat] : {std::pair<QString, int>{"private", priv},
                                       {"group", group},
                                       {"saved", saved},
                                       {"secret", secret},
                                       {"failed", failed}}) {
        if (chat == failed)
          server.fault(QStringLiteral("/api/v1/chats/%1/messages").arg(chat),
                       Response::json(QJsonObject{{"error", "boom"}}, 500));
        openInApp(chat, b, size, size == kWideWindow, false);
        server.clearFaults();
        processEvents(20ms);
        shot(name + width + "-" + theme);
      }
    }
  }
}

}  // namespace
}  // namespace lk::test

namespace lk::test {
namespace {

// The view follows its own chat's messages row by row (a new one, an edit, a
// reaction, a deletion), each time showing what the messages are now, grouped
// as they are now; another chat's changes leave its rows alone.
TEST_F(ChatViewTest, OwnMessagesChangeTheirRowsAndOtherChatsChangeNothing) {
  const int chat = chatWith(bob);
  const int other = chatWith(carol);
  seedTexts(chat, 40, 20'000);  // close enough in time to group
  seedTexts(other, 5);
  run(app->loadHistory(other));
  open(chat);
  ASSERT_FALSE(app->messages.value(chat).isEmpty());

  const auto event = [&](const char* type, const QJsonObject& payload) {
    StatePeer::handleEvent(*app, QJsonObject{{"type", type}, {"payload", payload}});
    processEvents();
  };
  const auto json = [&](const lk::Message& m) {
    QJsonArray reactions;
    for (const Reaction& r : m.reactions)
      reactions.append(QJsonObject{{"emoji", r.emoji}, {"count", r.count}, {"mine", r.mine}});
    return QJsonObject{{"id", m.id},           {"chat_id", m.chatId}, {"sender_id", m.senderId},
                       {"text", m.text},       {"created_at", double(m.createdAt)},
                       {"edited_at", double(m.editedAt)}, {"reactions", reactions}};
  };
  // What each row on screen shows: its message as it is now, grouped as the list is.
  const auto expectRowsCurrent = [&] {
    const QList<lk::Message> list = app->messages.value(chat);
    const auto [first, last] = view->list()->visibleRange();
    ASSERT_GE(first, 0);
    int bubbles = 0;
    for (int i = first; i <= last; ++i) {
      const QString key = view->list()->keyAt(i);
      EXPECT_EQ(key, message_list::keyAt(list, i));
      QWidget* row = view->list()->widgetFor(key);
      ASSERT_NE(row, nullptr);
      auto* bubble = row->findChild<Bubble*>();
      if (!bubble) continue;
      ++bubbles;
      const auto item = message_list::itemAt(list, int(list.size()) - i, alice, {}, {});
      const lk::Message& now = list.at(item.first);
      const BubbleArgs& shown = bubble->args();
      SCOPED_TRACE(now.id);
      EXPECT_EQ(shown.message.id, now.id);
      EXPECT_EQ(shown.message.text, now.text);
      EXPECT_EQ(shown.message.editedAt, now.editedAt);
      EXPECT_EQ(shown.message.reactions.size(), now.reactions.size());
      EXPECT_EQ(shown.groupStart, !item.joinsPrev);
      EXPECT_EQ(shown.groupEnd, !item.joinsNext);
    }
    EXPECT_GT(bubbles, 3);
  };
  // The rows on screen by key, to see which were made again.
  const auto rowsNow = [&] { return rowsOnScreen(*view->list()); };
  const auto messageAt = [&](int fromNewest) { return app->messages.value(chat).at(app->messages.value(chat).size() - 1 - fromNewest); };
  expectRowsCurrent();

  struct Step {
    const char* what;
    std::function<qint64()> run;  // the message it changes
    bool ours;
  };
  qint64 nextId = 50'000;
  const QList<Step> steps = {
      {"another chat's new message", [&] {
         lk::Message m = app->messages.value(other).last();
         m.id = ++nextId;
         m.createdAt = clk.now();
         event("message.new", json(m));
         return m.id;
       }, false},
      {"another chat's edit", [&] {
         lk::Message m = app->messages.value(other).last();
         m.text = "changed elsewhere";
         m.editedAt = clk.now();
         event("message.edit", json(m));
         return m.id;
       }, false},
      {"another chat's read mark", [&] {
         event("chat.read", QJsonObject{{"chat_id", other}, {"user_id", carol}, {"message_id", 1'000'000}});
         return qint64(0);
       }, false},
      {"a new message from bob", [&] {
         lk::Message m = messageAt(0);
         m.id = ++nextId;
         m.senderId = bob;
         m.text = "fresh";
         m.createdAt = messageAt(0).createdAt + 1000;
         event("message.new", json(m));
         return m.id;
       }, true},
      {"an edit", [&] {
         lk::Message m = messageAt(2);
         m.text = "edited text";
         m.editedAt = clk.now();
         event("message.edit", json(m));
         return m.id;
       }, true},
      {"a reaction", [&] {
         lk::Message m = messageAt(4);
         m.reactions = {{QStringLiteral("👍"), 1, false}};
         event("message.edit", json(m));
         return m.id;
       }, true},
      {"a deletion", [&] {
         const qint64 id = messageAt(1).id;
         event("message.delete", QJsonObject{{"chat_id", chat}, {"message_id", id}});
         return id;
       }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const QHash<QString, QWidget*> before = rowsNow();
    const QList<lk::Message> was = app->messages.value(chat);
    const QList<qint64> idsBefore = messageIds(chat);
    const qint64 changed = step.run();
    expectRowsCurrent();
    const QList<lk::Message> list = app->messages.value(chat);
    if (!step.ours) {
      EXPECT_EQ(messageIds(chat), idsBefore);
      EXPECT_EQ(rowsNow(), before) << "no row was made again";
      continue;
    }
    // Rows more than one message away from the change keep their widgets.
    const QHash<QString, QWidget*> after = rowsNow();
    qsizetype at = chat_order::find(list, changed);
    if (at < 0) at = chat_order::find(was, changed);
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
      const int index = view->list()->indexOf(it.key());
      const qsizetype p = list.size() - index;
      if (p < 0 || p >= list.size() || std::abs(p - at) <= 2 || !before.contains(it.key())) continue;
      EXPECT_EQ(it.value(), before.value(it.key())) << it.key().toStdString();
    }
  }
}

}  // namespace
}  // namespace lk::test

namespace lk::test {
namespace {

// A read mark in the open chat changes the ticks of exactly the own messages
// it newly covers, in place: no row is made again, and a later rebuild of the
// view finds every row current.
TEST_F(ChatViewTest, ReadMarksTickExactlyTheOwnMessagesTheyCover) {
  const int chat = chatWith(bob);
  seedTexts(chat, 40, 20'000);
  open(chat);
  const QList<lk::Message> list = app->messages.value(chat);
  ASSERT_FALSE(list.isEmpty());

  // Each shown bubble's message and its time row's mark.
  using time_row::Status;
  const auto marks = [&] {
    QHash<qint64, Status> out;
    for (Bubble* b : view->list()->findChildren<Bubble*>()) {
      if (b->isVisibleTo(view->list()) && b->timeRow()) out.insert(b->args().message.id, b->timeRow()->status());
    }
    return out;
  };
  const auto rowsNow = [&] { return rowsOnScreen(*view->list()); };
  // Own messages on screen, oldest first, to place the marks among them.
  QList<qint64> ownShown;
  const QHash<qint64, Status> first = marks();
  for (const lk::Message& m : list) {
    if (m.senderId == alice && first.contains(m.id)) ownShown.append(m.id);
  }
  ASSERT_GE(ownShown.size(), 4);

  struct Step {
    const char* what;
    int user;
    qint64 upTo;
  };
  const QList<Step> steps = {
      {"the other side reads up to the second own message shown", bob, ownShown.at(1)},
      {"then up to the last but one", bob, ownShown.at(ownShown.size() - 2)},
      {"an older mark of the other side", bob, ownShown.at(0)},
      {"the own read mark", alice, list.last().id},
      {"the other side reads everything", bob, list.last().id},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const QHash<QString, QWidget*> rowsBefore = rowsNow();
    const QHash<qint64, Status> before = marks();
    const qint64 peerBefore = app->chatById(chat)->peerRead;
    StatePeer::handleEvent(*app, QJsonObject{{"type", "chat.read"},
                                             {"payload", QJsonObject{{"chat_id", chat},
                                                                     {"user_id", step.user},
                                                                     {"message_id", double(step.upTo)}}}});
    processEvents();
    const qint64 peerRead = app->chatById(chat)->peerRead;
    EXPECT_EQ(rowsNow(), rowsBefore) << "no row was made again";
    const QHash<qint64, Status> after = marks();
    ASSERT_EQ(after.keys().size(), before.keys().size());
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
      SCOPED_TRACE(it.key());
      const bool mine = app->findMessage(chat, it.key())->senderId == alice;
      const Status expected = !mine ? Status::none : it.key() <= peerRead ? Status::read : Status::sent;
      EXPECT_EQ(it.value(), expected);
      // Only the own messages between the two marks changed.
      const bool covered = mine && it.key() > peerBefore && it.key() <= peerRead;
      EXPECT_EQ(it.value() != before.value(it.key()), covered);
    }
    // Built again from the state, the view finds nothing to change.
    view->rebuild();
    processEvents();
    EXPECT_EQ(rowsNow(), rowsBefore) << "the rows' prints follow the mark";
  }
}

}  // namespace
}  // namespace lk::test

namespace lk::test {
namespace {

// A message that changes where its neighbours' runs open or close (a new
// one, a deletion) has those rows take their corners, avatar and gap in
// place: no row is made again, and each such row shows what a row built
// afresh for it shows, to the pixel.
TEST_F(ChatViewTest, NeighboursTakeTheirGroupingInPlaceAsAFreshRowShowsIt) {
  struct Step {
    const char* what;
    int sender;        // 0: delete the message before the newest instead
    qint64 after;      // ms after the newest
    bool keepsRows;    // every row that stays keeps its widget
  };
  struct Case {
    const char* chat;
    QList<Step> steps;
  };
  const QList<Case> cases = {
      {"private", {{"bob", bob, 1000, true},
                   {"bob again, a second later: the one before loses its end", bob, 1000, true},
                   {"alice", alice, 1000, true},
                   {"alice again: her one before narrows its corner", alice, 1000, true},
                   {"bob later, in no run", bob, message_list::kJoinMs + 1000, true},
                   {"bob", bob, 1000, true},
                   {"the first of bob's run goes: the next opens it, with its gap", 0, 0, true}}},
      // In a group the run's last message carries the avatar, its first the name.
      {"group", {{"bob", bob, 1000, true},
                 {"bob again: the avatar moves down", bob, 1000, true},
                 {"alice", alice, 1000, true},
                 {"alice again", alice, 1000, true},
                 {"bob", bob, 1000, true},
                 {"bob again", bob, 1000, true},
                 // The name comes with a build of its own.
                 {"the first of bob's run goes: the next shows the name", 0, 0, false}}},
  };
  qint64 nextId = 70'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chat);
    const bool group = QLatin1String(c.chat) == QLatin1String("group");
    const int chat = group ? addChat("group", {alice, bob, carol}, "Hiking club") : chatWith(bob);
    seedTexts(chat, 30, 20'000);
    open(chat);
    ASSERT_FALSE(app->messages.value(chat).isEmpty());
    const auto rowsNow = [&] { return rowsOnScreen(*view->list()); };
    const auto grouping = [&] {
      QHash<QString, std::pair<bool, bool>> out;
      const QHash<QString, QWidget*> rows = rowsNow();
      for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
        if (auto* b = it.value() ? it.value()->findChild<Bubble*>() : nullptr)
          out.insert(it.key(), {b->args().groupStart, b->args().groupEnd});
      }
      return out;
    };
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.what);
      const QHash<QString, QWidget*> before = rowsNow();
      const QHash<QString, std::pair<bool, bool>> groupedBefore = grouping();
      const QList<lk::Message> was = app->messages.value(chat);
      QString gone;
      if (step.sender) {
        const QJsonObject m{{"id", ++nextId},
                            {"chat_id", chat},
                            {"sender_id", step.sender},
                            {"text", QStringLiteral("line %1").arg(nextId)},
                            {"created_at", double(was.last().createdAt + step.after)}};
        StatePeer::handleEvent(*app, QJsonObject{{"type", "message.new"}, {"payload", m}});
      } else {
        const qint64 id = was.at(was.size() - 2).id;
        gone = message_list::keyAt(was, 2);
        StatePeer::handleEvent(*app, QJsonObject{{"type", "message.delete"},
                                                 {"payload", QJsonObject{{"chat_id", chat}, {"message_id", id}}}});
      }
      processEvents();
      const QList<lk::Message> list = app->messages.value(chat);
      ASSERT_EQ(list.size(), was.size() + (step.sender ? 1 : -1));
      const QHash<QString, QWidget*> after = rowsNow();
      int regrouped = 0;
      for (auto it = after.cbegin(); it != after.cend(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        const int index = view->list()->indexOf(it.key());
        EXPECT_EQ(it.key(), message_list::keyAt(list, index));
        if (step.keepsRows && before.contains(it.key())) {
          EXPECT_EQ(it.value(), before.value(it.key())) << "no row was made again";
        }
        auto* bubble = it.value()->findChild<Bubble*>();
        if (!bubble) continue;
        const auto item = message_list::itemAt(list, int(list.size()) - index, alice, {}, {});
        EXPECT_EQ(bubble->args().groupStart, !item.joinsPrev);
        EXPECT_EQ(bubble->args().groupEnd, !item.joinsNext);
        const auto now = std::make_pair(bubble->args().groupStart, bubble->args().groupEnd);
        if (!groupedBefore.contains(it.key()) || groupedBefore.value(it.key()) == now) continue;
        // Taken in place: the same as the row built afresh.
        ++regrouped;
        QWidget* kept = it.value();
        const QImage shown = kept->grab().toImage();
        const QRect frame = bubble->frame()->geometry();
        const auto radii = bubble->radii();
        const bool avatar = bubble->avatar() != nullptr;
        const QRect avatarAt = avatar ? bubble->avatar()->geometry() : QRect();
        view->list()->refresh(it.key());
        processEvents();
        QWidget* fresh = view->list()->widgetFor(it.key());
        ASSERT_NE(fresh, nullptr);
        ASSERT_NE(fresh, kept);
        auto* built = fresh->findChild<Bubble*>();
        ASSERT_NE(built, nullptr);
        EXPECT_EQ(fresh->geometry().size(), kept->geometry().size());
        EXPECT_EQ(built->frame()->geometry(), frame);
        EXPECT_EQ(built->radii(), radii);
        EXPECT_EQ(built->avatar() != nullptr, avatar);
        if (avatar && built->avatar()) {
          EXPECT_EQ(built->avatar()->geometry(), avatarAt);
        }
        EXPECT_TRUE(fresh->grab().toImage() == shown) << "the same pixels";
      }
      if (!gone.isEmpty()) {
        EXPECT_EQ(view->list()->indexOf(gone), -1);
      }
      // Steps that join or part a run change a neighbour.
      if (QByteArray(step.what).contains(':')) {
        EXPECT_GT(regrouped, 0);
      }
    }
    view.reset();
  }
}

// The composer's round buttons keep their discs as pictures: a new theme
// shows in them at once, as a view opened in it shows them.
TEST_F(ChatViewTest, TheComposerButtonsShowANewThemeAtOnce) {
  const int chat = chatWith(bob);
  server.store().addMessage(chat, bob, QStringLiteral("A message above the composer"));
  openInApp(chat, Brightness::light, kWideWindow);
  // Each round button shown, by name, as the window shows it.
  const auto buttons = [this] {
    QWidget* w = window();
    const QImage screen = w->screen()->grabWindow(w->winId()).toImage().convertToFormat(QImage::Format_RGB32);
    QMap<QString, QImage> out;
    const auto add = [&](const QString& name, const QWidget* b) {
      if (b && b->isVisibleTo(w)) out.insert(name, screen.copy(QRect(b->mapTo(w, QPoint(0, 0)), b->size())));
    };
    for (const char* name : {"attachButton", "radioToggle"})
      add(QString::fromLatin1(name), view->findChild<QWidget*>(QString::fromLatin1(name)));
    add(QStringLiteral("mic"), view->findChild<MicButton*>());
    return out;
  };
  for (const Brightness brightness : {Brightness::dark, Brightness::light}) {
    SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
    const QMap<QString, QImage> before = buttons();
    ASSERT_TRUE(before.contains(QStringLiteral("attachButton")));
    ASSERT_TRUE(before.contains(QStringLiteral("mic")));
    appWindow->setTheme(brightness);
    appWindow->settle();
    const QMap<QString, QImage> now = buttons();
    ASSERT_EQ(now.keys(), before.keys());
    for (auto it = now.cbegin(); it != now.cend(); ++it)
      EXPECT_NE(it.value(), before.value(it.key())) << qPrintable(it.key());
    openInApp(chat, brightness, kWideWindow, true, false);
    const QMap<QString, QImage> fresh = buttons();
    ASSERT_EQ(fresh.keys(), now.keys());
    for (auto it = now.cbegin(); it != now.cend(); ++it)
      EXPECT_EQ(worstDifference(it.value(), fresh.value(it.key())), 0) << qPrintable(it.key());
  }
}

// File rows keep their icons as pictures and their lines laid out: a new
// theme, text size or width shows in them at once, as a view opened with it
// shows them.
TEST_F(ChatViewTest, FileRowsShowANewThemeTextSizeAndWidthAtOnce) {
  const int chat = chatWith(bob);
  const auto files = {std::pair{bob, QStringLiteral("Quarterly report of the northern region, final.pdf")},
                      std::pair{alice, QStringLiteral("Minutes.txt")}};
  for (const auto& [sender, name] : files) {
    Message& m = server.store().addMessage(chat, sender, QString());
    m.kind = QStringLiteral("file");
    m.extra.insert(QStringLiteral("file"), server.store()
                                               .addFile(QByteArray(2048, 'x'), name,
                                                        QStringLiteral("application/octet-stream"), sender)
                                               .toJson());
  }
  openInApp(chat, Brightness::light, kWideWindow);
  // Each bubble, top down, as the window shows it.
  const auto shown = [this] {
    QWidget* w = window();
    const QImage screen = w->screen()->grabWindow(w->winId()).toImage().convertToFormat(QImage::Format_RGB32);
    QList<QWidget*> parts;
    for (Bubble* b : view->findChildren<Bubble*>())
      if (b->isVisibleTo(w)) parts.append(b);
    std::stable_sort(parts.begin(), parts.end(), [w](QWidget* a, QWidget* b) {
      const QPoint p = a->mapTo(w, QPoint(0, 0)), q = b->mapTo(w, QPoint(0, 0));
      return std::pair(p.y(), p.x()) < std::pair(q.y(), q.x());
    });
    QList<QImage> out;
    for (QWidget* part : parts)
      out.append(screen.copy(QRect(part->mapTo(w, QPoint(0, 0)), part->size())));
    return out;
  };
  struct Step {
    const char* what;
    Brightness brightness;
    double textScale;
    QSize size;
  };
  // The narrow window cuts the long name shorter.
  const Step steps[] = {{"dark", Brightness::dark, 1, kWideWindow},
                        {"larger text", Brightness::dark, 1.25, kWideWindow},
                        {"narrow", Brightness::dark, 1.25, {360, 780}},
                        {"light, wide", Brightness::light, 1.25, kWideWindow}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const QList<QImage> before = shown();
    ASSERT_EQ(before.size(), 2);
    if (s.textScale != app->pref<double>("chat.textScale", 1)) run(app->setPref("chat.textScale", s.textScale));
    appWindow->setTheme(s.brightness);
    appWindow->resize(s.size);
    appWindow->settle();
    const QList<QImage> now = shown();
    ASSERT_EQ(now.size(), before.size());
    for (qsizetype i = 0; i < now.size(); ++i)
      EXPECT_NE(now[i], before[i]) << "part " << i;
    openInApp(chat, s.brightness, s.size, true, false);
    const QList<QImage> fresh = shown();
    ASSERT_EQ(fresh.size(), now.size());
    for (qsizetype i = 0; i < now.size(); ++i) {
      ASSERT_EQ(now[i].size(), fresh[i].size()) << "part " << i;
      EXPECT_EQ(worstDifference(now[i], fresh[i]), 0) << "part " << i;
    }
  }
}

}  // namespace
}  // namespace lk::test

namespace lk::test {
namespace {

// A burst of live messages in the open chat reads the chat at once, message
// by message, and sends one read mark for the burst, with its last message:
// once the gap has passed, or as soon as the app pauses.
TEST_F(ChatViewTest, ABurstOfLiveMessagesSendsOneReadMarkWithItsLast) {
  enum How { kGap, kPause };
  struct Case {
    const char* what;
    How how;
  };
  const Case cases[] = {{"the gap passes", kGap}, {"the app pauses", kPause}};
  qint64 nextId = 70'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int chat = chatWith(bob);
    seedTexts(chat, 20);
    openInApp(chat, Brightness::light, kWideWindow);
    app->openChat(chat);
    const QString reads = QStringLiteral("/chats/%1/read").arg(chat);
    ASSERT_TRUE(waitUntil([&] { return !asked("POST", reads).isEmpty(); }));
    processEvents();
    server.clearLog();

    qint64 last = 0;
    for (int i = 0; i < 5; ++i) {
      last = ++nextId;
      StatePeer::handleEvent(
          *app, QJsonObject{{"type", "message.new"},
                            {"payload", QJsonObject{{"id", last}, {"chat_id", chat}, {"sender_id", bob},
                                                    {"text", QStringLiteral("burst %1").arg(i)},
                                                    {"created_at", double(clk.now() + i)}}}});
      const lk::Chat* listed = app->chatById(chat);
      ASSERT_NE(listed, nullptr);
      EXPECT_EQ(listed->lastRead, last);
      EXPECT_EQ(listed->unread, 0);
      processEvents();
    }
    EXPECT_NE(view->list()->widgetFor(message_list::keyAt(app->messages.value(chat), 1)), nullptr)
        << "the newest row is on screen";
    EXPECT_TRUE(asked("POST", reads).isEmpty()) << "held back while the burst goes on";

    if (c.how == kGap)
      clk.advance(AppState::kReadMarkGap);
    else
      app->setAppActive(false);
    ASSERT_TRUE(waitUntil([&] { return !asked("POST", reads).isEmpty(); }));
    processEvents(std::chrono::milliseconds(50));
    ASSERT_EQ(asked("POST", reads).size(), 1);
    EXPECT_EQ(asked("POST", reads).first().body, QStringLiteral(R"({"message_id":%1})").arg(last).toUtf8());
    app->setAppActive(true);
    clk.advance(AppState::kReadMarkGap);
    processEvents();
    EXPECT_EQ(asked("POST", reads).size(), 1) << "nothing sent twice";
  }
}

}  // namespace
}  // namespace lk::test

namespace lk::test {
namespace {

// A message that arrives in the open chat enters animated; once it is at
// rest its row shows exactly as the same row shown at once, which is how
// every other row is built.
TEST_F(ChatViewTest, ALiveMessageEntersAnimatedAndRestsAsARowShownAtOnce) {
  const Brightness themesToTry[] = {Brightness::light, Brightness::dark};
  for (const Brightness brightness : themesToTry) {
    SCOPED_TRACE(brightness == Brightness::light ? "light" : "dark");
    const int chat = chatWith(bob);
    seedTexts(chat, 20);
    openInApp(chat, brightness, kWideWindow);
    // The chat is the one the user reads: what arrives in it is read.
    app->openChat(chat);
    // What the window shows of a message's row.
    const auto shownRow = [&](qint64 id) {
      QWidget* w = window();
      QWidget* r = row(id);
      if (!r) return QImage();
      const QImage screen =
          w->screen()->grabWindow(w->winId()).toImage().convertToFormat(QImage::Format_RGB32);
      return screen.copy(QRect(r->mapTo(w, QPoint(0, 0)), r->size()));
    };
    for (QWidget* r : rowsOnScreen(*view->list())) {
      if (r && r->findChild<Bubble*>()) {
        EXPECT_EQ(r->findChild<AppearIn*>(), nullptr) << "shown at once";
      }
    }

    // A moment after the chat opened: stored as the server has it, and sent live.
    clk.advance(std::chrono::seconds(1));
    const qint64 id = live(chat, bob, QStringLiteral("Just now, over the fence"));
    ASSERT_NE(row(id), nullptr);
    auto* appear = row(id)->findChild<AppearIn*>();
    ASSERT_NE(appear, nullptr) << "the new message enters animated";
    EXPECT_LT(appear->opacity(), 1);
    clk.advance(std::chrono::milliseconds(AppearIn::kAppearMs + 20));
    ASSERT_TRUE(waitUntil([&] { return appear->opacity() == 1 && appear->scale() == 1; }));
    appWindow->settle();
    const QImage rested = shownRow(id);
    ASSERT_FALSE(rested.isNull());

    // Opened again later, once the server has it read, the chat shows the same message at once.
    clk.advance(std::chrono::milliseconds(message_list::kFreshMs + 1000));
    const QString read = QStringLiteral(R"({"message_id":%1})").arg(id);
    ASSERT_TRUE(waitUntil([&] {
      for (const auto& request : asked("POST", QStringLiteral("/chats/%1/read").arg(chat)))
        if (request.body == read.toUtf8()) return true;
      return false;
    }));
    openInApp(chat, brightness, kWideWindow);
    ASSERT_NE(row(id), nullptr);
    EXPECT_EQ(row(id)->findChild<UnreadBar*>(), nullptr) << "read";
    EXPECT_EQ(row(id)->findChild<AppearIn*>(), nullptr);
    const QImage atOnce = shownRow(id);
    ASSERT_EQ(atOnce.size(), rested.size());
    EXPECT_EQ(worstDifference(atOnce, rested), 0);
    view.reset();
  }
}

// Rows are built inside the list, in the chat's text size: the text takes
// the size at once, in the rows shown on opening and in one that comes live.
TEST_F(ChatViewTest, RowsAreBuiltInTheChatTextSize) {
  run(app->setPref("chat.textScale", 1.5));
  const int chat = chatWith(bob);
  seedTexts(chat, 6);
  openInApp(chat, Brightness::light, kWideWindow);
  const double scale = chat_text::scaleOf(view->list());
  ASSERT_NEAR(scale, 1.5, 0.01);
  const auto expectScaled = [&](const char* where) {
    int texts = 0;
    for (Bubble* b : view->list()->findChildren<Bubble*>()) {
      if (!b->textTail()) continue;
      ++texts;
      EXPECT_EQ(b->textTail()->scale(), scale) << where;
    }
    EXPECT_GT(texts, 0) << where;
  };
  expectScaled("opened");
  // My own message from another device: it is shown at once, not entering animated.
  const qint64 id = live(chat, alice, QStringLiteral("From my other device"));
  ASSERT_NE(row(id), nullptr);
  auto* bubble = row(id)->findChild<Bubble*>();
  ASSERT_NE(bubble, nullptr);
  ASSERT_NE(bubble->textTail(), nullptr);
  EXPECT_EQ(bubble->textTail()->scale(), scale);
  // Bob's, just sent: it enters animated, in its entrance wrapper.
  clk.advance(std::chrono::seconds(1));
  const qint64 fresh = live(chat, bob, QStringLiteral("Just now, over the fence"));
  ASSERT_NE(row(fresh), nullptr);
  ASSERT_NE(row(fresh)->findChild<AppearIn*>(), nullptr);
  expectScaled("live");
  run(app->setPref("chat.textScale", 1.0));
}

// The time rows measure and draw their text in the chat text size in force:
// after the size changes, each one shown (in bubbles and in an album, which
// keeps its row) matches a time row made now beside it.
TEST_F(ChatViewTest, TimeRowsFollowTheChatTextSize) {
  const int chat = chatWith(bob);
  seedTexts(chat, 4);
  seedPhotos(chat, 2, clk.now() - 30'000, QStringLiteral("album:sizes"));
  openInApp(chat, Brightness::light, kWideWindow);
  const auto image = [](QWidget* w) { return w->grab().toImage().convertToFormat(QImage::Format_ARGB32); };
  for (const double scale : {1.5, 0.85, 1.0}) {
    run(app->setPref("chat.textScale", scale));
    ASSERT_TRUE(waitUntil([&] { return std::abs(chat_text::scaleOf(view->list()) - scale) < 0.01; })) << scale;
    appWindow->settle();
    int rows = 0;
    bool album = false;
    for (TimeRow* shown : view->list()->findChildren<TimeRow*>()) {
      if (!shown->isVisible()) continue;
      ++rows;
      for (QWidget* w = shown->parentWidget(); w; w = w->parentWidget()) album = album || qobject_cast<AlbumBubble*>(w);
      TimeRow fresh(shown->text(), shown->status(), shown->color(), shown->parentWidget());
      EXPECT_EQ(shown->sizeHint(), fresh.sizeHint()) << scale << ": " << qPrintable(shown->text());
      fresh.setGeometry(shown->geometry());
      EXPECT_EQ(worstDifference(image(shown), image(&fresh)), 0) << scale << ": " << qPrintable(shown->text());
    }
    EXPECT_GT(rows, 4) << scale;
    EXPECT_TRUE(album) << scale;
  }
}

// A link card that arrives after its row was shown grows the row in the
// window, and the row keeps holding it as the window is resized: the card and
// the time row under it lie inside the row, and the newer row below begins
// where it ends.
TEST_F(ChatViewTest, ALateLinkCardStaysInItsRowInTheWindow) {
  const QString url = QStringLiteral("https://late.example/y");
  server.store().previews.insert(url, QJsonObject{{"url", url},
                                                  {"site", "Late"},
                                                  {"title", "A title for the card"},
                                                  {"text", "Some words about the page."}});
  const int chat = chatWith(bob);
  seedTexts(chat, 3);
  openInApp(chat, Brightness::light, kWideWindow);
  // Both mine, live from another device (shown at once, not entering
  // animated): the card is asked for once the row is on screen.
  const qint64 id = live(chat, alice, "see " + url);
  clk.advance(std::chrono::seconds(10));
  const qint64 next = live(chat, alice, QStringLiteral("and after it"));
  Bubble* b = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    b = row(id) ? row(id)->findChild<Bubble*>() : nullptr;
    return b && b->linkCard();
  }));
  for (const QSize size : {kWideWindow, kNarrowWindow, kWideWindow}) {
    appWindow->resize(size);
    appWindow->settle();
    QWidget* r = row(id);
    QWidget* below = row(next);
    ASSERT_TRUE(r && below) << size.width();
    const auto in = [r](const QWidget* w) { return QRect(w->mapTo(r, QPoint()), w->size()); };
    auto* time = b->findChild<TimeRow*>();
    ASSERT_TRUE(time) << size.width();
    EXPECT_TRUE(waitUntil([&] { return r->rect().contains(in(b->linkCard())) && r->rect().contains(in(time)); }))
        << size.width() << ": row " << r->height() << ", card bottom " << in(b->linkCard()).bottom();
    EXPECT_GT(in(time).top(), in(b->linkCard()).bottom()) << size.width();
    EXPECT_EQ(r->mapTo(window(), QPoint(0, r->height())).y(), below->mapTo(window(), QPoint()).y())
        << size.width();
  }
}

// A live text takes the plain text row leaving the screen at the other end:
// the row shows what a row built for the message shows, and takes input as one.
TEST_F(ChatViewTest, ALiveTextTakesTheTextRowLeavingTheScreenAsABuiltRowShowsIt) {
  const WindowLook cases[] = {{"light, wide", Brightness::light, kWideWindow},
                               {"dark, wide", Brightness::dark, kWideWindow},
                               {"light, narrow", Brightness::light, kNarrowWindow},
                               {"dark, narrow", Brightness::dark, kNarrowWindow}};
  const QString words = QStringLiteral("over the fence and down the lane past the old mill ");
  for (const WindowLook& c : cases) {
    SCOPED_TRACE(c.what);
    const int chat = openTexts(c, 40);
    AppWindow& w = *appWindow;
    // Until its entrance ends, and the window is still.
    const auto rest = [&](qint64 id) {
      QWidget* r = row(id);
      auto* appear = r ? r->findChild<AppearIn*>() : nullptr;
      if (appear) {
        clk.advance(std::chrono::milliseconds(AppearIn::kAppearMs + 20));
        EXPECT_TRUE(waitUntil([&] { return appear->opacity() == 1 && appear->scale() == 1; }));
      }
      w.settle();
    };
    const auto frameOf = [&](qint64 id) -> QWidget* {
      QWidget* r = row(id);
      auto* b = r ? r->findChild<Bubble*>() : nullptr;
      return b ? b->frame() : nullptr;
    };
    // The row as it is, against the row built for its message in its place.
    const auto sameAsBuilt = [&](qint64 id) {
      SCOPED_TRACE(id);
      QWidget* kept = row(id);
      ASSERT_NE(kept, nullptr);
      const QImage shown = kept->grab().toImage();
      const QRect at = kept->geometry();
      view->list()->refresh(view->state().keys.value(id));
      rest(id);
      QWidget* built = row(id);
      ASSERT_NE(built, nullptr);
      ASSERT_NE(built, kept) << "built anew";
      EXPECT_EQ(built->geometry(), at);
      const QImage fresh = built->grab().toImage();
      ASSERT_EQ(fresh.size(), shown.size());
      EXPECT_EQ(worstDifference(shown, fresh), 0);
    };
    const int reusedBefore = view->reusedRows();
    bool clicked = false;
    for (int i = 0; i < 36; ++i) {
      SCOPED_TRACE(i);
      // Runs of one sender and single ones, short and long texts, both sides.
      clk.advance(std::chrono::milliseconds(i % 5 == 0 ? message_list::kJoinMs + 1000 : 1500));
      const int sender = i % 4 == 3 ? alice : bob;
      const QString text = QStringLiteral("Message %1: ").arg(i) + words.repeated(i % 3 == 0 ? 1 + i % 4 : 0) +
                           (i % 2 ? QStringLiteral("end") : QStringLiteral("ok"));
      QList<QPointer<QWidget>> before;
      for (QWidget* r : rowsOnScreen(*view->list()))
        before.append(r);
      const int reusedNow = view->reusedRows();
      const qint64 id = live(chat, sender, text);
      QWidget* r = row(id);
      ASSERT_NE(r, nullptr);
      auto* bubble = r->findChild<Bubble*>();
      ASSERT_NE(bubble, nullptr);
      EXPECT_EQ(bubble->args().message.id, id);
      auto* appear = r->findChild<AppearIn*>();
      EXPECT_EQ(appear != nullptr, sender == bob) << "a message from the other side enters animated";
      if (appear) {
        EXPECT_LT(appear->opacity(), 1);
      }
      const bool reused = std::find(before.cbegin(), before.cend(), QPointer<QWidget>(r)) != before.cend();
      EXPECT_EQ(reused, view->reusedRows() > reusedNow);
      rest(id);
      if (!reused) continue;
      EXPECT_EQ(bubble->textTail()->text(), text);
      EXPECT_EQ(r->property("messageId").toLongLong(), id);
      if (!clicked) {
        // Input reaches the reused bubble, and its hold menu is the new message's.
        clicked = true;
        QWidget* frame = frameOf(id);
        ASSERT_NE(frame, nullptr);
        EXPECT_TRUE(w.reaches(frame));
        QApplication::clipboard()->clear();
        ASSERT_TRUE(w.click(frame, Qt::RightButton));
        PopupMenu* menu = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (menu = window()->findChild<PopupMenu*>()) != nullptr; }));
        w.settle();
        MenuRow* copy = nullptr;
        for (MenuRow* m : menu->rows()) {
          if (m->text() == QLatin1String("Copy")) copy = m;
        }
        ASSERT_NE(copy, nullptr);
        ASSERT_TRUE(w.click(copy));
        EXPECT_TRUE(waitUntil([&] { return QApplication::clipboard()->text() == text; }));
        w.settle();
        EXPECT_TRUE(waitUntil([&] {
          for (PopupMenu* m : window()->findChildren<PopupMenu*>()) {
            if (m->isVisible() && !m->isClosing()) return false;
          }
          return true;
        }));
        w.settle();
      }
      sameAsBuilt(id);
    }
    EXPECT_GT(view->reusedRows(), reusedBefore) << "rows were reused";
    // Every row shown, reused or not, is the row built for its message.
    const QList<lk::Message> list = app->messages.value(chat);
    for (auto it = list.crbegin(); it != list.crend(); ++it) {
      QWidget* r = row(it->id);
      if (!r || !r->isVisible() || !r->findChild<Bubble*>()) continue;
      const QRect shown = view->list()->rowRect(r) & view->list()->viewport()->rect();
      if (shown.height() < r->height()) continue;
      sameAsBuilt(it->id);
    }
    view.reset();
  }
}

// Live messages push the rows above them up: every row on screen shows right
// above the one below it, the newest right above the bottom padding, and a
// bubble takes a click at its place on screen; with the list scrolled by the
// wheel, a live message leaves the rows read where they are.
TEST_F(ChatViewTest, RowsPushedUpByLiveMessagesShowAndTakeClicksInTheirPlaces) {
  const WindowLook cases[] = {{"light, wide", Brightness::light, kWideWindow},
                               {"dark, narrow", Brightness::dark, kNarrowWindow}};
  for (const WindowLook& c : cases) {
    SCOPED_TRACE(c.what);
    const int chat = openTexts(c, 40);
    AppWindow& w = *appWindow;
    VirtualList* list = view->list();
    const auto top = [&](const QWidget* r) { return r->mapTo(window(), QPoint()).y(); };
    const auto rest = [&] {
      clk.advance(std::chrono::milliseconds(AppearIn::kAppearMs + 20));
      for (AppearIn* appear : list->findChildren<AppearIn*>())
        EXPECT_TRUE(waitUntil([&] { return appear->opacity() == 1 && appear->scale() == 1; }));
      w.settle();
    };
    // The rows on screen stacked from the bottom, and the bubbles in the
    // middle of the screen (clear of the header and the composer) reached by
    // a click at their places. The bubbles checked, newest first.
    const auto placed = [&] {
      QList<Bubble*> reached;
      const auto [first, last] = list->visibleRange();
      EXPECT_GE(first, 0);
      const int viewTop = top(list->viewport());
      const int viewBottom = viewTop + list->viewport()->height();
      if (list->offset() == 0) {
        QWidget* pad = list->widgetFor(message_list::kBottomPad);
        EXPECT_NE(pad, nullptr);
        if (pad) {
          EXPECT_EQ(top(pad) + pad->height(), viewBottom);
        }
      }
      for (int i = first; i <= last; ++i) {
        QWidget* r = list->widgetFor(list->keyAt(i));
        EXPECT_NE(r, nullptr) << i;
        if (!r) continue;
        EXPECT_TRUE(r->isVisible()) << i;
        if (i > first) {
          QWidget* below = list->widgetFor(list->keyAt(i - 1));
          if (below) {
            EXPECT_EQ(top(r) + r->height(), top(below)) << i;
          }
        }
        auto* bubble = r->findChild<Bubble*>();
        if (!bubble) continue;
        const int middle = top(bubble->frame()) + bubble->frame()->height() / 2;
        const int quarter = list->viewport()->height() / 4;
        if (middle < viewTop + quarter || middle > viewBottom - quarter) continue;
        EXPECT_TRUE(w.reaches(bubble->frame())) << i;
        reached.append(bubble);
      }
      return reached;
    };
    // Its hold menu copies the text of the message the bubble shows.
    const auto copies = [&](Bubble* bubble) {
      const QString text = bubble->args().message.text;
      QApplication::clipboard()->clear();
      ASSERT_TRUE(w.click(bubble->frame(), Qt::RightButton));
      PopupMenu* menu = nullptr;
      ASSERT_TRUE(waitUntil([&] {
        for (PopupMenu* m : window()->findChildren<PopupMenu*>()) {
          if (m->isVisible() && !m->isClosing()) menu = m;
        }
        return menu != nullptr;
      }));
      w.settle();
      MenuRow* copy = nullptr;
      for (MenuRow* m : menu->rows()) {
        if (m->isVisible() && m->text() == QLatin1String("Copy")) copy = m;
      }
      ASSERT_NE(copy, nullptr);
      ASSERT_TRUE(w.click(copy));
      EXPECT_TRUE(waitUntil([&] { return QApplication::clipboard()->text() == text; }));
      EXPECT_TRUE(waitUntil([&] {
        for (PopupMenu* m : window()->findChildren<PopupMenu*>()) {
          if (m->isVisible() && !m->isClosing()) return false;
        }
        return true;
      }));
      w.settle();
    };
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      clk.advance(std::chrono::milliseconds(1500));
      live(chat, i % 3 == 2 ? alice : bob,
           QStringLiteral("Live %1 ").arg(i) + QStringLiteral("through the orchard ").repeated(1 + i % 4 * 3));
      rest();
      EXPECT_FALSE(placed().isEmpty());
    }
    const QList<Bubble*> middle = placed();
    ASSERT_FALSE(middle.isEmpty());
    copies(middle.first());

    // Scrolled up by the wheel: a live message moves none of the rows shown.
    w.wheel(w.pointOf(list->viewport()), QPoint(0, 240));
    w.settle();
    ASSERT_GT(list->offset(), 0);
    const QList<Bubble*> read = placed();
    ASSERT_FALSE(read.isEmpty());
    QHash<Bubble*, int> at;
    for (Bubble* b : read)
      at.insert(b, top(b));
    live(chat, bob, QStringLiteral("Below the screen"));
    rest();
    EXPECT_FALSE(placed().isEmpty());
    for (Bubble* b : read)
      EXPECT_EQ(top(b), at.value(b));
    copies(read.last());
    view.reset();
  }
}

}  // namespace
}  // namespace lk::test

namespace lk::test {
namespace {

// A quote shows the message it quotes as that message is now: after an edit,
// after a deletion, and once fetched when it lies before the loaded page.
TEST_F(ChatViewTest, AQuoteShowsTheQuotedMessageAsItIsNow) {
  enum class Then { edit, remove, nothing };
  struct Case {
    const char* what;
    int seeded;  // texts before the quoted one is chosen
    int quoted;  // its place among them
    Then then;
    QString expected;  // the quote's line at the end; empty: the quoted text
  };
  const QList<Case> cases = {
      {"an edit of the quoted message", 10, 5, Then::edit, QStringLiteral("Said again, better")},
      {"the quoted message deleted", 10, 5, Then::remove, i18n::tr("Deleted message")},
      {"a quoted message before the loaded page", 80, 0, Then::nothing, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int chat = chatWith(bob);
    seedTexts(chat, c.seeded);
    const QList<Message*> stored = server.store().messagesIn(chat);
    Message& source = *stored.at(c.quoted);
    const qint64 sourceId = source.id;
    const QString sourceText = source.text;
    Message& answer = server.store().addMessage(chat, bob, QStringLiteral("An answer to it"));
    answer.createdAt = clk.now() - 30'000;
    answer.replyTo = int(sourceId);
    const qint64 answerId = answer.id;
    openInApp(chat, Brightness::light, kWideWindow);
    const auto quote = [&]() -> QString {
      QWidget* r = row(answerId);
      auto* q = r ? r->findChild<ReplyBlock*>() : nullptr;
      return q ? q->line() : QStringLiteral("<no quote>");
    };
    if (c.then == Then::edit) {
      ASSERT_EQ(quote(), sourceText);
      source.text = c.expected;
      source.editedAt = clk.now();
      StatePeer::handleEvent(*app, QJsonObject{{"type", "message.edit"}, {"payload", source.toJson()}});
    } else if (c.then == Then::remove) {
      ASSERT_EQ(quote(), sourceText);
      server.store().messages.erase(int(sourceId));
      StatePeer::handleEvent(
          *app, QJsonObject{{"type", "message.delete"},
                            {"payload", QJsonObject{{"chat_id", chat}, {"message_id", sourceId}}}});
    }
    const QString expected = c.expected.isEmpty() ? sourceText : c.expected;
    EXPECT_TRUE(waitUntil([&] { return quote() == expected; })) << quote().toStdString();
  }
}

}  // namespace
}  // namespace lk::test
