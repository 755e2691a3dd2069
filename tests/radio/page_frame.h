#pragma once
// The frame of the radio and beacons page tests: a signed-in AppState against
// the test server with its community and beacon routes, a themed window with
// a navigator, and helpers to push a page, click, read the notice and save
// pictures.

#include <QDir>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <memory>

#include "base/platform.h"
#include "kit/dialogs.h"
#include "kit/notices.h"
#include "kit/widgets.h"
#include "server/beacon_routes.h"
#include "server/flock_routes.h"
#include "settings/shots_frame.h"

namespace lk::test {

class PageFrame : public ShotsFrame {
 protected:
  void SetUp() override {
    ShotsFrame::SetUp();
    installFlockRoutes(server, flock);
    beacons = installBeaconRoutes(server);
    frame(Brightness::light, QSize(520, 900));
  }

  AppState& signedIn() {
    storeAccounts({accountOf(*alice)}, accountOf(*alice).key());
    AppState& s = make();
    loadAndConnect(s);
    s.locked = false;
    return s;
  }

  template <typename Page>
  Page* push(std::function<QWidget*()> build) {
    detached(nav->push(widgets::macRoute(std::move(build))));
    settle();
    return qobject_cast<Page*>(nav->top());
  }

  // Clicks the centre of a shown widget.
  static void click(QWidget* w) {
    ASSERT_TRUE(w && w->isVisible());
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
  }

  QString notice() const {
    NoticeArea* area = NoticeArea::of(root.get());
    return area && area->current() ? area->current()->text() : QString();
  }

  Dialog* dialog() const { return root->findChild<Dialog*>(); }

  // Saves what the window shows in both themes as <name>-light.png and <name>-dark.png.
  void shoot(const QString& name) {
    const QString dir = QStringLiteral(LK_RADIO_SHOTS);
    ASSERT_TRUE(QDir().mkpath(dir));
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
      themes.setMode(mode);
      settle();
      root->setPalette(themes.current().palette());
      processEvents(20ms);
      const QString which = mode == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
      ASSERT_TRUE(root->grab().toImage().save(dir + "/" + name + "-" + which + ".png"));
    }
    themes.setMode(ThemeMode::light);
    settle();
  }

  FlockServer flock;
  std::shared_ptr<BeaconsData> beacons;
};

}  // namespace lk::test
