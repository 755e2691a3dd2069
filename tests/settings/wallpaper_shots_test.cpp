// The wallpaper picker as the app shows it: opened from the Appearance page's
// row for all chats, and pushed for one chat as chat info pushes it, in the
// app's window on a signed-in state, narrow and wide, both themes; its tiles
// clicked through the window. Pictures go under the build folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QStandardPaths>
#include <QTest>
#include <QWindow>

#include "core/state.h"
#include "kit/navigator.h"
#include "kit/wallpaper_picker.h"
#include "kit/wallpapers.h"
#include "kit/widgets.h"
#include "settings/appearance_pages.h"
#include "settings/shots_frame.h"

namespace lk::test {
namespace {

class WallpaperShots : public ShotsFrame {
 protected:
  WallpaperTile* tile(WallpaperPicker* picker, const QString& label) const {
    for (WallpaperTile* t : picker->tiles())
      if (t->label() == label) return t;
    return nullptr;
  }
  // Clicks the tile's box where it is drawn, through the window.
  bool clickTile(WallpaperPicker* picker, const QString& label) {
    WallpaperTile* t = tile(picker, label);
    if (!t) {
      ADD_FAILURE() << "no tile " << label.toStdString();
      return false;
    }
    return appWindow->clickAt(t, t->box().center());
  }
  QStringList selected(WallpaperPicker* picker) const {
    QStringList out;
    for (WallpaperTile* t : picker->tiles())
      if (t->selected()) out << t->label();
    return out;
  }
  void shoot(const QString& name) {
    settle();
    appWindow->saveShot(QStringLiteral(LK_SETTINGS_SHOTS), name);
  }
};

TEST_F(WallpaperShots, ThePickerForAllChatsAndForOneChat) {
  AppState& s = signedIn();
  const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  ASSERT_TRUE(QDir().mkpath(pictures));
  QImage beach(64, 48, QImage::Format_RGB32);
  beach.fill(QColor(0xE0, 0x90, 0x40));
  const QString source = pictures + "/beach.jpg";
  ASSERT_TRUE(beach.save(source, "JPG"));
  for (const QSize size : {kNarrowWindow, kWideWindow})
    for (const Brightness b : {Brightness::light, Brightness::dark}) {
      const QString suffix =
          QString(size == kWideWindow ? "-wide" : "") + (b == Brightness::dark ? "-dark" : "-light");
      SCOPED_TRACE(suffix.toStdString());
      frame(b, size);
      detached(nav->push(widgets::macRoute([&s] { return new AppearancePage(s); })));
      settle();
      auto* appearance = qobject_cast<AppearancePage*>(nav->top());
      ASSERT_TRUE(appearance);
      QWidget* row = nullptr;
      for (QWidget* r : appearance->findChildren<QWidget*>("chatWallpaper"))
        if (r->isVisibleTo(window())) row = r;
      ASSERT_TRUE(row);
      ASSERT_TRUE(appWindow->clickAt(row, QPoint(24, row->height() / 2)));
      settle();
      auto* all = qobject_cast<WallpaperPicker*>(nav->top());
      ASSERT_TRUE(all);
      EXPECT_FALSE(all->chatId().has_value());
      shoot("picker-all" + suffix);

      // One chat's picker, a photo picked through "My photo", then the global choice.
      detached(nav->push(widgets::macRoute([&s] {
        return new WallpaperPicker(s.preferences(), 3,
                                   [&s](QString key, QVariant value) { return s.setPref(key, value); });
      })));
      settle();
      auto* picker = qobject_cast<WallpaperPicker*>(nav->top());
      ASSERT_TRUE(picker);
      EXPECT_EQ(picker->chatId(), 3);
      picker->setPhotoDialog([source](QWidget*) -> QCoro::Task<QString> { co_return source; });
      ASSERT_TRUE(clickTile(picker, "My photo"));
      ASSERT_TRUE(waitUntil([&] {
        settle();
        return selected(picker) == QStringList{"My photo"};
      }));
      ASSERT_TRUE(clickTile(picker, "Same as all chats"));
      ASSERT_TRUE(waitUntil([&] {
        settle();
        return selected(picker) == QStringList{"Same as all chats"};
      }));
      auto* photo = qobject_cast<ChatWallpaper*>(tile(picker, "My photo")->preview());
      ASSERT_TRUE(photo);
      ASSERT_TRUE(waitUntil([&] { return !photo->shownPhoto().isEmpty(); }));
      shoot("picker" + suffix);
    }
}

// The picker's back key lies in the window's corner: a click where it is drawn
// reaches it and goes back, narrow and wide, and so does Escape.
TEST_F(WallpaperShots, TheBackKeyAndEscapeLeaveThePicker) {
  AppState& s = signedIn();
  for (const QSize size : {kNarrowWindow, kWideWindow})
    for (const bool escape : {false, true}) {
      SCOPED_TRACE(testing::Message() << size.width() << (escape ? " Escape" : " click"));
      frame(Brightness::light, size);
      detached(nav->push(widgets::macRoute([&s] { return new AppearancePage(s); })));
      settle();
      detached(nav->push(widgets::macRoute([&s] {
        return new WallpaperPicker(s.preferences(), std::nullopt,
                                   [&s](QString key, QVariant value) { return s.setPref(key, value); });
      })));
      settle();
      auto* picker = qobject_cast<WallpaperPicker*>(nav->top());
      ASSERT_TRUE(picker);
      if (escape) {
        QTest::keyClick(window()->windowHandle(), Qt::Key_Escape);
      } else {
        QWidget* back = nullptr;
        for (QWidget* w : picker->findChildren<QWidget*>())
          if (w->accessibleName() == "Back" && w->isVisible()) back = w;
        ASSERT_TRUE(back);
        EXPECT_TRUE(appWindow->click(back));
      }
      EXPECT_TRUE(waitUntil([&] {
        settle();
        return qobject_cast<AppearancePage*>(nav->top()) != nullptr;
      }));
    }
}

}  // namespace
}  // namespace lk::test
