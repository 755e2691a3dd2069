#pragma once
// A frame for the settings pages against the test server: a themed window
// with a navigator, a signed-in AppState, the manual clock run in steps, what
// escaped detached tasks, and lookups of the rows a page shows now.

#include <QApplication>
#include <QTest>

#include <exception>
#include <memory>

#include "base/errors.h"
#include "base/platform.h"
#include "core/state_support.h"
#include "kit/navigator.h"
#include "kit/notices.h"
#include "kit/sheet.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "settings/page_column.h"
#include "shared/settings_rows.h"

namespace lk::test {

class PagesFixture : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    setUncaughtHandler([this](std::exception_ptr e) { uncaught.append(e); });
    window = std::make_unique<QWidget>();
    window->resize(600, 820);
    themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    themes.setMode(ThemeMode::dark);
    themes.attach(window.get());
    nav = new Navigator(window.get());
    nav->setGeometry(window->rect());
    nav->setRoot(new QWidget);
    window->show();
    QApplication::setActiveWindow(window.get());
  }
  void TearDown() override {
    window.reset();
    setUncaughtHandler(nullptr);
    StateFixture::TearDown();
  }

  AppState& signedIn() {
    AppState& s = make();
    run(s.load());
    run(s.addAccount(server.url(), alice->token, lk::User::fromJson(alice->toJson()), "Test Server"));
    s.locked = false;
    settle();
    return s;
  }
  void settle(int rounds = 5) {
    for (int i = 0; i < rounds; ++i) {
      clock.advance(100ms);
      processEvents(5ms);
    }
  }
  template <typename W>
  W* place(W* w) {
    w->setParent(nav->top());
    w->setGeometry(nav->top()->rect());
    w->show();
    settle();
    return w;
  }
  // The shown widget of that name below root (rebuilt pages leave old ones until deferred deletes run).
  template <typename W = QWidget>
  static W* shown(const QWidget* root, const QString& name) {
    for (W* w : root->findChildren<W*>(name)) {
      if (w->isVisibleTo(root->window()) && !w->isHidden()) return w;
    }
    return nullptr;
  }
  static Row2* row(const QWidget* root, const QString& name) { return shown<Row2>(root, name); }
  static void tap(QWidget* w) {
    ASSERT_TRUE(w);
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(12, w->height() / 2));
  }
  QString notice() const {
    NoticeArea* area = NoticeArea::of(window.get());
    return area && area->current() ? area->current()->text() : QString();
  }
  // The sheet open now: not closing.
  BottomSheet* openSheet() const {
    for (BottomSheet* s : window->findChildren<BottomSheet*>()) {
      if (!still_shown::isClosed(s) && s->isVisible()) return s;
    }
    return nullptr;
  }
  // The code of the ApiException that escaped last, or -1.
  int lastUncaughtCode() const {
    if (uncaught.isEmpty()) return -1;
    try {
      std::rethrow_exception(uncaught.last());
    } catch (const ApiException& e) {
      return e.code();
    } catch (...) {
      return -2;
    }
  }

  std::unique_ptr<QWidget> window;
  ThemeController themes;
  Navigator* nav = nullptr;
  QList<std::exception_ptr> uncaught;
};

}  // namespace lk::test
