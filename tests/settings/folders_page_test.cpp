// The folders page and the folder editor against the test server: the
// summary line, creating, editing (never-list kept), blank and dismissed
// sheets, deleting without a question, a refused save, odd folders.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "kit/dialogs.h"
#include "kit/icons.h"
#include "kit/virtual_list.h"
#include "server/chat_routes.h"
#include "settings/folders_page.h"
#include "settings/pages_support.h"

namespace lk::test {
namespace {

// Drives the folders page and its editor sheet with mouse and key events, in the window of
// PagesFixture, while an AppState talks to the test server. Tests put folders in the server's
// store or replace its route, call ready() to sign in and load them, then place the page and find
// rows by key. Results are read from the request log, the AppState's folder list and the rows
// shown. Where calls are compared, the log is cleared before the action, so folderCalls() holds
// just what followed. folderJson swaps empty rules for a rule of private chats, so a folder
// without rules needs a route of its own.
QJsonObject folderJson(const QString& name, int position, QJsonObject rules = {}) {
  if (rules.isEmpty()) rules = QJsonObject{{"types", QJsonArray{"private"}}};
  return QJsonObject{{"name", name}, {"icon", "work"}, {"position", position}, {"rules", rules}};
}

class FoldersPageTest : public PagesFixture {
 protected:
  void SetUp() override {
    PagesFixture::SetUp();
    installChatRoutes(server);
  }
  // Seed the server before calling this, since it loads the chats and folders that the page is
  // then built from. The wait is an EXPECT because the ASSERT macros need a function that returns
  // void.
  AppState& ready() {
    AppState& s = signedIn();
    run(s.refreshChats());
    run(s.loadFolders());
    // The sign-in's own folder load too, so that it cannot land in a test's log later.
    EXPECT_TRUE(waitUntil([&] { return server.requests("GET", "/api/v1/folders").size() >= 2; }));
    return s;
  }
  // Null when no sheet opened or its content is not a FolderEditor, so callers assert on the
  // result before using it. openSheet() passes over a closing sheet, which lets a test open a
  // second editor after the first.
  FolderEditor* openEditor(QWidget* rowView) {
    tap(rowView);
    settle();
    BottomSheet* sheet = openSheet();
    return sheet ? qobject_cast<FolderEditor*>(sheet->content()) : nullptr;
  }
  static QWidget* editorRow(FolderEditor* e, const QString& key) { return e->list()->widgetFor(key); }
  // Toggles rather than sets: a click on a rule that is already on takes it off. Keys are "type:"
  // or "ex:" with a rule name, or "chat:" with a chat id. The ASSERT leaves only this helper, not
  // the test that called it.
  static void check(FolderEditor* e, const QString& key) {
    QWidget* r = editorRow(e, key);
    ASSERT_TRUE(r) << key.toStdString();
    QTest::mouseClick(r, Qt::LeftButton, {}, QPoint(20, r->height() / 2));
  }
  // Keeps the order of the log and drops calls to other paths, such as chat loads, so that exact
  // lists can be compared.
  QStringList folderCalls() const {
    QStringList out;
    for (const QString& line : requestLines())
      if (line.contains("/folders")) out << line;
    return out;
  }
  // Gives empty bytes when there was no such request, so a comparison fails cleanly instead of
  // calling last() on an empty list.
  QByteArray lastBody(const QByteArray& method, const QString& path) const {
    const QList<Request> list = server.requests(method, path);
    return list.isEmpty() ? QByteArray() : list.last().body;
  }
};

TEST(FoldersPageDescribe, NamesTypesAndCountsIncludedChatsOnly) {
  struct Case {
    QStringList types;
    QList<qint64> include;
    QString text;
  };
  // One chat is singular and two are plural. "saved" adds no text, so alone it reads the same as a
  // folder with no rules.
  const QList<Case> cases = {
      {{"private", "groups"}, {4, 9}, "Private chats, Groups, 2 chats"},
      {{"groups"}, {}, "Groups"},
      {{}, {4, 9}, "2 chats"},
      {{"groups"}, {4}, "Groups, 1 chat"},
      {{"saved"}, {}, "No chats"},
      {{}, {}, "No chats"},
  };
  for (const Case& c : cases) {
    ChatFolder f;
    f.types = c.types;
    f.include = c.include;
    // Set in each case though no expected text mentions them: {"groups"} with include {4} must
    // stay "Groups, 1 chat" and not count the 7 in never.
    f.exclude = {"muted"};
    f.never = {7};
    EXPECT_EQ(FoldersPage::_describe(f), c.text);
  }
}

TEST_F(FoldersPageTest, ANewFolderIsPostedTrimmedAtTheNextPositionThenReloaded) {
  // Positions 0, 1 and 2 are taken, so the posted body must carry position 3.
  for (int i = 0; i < 3; ++i)
    server.store().addFolder(alice->id, folderJson(QString("F%1").arg(i), i));
  AppState& s = ready();
  ASSERT_EQ(s.folders.size(), 3);
  auto* page = place(new FoldersPage(s));
  FolderEditor* editor = openEditor(row(page, "createFolder"));
  ASSERT_TRUE(editor);
  EXPECT_EQ(shown<QLabel>(editor, "editorTitle")->text(), "New folder");
  ASSERT_TRUE(editor->nameField());
  EXPECT_TRUE(editor->nameField()->hasFocus());
  EXPECT_EQ(editor->nameField()->placeholderText(), "Folder name");
  QTest::keyClicks(editor->nameField(), " Work ");
  QTest::mouseClick(editorRow(editor, "icons")->findChild<QPushButton*>("icon.work"), Qt::LeftButton);
  check(editor, "type:groups");
  // The rows are looked up again after this instead of being held, so the checks read the widgets
  // the list has now.
  settle();
  EXPECT_EQ(editor->icon(), "work");
  EXPECT_TRUE(editorRow(editor, "icons")->findChild<QPushButton*>("icon.work")->isChecked());
  EXPECT_FALSE(editorRow(editor, "icons")->findChild<QPushButton*>("icon.folder")->isChecked());
  EXPECT_TRUE(editorRow(editor, "type:groups")->findChild<QCheckBox*>()->isChecked());
  EXPECT_TRUE(s.folders.size() == 3);  // nothing changes before the save

  server.clearLog();
  QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
  // Both calls must be in the log by the time the list has four folders, so the list may not grow
  // before the reload is sent.
  ASSERT_TRUE(waitUntil([&] { return s.folders.size() == 4; }));
  EXPECT_EQ(folderCalls(), (QStringList{"POST /api/v1/folders", "GET /api/v1/folders"}));
  // Compared as exact text, so key order and the empty arrays count too. A new folder has no "id"
  // here, unlike the body of an edit.
  EXPECT_EQ(
      lastBody("POST", "/api/v1/folders"),
      R"({"name":"Work","icon":"work","position":3,"rules":{"types":["groups"],"exclude":[],"include":[],"never":[]}})");
  settle();
  EXPECT_FALSE(openSheet());
  ASSERT_TRUE(row(page, QString("folder.%1").arg(*s.folders.last().id)));
  EXPECT_EQ(row(page, QString("folder.%1").arg(*s.folders.last().id))->subtitle(), "Groups");
}

TEST_F(FoldersPageTest, ABlankNameOrADismissedSheetSendsNothing) {
  AppState& s = ready();
  auto* page = place(new FoldersPage(s));
  FolderEditor* editor = openEditor(row(page, "createFolder"));
  ASSERT_TRUE(editor);
  QTest::keyClicks(editor->nameField(), "   ");
  server.clearLog();
  QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
  // Ten rounds advance the manual clock by a full second, so the sheet has time to close.
  settle(10);
  EXPECT_FALSE(openSheet());
  editor = openEditor(row(page, "createFolder"));
  ASSERT_TRUE(editor);
  QTest::keyClicks(editor->nameField(), "Kept?");
  QTest::keyClick(editor->nameField(), Qt::Key_Escape);
  settle(10);
  EXPECT_FALSE(openSheet());
  // The log was cleared before the first attempt, so this covers the blank save and the Escape
  // together.
  EXPECT_TRUE(folderCalls().isEmpty());
  EXPECT_TRUE(s.folders.isEmpty());
  EXPECT_TRUE(uncaught.isEmpty());
}

TEST_F(FoldersPageTest, EditingKeepsTheNeverListAndAddsChatsInOrder) {
  const test::Chat& chat = server.store().addChat("private", {alice->id, bob->id});
  // Written straight into the store under a fixed id, so that the row key "folder.5" and the
  // request path are known in advance.
  server.store().folders[5] = test::Folder{5, alice->id,
                                           folderJson("Work", 0,
                                                      QJsonObject{{"types", QJsonArray{"private"}},
                                                                  {"include", QJsonArray{4, 9}},
                                                                  {"never", QJsonArray{7}}})};
  AppState& s = ready();
  auto* page = place(new FoldersPage(s));
  FolderEditor* editor = openEditor(row(page, "folder.5"));
  ASSERT_TRUE(editor);
  EXPECT_EQ(shown<QLabel>(editor, "editorTitle")->text(), "Edit folder");
  EXPECT_FALSE(editor->nameField()->hasFocus());
  // Without the selection the typed text would join "Work" instead of replacing it.
  editor->nameField()->selectAll();
  QTest::keyClicks(editor->nameField(), "Office");
  check(editor, "ex:read");
  check(editor, "ex:muted");
  check(editor, QString("chat:%1").arg(chat.id));
  check(editor, "type:private");  // unticks
  settle();
  EXPECT_EQ(editor->exclude(), (QStringList{"read", "muted"}));
  // The newly ticked chat goes after the 4 and 9 that were there, and the excludes above keep the
  // order of the clicks.
  EXPECT_EQ(editor->include(), (QList<qint64>{4, 9, chat.id}));
  EXPECT_TRUE(editorRow(editor, QString("chat:%1").arg(chat.id))->findChild<QCheckBox*>()->isChecked());
  server.clearLog();
  QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return folderCalls().size() == 2; }));
  EXPECT_EQ(folderCalls(), (QStringList{"PATCH /api/v1/folders/5", "GET /api/v1/folders"}));
  // The icon, position 0 and never [7] were not touched in the editor and must come back
  // unchanged, or a save would lose them on the server.
  EXPECT_EQ(lastBody("PATCH", "/api/v1/folders/5"),
            QString(R"({"id":5,"name":"Office","icon":"work","position":0,"rules":{"types":[],)"
                    R"("exclude":["read","muted"],"include":[4,9,%1],"never":[7]}})")
                .arg(chat.id)
                .toUtf8());
  // The GET is logged before its answer has been taken in, so the new name needs a wait of its
  // own.
  ASSERT_TRUE(waitUntil([&] { return !s.folders.isEmpty() && s.folders[0].name == "Office"; }));
}

