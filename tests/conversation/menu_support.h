/*
 * Drives a chat view the way a user would: it adds a chat to the test server, opens the view
 * embedded, inside the app's window or as a navigator page, and then finds the menus, sheets and
 * dialogs that open over it. The finders search the window's widgets afresh on each call and pass
 * over those already closing, so the fixture holds no pointer to an overlay. Opening a menu goes
 * through shown(), which makes one helper serve both a page and an embedded view. A test adds its
 * messages, opens the chat, calls openMenu, picks a row and then waits for the result.
 */
#pragma once
// The chat view with the send routes, popup menus, sheets and dialogs found
// in its window, for the header, search, menu and selection tests.

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QPushButton>
#include <QTest>

#include "base/i18n.h"
#include "conversation/chat_header.h"
#include "conversation/chat_search.h"
#include "conversation/chat_support.h"
#include "conversation/selection.h"
#include "kit/dialogs.h"
#include "kit/menu.h"
#include "kit/navigator.h"
#include "kit/notices.h"
#include "kit/sheet.h"
#include "server/send_routes.h"

namespace lk::test {

class MenuFixture : public ChatViewFixture {
 protected:
  void SetUp() override {
    ChatViewFixture::SetUp();
    sent = installSendRoutes(server);
    server.installFileRoutes();
    // The clipboard belongs to the whole process, so text left by an earlier test could satisfy a
    // later check of a copy.
    QApplication::clipboard()->clear();
  }
  void TearDown() override {
    page = nullptr;
    nav = nullptr;
    ChatViewFixture::TearDown();
  }

  int chatWith(int other) { return addChat("private", {alice, other}); }
  int group(const QString& role = "member", bool broadcast = false) {
    // The owner stands first in the member list. With role "owner" that gives alice, bob, carol;
    // with any other role bob owns the group and alice is a plain member, raised to admin just
    // below when asked.
    const int owner = role == "owner" ? alice : bob;
    const int id = addChat("group", {owner, owner == alice ? bob : alice, carol}, "Hikers");
    if (role == "admin") viewerKeys(id).insert("role", "admin");
    if (broadcast) server.store().chat(id)->extra.insert("broadcast", true);
    return id;
  }
  // The embedded view in a fresh window of that size.
  ChatView* openAt(qint64 chatId, QSize size, Brightness brightness = Brightness::dark) {
    if (appShots) {
      page = nullptr;
      return openInApp(chatId, brightness, size, true);
    }
    // The view goes before its window: a parent that deleted it first would leave this pointer to
    // delete it again.
    view.reset();
    page = nullptr;
    nav = nullptr;
    root.reset();
    return open(chatId, brightness, size);
  }
  // The view as a page of its own inside a navigator.
  ChatView* openPage(qint64 chatId, QSize size = {720, 780}, Brightness brightness = Brightness::dark) {
    run(app->refreshChats());
    view.reset();
    page = nullptr;
    if (appShots) {
      AppWindow& w = inApp(size, brightness);
      page = w.show(new ChatView(*app, chatId, false));
      nav = w.navigator();
      waitUntil([this] { return !page->state().loading; });
      w.settle();
      return page;
    }
    root = std::make_unique<QWidget>();
    root->resize(size);
    themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    themes.attach(root.get());
    themes.setMode(brightness == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
    // Runs the test clock past the theme's blend, so the page is built in its final colours.
    if (themes.isAnimating()) clk.advance(theme::kThemeChange);
    nav = new Navigator(root.get());
    nav->setGeometry(root->rect());
    page = new ChatView(*app, chatId, false);
    nav->setRoot(page);
    root->show();
    nav->show();
    waitUntil([this] { return !page->state().loading; });
    processEvents();
    return page;
  }
  // A page takes precedence, so the ways of opening that use the embedded view must clear it
  // first.
  ChatView* shown() const { return page ? page : view.get(); }

  template <typename T>
  T* top() const {
    const QList<T*> all = window()->findChildren<T*>();
    // Walks from the end, where the most recently added of several siblings stands. One that is
    // closing may still exist while it leaves, and must not be clicked.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (!(*it)->isClosing()) return *it;
    }
    return nullptr;
  }
  PopupMenu* menu() const { return top<PopupMenu>(); }
  BottomSheet* sheet() const { return top<BottomSheet>(); }
  Dialog* dialog() const { return top<Dialog>(); }
  bool waitMenu() {
    return waitUntil([this] { return menu() != nullptr; });
  }
  QStringList menuTexts() const {
    QStringList out;
    if (PopupMenu* m = menu()) {
      for (MenuRow* r : m->rows()) {
        // Rows without a text, such as the reactions and the divider, are left out.
        if (!r->text().isEmpty()) out.append(r->text());
      }
    }
    return out;
  }
  MenuRow* menuRow(const QString& text) const {
    if (PopupMenu* m = menu()) {
      for (MenuRow* r : m->rows()) {
        if (r->text() == text) return r;
      }
    }
    return nullptr;
  }
  void chooseRow(const QString& text) {
    MenuRow* r = menuRow(text);
    // A failed ASSERT returns from this helper but not from the calling test, which goes on to its
    // next step.
    ASSERT_NE(r, nullptr) << text.toStdString();
    QTest::mouseClick(r, Qt::LeftButton, {}, r->rect().center());
  }
  QStringList dialogButtons() const {
    QStringList out;
    if (Dialog* d = dialog()) {
      for (QPushButton* b : d->buttons())
        out.append(b->text());
    }
    return out;
  }
  void pressDialog(const QString& text) {
    Dialog* d = dialog();
    ASSERT_NE(d, nullptr);
    for (QPushButton* b : d->buttons()) {
      if (b->text() == text) {
        QTest::mouseClick(b, Qt::LeftButton);
        return;
      }
    }
    FAIL() << "no button " << text.toStdString();
  }
  QString toastText() const {
    auto* area = NoticeArea::of(window());
    return area && area->current() ? area->current()->text() : QString();
  }
  // Opens the message menu of a loaded message; waits for it.
  bool openMenu(qint64 messageId) {
    const lk::Message* m = app->findMessage(shown()->chatId(), messageId);
    if (!m) return false;
    // The call is left running and just the menu's appearance is awaited, so the test can then
    // click in it.
    detached(shown()->menu(*m, window()->mapToGlobal(QPoint(200, 200))));
    return waitMenu();
  }
  // The chooser's row of a chat, or -1.
  static int pickerRow(const AppState& app, const ChatPicker* picker, qint64 chatId) {
    for (int i = 0; i < picker->rows().chats.size(); ++i) {
      // The picker's rows hold positions in app.chats, not chat ids, so each is looked up there
      // before comparing.
      if (app.chats.at(picker->rows().chats.at(i)).id == chatId) return i;
    }
    return -1;
  }
  void shoot(const QString& name) {
    processEvents(30ms);
    const Brightness b = appWindow ? appWindow->brightness() : themes.current().brightness;
    shot(name + "-" + (b == Brightness::dark ? "dark" : "light"));
  }

  std::shared_ptr<SendData> sent;
  Navigator* nav = nullptr;  // owned by root
  ChatView* page = nullptr;
  // Pages open in the app's window (its tree, theme and layers).
  bool appShots = false;
};

}  // namespace lk::test
