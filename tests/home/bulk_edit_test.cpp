// Edit mode's bulk bar and bulk actions against the test server.

#include "home/bulk_edit.h"
#include "home/search_support.h"

namespace lk::test {
namespace {

// Drives the chat list's edit mode and checks the bulk bar, the ticks and the requests that reach
// the test server. Each test adds its chats and their flags first, then calls show() and turns
// edit mode on. After that it ticks chats and either presses a pill or runs _bulk directly, the
// latter naming the action where a pill goes by its place. The server's log and the app's own
// chats then show what was done, in which order, and whether edit mode ended.
class BulkEditTest : public SearchFixture {
 protected:
  int chatWith(const QString& type, const QString& title, int from) {
    const int id =
        type == "private" ? addChat("private", {alice, from}) : addChat(type, {alice, from}, title);
    // Taking the id off the time gives each chat a time of its own, so the list order has no ties:
    // the smaller the id, the newer the message.
    say(id, from, title + " says hi", clk.now() - id);
    return id;
  }
  void tick(int id) {
    const lk::Chat* c = app->chatById(id);
    // In a helper this leaves only the helper, not the test. It still records the failure and
    // keeps the null from being used.
    ASSERT_NE(c, nullptr);
    // This toggles, so a second tick on the same chat takes the first one back.
    section->_toggle(*c);
  }
  void press(int pill) {
    BulkPill* p = section->bulkBar()->pill(pill);
    ASSERT_NE(p, nullptr);
    // Sends a real mouse click, which a disabled pill ignores. Calling the action directly would
    // miss that.
    QTest::mouseClick(p, Qt::LeftButton, {}, p->rect().center());
  }
  struct PillState {
    QString label;
    bool enabled;
    // Lets whole lists of pills be compared in one check.
    bool operator==(const PillState&) const = default;
  };
  QList<PillState> pills() const {
    QList<PillState> out;
    for (int i = 0; i < 3; ++i)
      out.append({section->bulkBar()->pill(i)->label(), section->bulkBar()->pill(i)->isEnabled()});
    return out;
  }
};

TEST_F(BulkEditTest, TheBarFollowsTheTicksAndTheList) {
  const int a = chatWith("group", "A", bob);
  const int old = chatWith("group", "Old", bob);
  viewerKeys(old).insert("archived", true);
  show();
  section->_setEditMode(true);
  EXPECT_TRUE(section->bulkBar()->isVisible());
  // With nothing ticked the first pill acts on all chats and stays enabled; the other two need a
  // tick.
  EXPECT_EQ(pills(), (QList<PillState>{{"Read all", true}, {"To archive", false}, {"Delete", false}}));
  tick(a);
  EXPECT_EQ(pills(), (QList<PillState>{{"Mark read", true}, {"To archive", true}, {"Delete", true}}));
  section->_setArchive(true);
  EXPECT_EQ(pills()[1], (PillState{"Unarchive", true}));
  EXPECT_EQ(section->selected(), QList<qint64>{a}) << "ticks survive the switch to the archive";
  // A disabled pill ignores taps.
  tick(a);
  press(2);
  settle();
  EXPECT_EQ(layer<Dialog>(), nullptr);
  // For 1000 the result is half the width less 4. For 200 it is 296 and not 96, so a narrow width
  // does not shrink the row in step.
  EXPECT_EQ(bulk_edit::rowWidth(1000), 496);
  EXPECT_EQ(bulk_edit::rowWidth(200), 296);
}

TEST_F(BulkEditTest, ReadAllMarksEveryUnreadChatArchivedOnesTooThenEnds) {
  const int unread = chatWith("group", "U", bob);
  const int marked = chatWith("group", "M", bob);
  const int archived = chatWith("group", "Arch", carol);
  const int quiet = chatWith("group", "Q", carol);
  viewerKeys(unread).insert("unread", 2);
  viewerKeys(marked).insert("marked_unread", true);
  viewerKeys(archived).insert("unread", 1);
  viewerKeys(archived).insert("archived", true);
  show();
  section->_setEditMode(true);
  press(0);
  // The click returns before the requests are done. Edit mode ending is the sign that the whole
  // run is over, so the log is read only after it.
  ASSERT_TRUE(waitUntil([&] { return !section->editMode(); }));
  for (int id : {unread, archived}) {
    EXPECT_EQ(asked("GET", "/chats/" + QString::number(id) + "/messages").size(), 1) << id;
    EXPECT_EQ(asked("POST", "/chats/" + QString::number(id) + "/read").size(), 1) << id;
  }
  // This chat has no unread messages, only the mark, so clearing the mark is the one change it
  // needs.
  EXPECT_EQ(bodies("PATCH", "/chats/" + QString::number(marked)),
            QList<QByteArray>{R"({"marked_unread":false})"});
  EXPECT_TRUE(asked("GET", "/chats/" + QString::number(quiet) + "/messages").isEmpty());
  EXPECT_TRUE(asked("PATCH", "/chats/" + QString::number(quiet)).isEmpty());
  EXPECT_TRUE(section->selected().isEmpty());
}

TEST_F(BulkEditTest, MarkReadLeavesTickedChatsWithNothingUnreadAlone) {
  const int read = chatWith("group", "R", bob);
  show();
  section->_setEditMode(true);
  tick(read);
  run(section->_bulk("read"));
  EXPECT_TRUE(asked("PATCH", "/chats/{id}").isEmpty());
  EXPECT_TRUE(asked("POST", "/chats/{id}/read").isEmpty());
  EXPECT_FALSE(section->editMode());
}

TEST_F(BulkEditTest, DeleteAsksWithTheCountAndCancelKeepsTheTicks) {
  const int g = chatWith("group", "G", bob);
  const int p = chatWith("private", "P", carol);
  const int q = chatWith("private", "Q", bob);
  show();
  section->_setEditMode(true);
  // The ticks go in an order other than the one the chats were made in, so the check after
  // cancelling shows that the selection keeps the order of ticking.
  for (int id : {q, g, p})
    tick(id);
  press(2);
  Dialog* d = waitLayer<Dialog>();
  ASSERT_NE(d, nullptr);
  QStringList texts;
  for (QLabel* l : d->findChildren<QLabel*>())
    texts.append(l->text());
  EXPECT_TRUE(texts.join("|").contains("Chats selected: 3. They will be removed from your list."));
  answer(0);
  settle();
  EXPECT_TRUE(section->editMode());
  EXPECT_EQ(section->selected(), (QList<qint64>{q, g, p}));
  for (const Request& r : server.log())
    EXPECT_NE(r.method, "DELETE") << r.path.toStdString();
}

TEST_F(BulkEditTest, DeleteLeavesGroupsAndDeletesTheRestInListOrder) {
  const int g = chatWith("group", "G", bob);
  const int p = chatWith("private", "P", carol);
  show();
  // List order: g is newer than p.
  ASSERT_LT(section->visibleIds().indexOf(g), section->visibleIds().indexOf(p));
  section->_setEditMode(true);
  // Ticked in the reverse of the list order, so the expected requests can only come from following
  // the list.
  tick(p);
  tick(g);
  // The action stops at its question, so it is left running while the next line answers the
  // dialog.
  detached(section->_bulk("delete"));
  answer(1);
  ASSERT_TRUE(waitUntil([&] { return !section->editMode(); }));
  QStringList deletes;
  for (const Request& r : server.log()) {
    // Drops the seven characters of /api/v1 and leaves the path from /chats on.
    if (r.method == "DELETE") deletes.append(r.path.mid(7));
  }
  // For the group only the viewer's own membership is removed; the private chat itself is deleted.
  EXPECT_EQ(deletes,
            (QStringList{QString("/chats/%1/members/%2").arg(g).arg(alice), QString("/chats/%1").arg(p)}));
}

TEST_F(BulkEditTest, AFailureStopsTheRestShowsTheErrorAndEndsEditMode) {
  const int a = chatWith("group", "A", bob);
  const int b = chatWith("group", "B", bob);
  const int c = chatWith("group", "C", bob);
  show();
  // Taken from the list on screen, so order[1] is the second chat the action reaches, whatever the
  // ids are.
  const QList<qint64> order = section->visibleIds();
  section->_setEditMode(true);
  for (int id : {a, b, c})
    tick(id);
  server.fault("/api/v1/chats/" + QString::number(order[1]), Response::error(500, "archive is full"), 1,
               "PATCH");
  run(section->_bulk("archive"));
  // What was archived before the failure stays archived; nothing is rolled back.
  EXPECT_TRUE(app->chatById(order[0])->archived);
  EXPECT_FALSE(app->chatById(order[1])->archived);
  EXPECT_FALSE(app->chatById(order[2])->archived);
  EXPECT_TRUE(asked("PATCH", "/chats/" + QString::number(order[2])).isEmpty());
  // The toast shows the server's own message with its first letter made a capital.
  EXPECT_EQ(toastText(), "Archive is full");
  EXPECT_FALSE(section->editMode());
}

TEST_F(BulkEditTest, UnarchiveInTheArchive) {
  const int a = chatWith("group", "A", bob);
  viewerKeys(a).insert("archived", true);
  show();
  section->_setArchive(true);
  section->_setEditMode(true);
  tick(a);
  // The action has the same name in both views; inside the archive it sends false.
  run(section->_bulk("archive"));
  EXPECT_EQ(bodies("PATCH", "/chats/" + QString::number(a)), QList<QByteArray>{R"({"archived":false})"});
}

}  // namespace
}  // namespace lk::test