TEST_F(FoldersPageTest, ARefusedSaveKeepsTheOldNameAndReachesTheGlobalHandler) {
  server.store().folders[5] = test::Folder{5, alice->id, folderJson("Work", 0)};
  AppState& s = ready();
  auto* page = place(new FoldersPage(s));
  FolderEditor* editor = openEditor(row(page, "folder.5"));
  ASSERT_TRUE(editor);
  editor->nameField()->selectAll();
  QTest::keyClicks(editor->nameField(), "Renamed");
  // Set after ready() and for PATCH alone, so the loads before it are not affected.
  server.fault("/api/v1/folders/5", Response::error(500, "Folder store down"), 1, "PATCH");
  server.clearLog();
  QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !uncaught.isEmpty(); }));
  settle();
  EXPECT_EQ(lastUncaughtCode(), 500);
  // No GET follows: the reload belongs to a save that succeeded.
  EXPECT_EQ(folderCalls(), QStringList{"PATCH /api/v1/folders/5"});
  ASSERT_EQ(s.folders.size(), 1);
  EXPECT_EQ(s.folders[0].name, "Work");
  EXPECT_EQ(row(page, "folder.5")->title(), "Work");
}

TEST_F(FoldersPageTest, DeleteRemovesAtOnceWithoutAQuestion) {
  server.store().folders[5] = test::Folder{5, alice->id, folderJson("Work", 0)};
  AppState& s = ready();
  auto* page = place(new FoldersPage(s));
  Row2* r = row(page, "folder.5");
  ASSERT_TRUE(r);
  server.clearLog();
  // The click goes to the button inside the row, because a click on the row itself opens the
  // editor.
  QTest::mouseClick(r->findChild<QPushButton*>("deleteFolder"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return s.folders.isEmpty(); }));
  EXPECT_EQ(folderCalls(), (QStringList{"DELETE /api/v1/folders/5", "GET /api/v1/folders"}));
  EXPECT_FALSE(openSheet());
  EXPECT_TRUE(window->findChildren<Dialog*>().isEmpty());
  settle();
  EXPECT_FALSE(row(page, "folder.5"));
}

