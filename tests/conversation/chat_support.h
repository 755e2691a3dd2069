#pragma once
// A chat view on a signed-in AppState against the test server, offscreen.

#include <QLabel>
#include <QTest>

#include "common/app_window.h"
#include "common/shots.h"
#include "conversation/chat.h"
#include "core/chat_support.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "server/history_routes.h"

namespace lk::test {

class ChatViewFixture : public ChatFixture {
 protected:
  void TearDown() override {
    view.reset();
    appWindow.reset();
    root.reset();
    ChatFixture::TearDown();
  }

  // Fetches the chat list and opens the chat; waits for the first load.
  ChatView* open(qint64 chatId, Brightness brightness = Brightness::dark, QSize size = {720, 780},
                 bool fetch = true, bool wait = true) {
    if (fetch) run(app->refreshChats());
    view.reset();
    if (!root) {
      root = std::make_unique<QWidget>();
      root->resize(size);
      themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
      themes.attach(root.get());
    }
    // The theme change runs on the app clock, which the fixture moves by hand.
    themes.setMode(brightness == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
    if (themes.isAnimating()) clk.advance(theme::kThemeChange);
    processEvents();
    EXPECT_FALSE(themes.isAnimating());
    EXPECT_EQ(themes.current().brightness, brightness);
    view = std::make_unique<ChatView>(*app, chatId, true, root.get());
    view->setGeometry(root->rect());
    root->show();
    view->show();
    if (wait) waitUntil([this] { return !view->state().loading; });
    processEvents();
    return view.get();
  }

  // The app's window of that size around the test's pages, in that theme.
  AppWindow& inApp(QSize size, Brightness brightness) {
    if (!appWindow || appWindow->widget()->size() != size) {
      view.reset();
      appWindow.reset();
      appWindow =
          std::make_unique<AppWindow>(*app, size, [this](std::chrono::milliseconds d) { clk.advance(d); });
    }
    appWindow->setTheme(brightness);
    return *appWindow;
  }
  // The chat view as the top page of the app's window; waits for the first load.
  ChatView* openInApp(qint64 chatId, Brightness brightness, QSize size = kWideWindow, bool embedded = true,
                      bool fetch = true) {
    if (fetch) run(app->refreshChats());
    view.reset();
    AppWindow& w = inApp(size, brightness);
    view = std::make_unique<ChatView>(*app, chatId, embedded);
    w.show(view.get());
    waitUntil([this] { return !view->state().loading; });
    w.settle();
    return view.get();
  }
  // The window the test's widgets show in: the app's, or the plain root.
  QWidget* window() const { return appWindow ? appWindow->widget() : root.get(); }
  // Saves what the window shows, through the readability check.
  void shot(const QString& name, const QString& folder = QString::fromUtf8(kShotsFolder)) {
    if (appWindow)
      appWindow->saveShot(folder, name);
    else
      saveShot(root.get(), folder, name);
  }
#ifdef LK_CONVERSATION_SHOTS
  static constexpr const char* kShotsFolder = LK_CONVERSATION_SHOTS;
#else
  static constexpr const char* kShotsFolder = "screenshots";
#endif

  QStringList historyGets(qint64 chatId) const {
    return pathsOf(asked("GET", QStringLiteral("/chats/%1/messages").arg(chatId)));
  }
  // The server's answer for the second page back (60 a page), newest first.
  QJsonArray secondPage(qint64 chatId) {
    QJsonArray page;
    const QList<Message*> stored = server.store().messagesIn(int(chatId));
    for (qsizetype i = stored.size() - 61; i >= stored.size() - 120; --i)
      page.append(stored.at(i)->toJson());
    return page;
  }
  int olderGets(qint64 chatId) const {
    return int(historyGets(chatId).filter("before=").size());
  }
  QWidget* row(qint64 messageId) const {
    return view->list()->widgetFor(view->state().keys.value(messageId, "in" + QString::number(messageId)));
  }

  std::unique_ptr<QWidget> root;
  std::unique_ptr<AppWindow> appWindow;
  std::unique_ptr<ChatView> view;
  ThemeController themes;
};

}  // namespace lk::test