TEST_F(FoldersPageTest, ARebuildShowsItsRowsBeforeTheLoopRuns) {
  server.store().folders[5] = test::Folder{5, alice->id, folderJson("Work", 0)};
  AppState& s = ready();
  auto* page = place(new FoldersPage(s));
  ASSERT_TRUE(row(page, "folder.5"));
  page->refresh();
  // No settle() between refresh() and this lookup: row() finds only visible widgets, so the
  // rebuilt row must be showing before any events run.
  Row2* fresh = row(page, "folder.5");
  ASSERT_TRUE(fresh);
  // A replaced row can linger until its deferred delete, so being found is not enough: it has to
  // sit inside the current content.
  EXPECT_TRUE(page->content()->isAncestorOf(fresh));
}

TEST_F(FoldersPageTest, FoldersWithoutRulesOrWithAnUnknownIconStillShow) {
  // Replaced before ready(), so the sign-in's load and the explicit one both get this folder,
  // which has no "rules" key and an icon name the page does not know.
  server.route("GET", "/api/v1/folders", [](const Request&) {
    return Response::json(QJsonArray{QJsonObject{{"id", 1}, {"name", "Bare"}, {"icon", "rocket"}}});
  });
  AppState& s = ready();
  ASSERT_EQ(s.folders.size(), 1);
  auto* page = place(new FoldersPage(s));
  Row2* bare = row(page, "folder.1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->subtitle(), "No chats");
  auto* icon = qobject_cast<LkIcon*>(bare->leading());
  ASSERT_TRUE(icon);
  // An unknown icon name falls back to "folder".
  EXPECT_EQ(icon->name(), "folder");
  EXPECT_TRUE(shown<PrefSwitch>(page, "folderTags"));
  EXPECT_FALSE(shown<PrefSwitch>(page, "folderTags")->value());

  // Rules of the wrong shape: the reload is refused and the page keeps what it showed.
  server.route("GET", "/api/v1/folders", [](const Request&) {
    return Response::json(
        QJsonArray{QJsonObject{{"id", 2}, {"name", "Odd"}, {"rules", QJsonObject{{"types", 3}}}}});
  });
  run(s.loadFolders());
  settle();
  // Both answers hold one folder, so the size alone cannot tell them apart; the row key, folder.1
  // and not folder.2, does.
  ASSERT_EQ(s.folders.size(), 1);
  EXPECT_TRUE(row(page, "folder.1"));
}

}  // namespace
}  // namespace lk::test
