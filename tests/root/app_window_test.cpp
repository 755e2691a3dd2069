// The screen-test window: the running app's tree, input through the window's
// hit-testing, and the readability check of every screenshot.
#include <gtest/gtest-spi.h>

#include <QAbstractButton>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "app_host.h"
#include "common/app_window.h"
#include "common/readability.h"
#include "core/chat_support.h"
#include "home/home.h"
#include "kit/navigator.h"
#include "kit/notices.h"
#include "kit/theme.h"
#include "main_window.h"
#include "root/main.h"
#include "shared/settings_page.h"
#include "title_bar.h"

namespace lk::test {
namespace {

// Runs `seen` at the first paint of `window`.
class FirstPaint : public QObject {
 public:
  FirstPaint(QWidget* window, std::function<void()> seen) : _window(window), _seen(std::move(seen)) {
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == _window && e->type() == QEvent::Paint && _seen) std::exchange(_seen, nullptr)();
    return false;
  }

 private:
  QWidget* _window;
  std::function<void()> _seen;
};

// Inside a notice's box, clear of its rounded corners and its text.
constexpr int kNoticeInset = 8;

class AppWindowTest : public ChatFixture {
 protected:
  std::unique_ptr<AppWindow> open(QSize size) {
    return std::make_unique<AppWindow>(*app, size, [this](std::chrono::milliseconds d) { clk.advance(d); });
  }
};

TEST_F(AppWindowTest, HostsTheRootInTheShellWindowAtBothSizes) {
  for (QSize size : {kWideWindow, kNarrowWindow}) {
    SCOPED_TRACE(size.width());
    auto w = open(size);
    ASSERT_NE(w->root(), nullptr);
    EXPECT_EQ(w->window()->size(), size);
    EXPECT_EQ(w->root()->parentWidget(), w->window()->content());
    EXPECT_EQ(w->root()->size(), size);
    EXPECT_EQ(main::root(), w->root());
    EXPECT_TRUE(w->window()->titleBar()->isVisibleTo(w->window()));
    EXPECT_EQ(w->root()->notices()->size(), size);
    EXPECT_EQ(ThemeController::of(w->root()), &w->root()->themes());
    for (Brightness b : {Brightness::light, Brightness::dark}) {
      w->setTheme(b);
      EXPECT_EQ(w->root()->themes().current().brightness, b);
    }
  }
}

TEST_F(AppWindowTest, ClicksGoWhereTheWindowsHitTestingSends) {
  auto w = open(kWideWindow);
  auto* page = new QWidget;
  auto* free = new QPushButton("Free", page);
  free->setGeometry(300, 300, 120, 40);
  auto* covered = new QPushButton("Covered", page);
  covered->setGeometry(300, 400, 120, 40);
  auto* cover = new QWidget(page);
  cover->setObjectName("cover");
  cover->setGeometry(280, 390, 200, 60);
  // A key in the window's top-left corner lies under the title bar's lights.
  auto* corner = new QPushButton("Back", page);
  corner->setGeometry(8, 8, 40, 40);
  w->show(page);
  QSignalSpy freeClicks(free, &QPushButton::clicked), coveredClicks(covered, &QPushButton::clicked),
      cornerClicks(corner, &QPushButton::clicked);

  EXPECT_TRUE(w->click(free));
  EXPECT_EQ(freeClicks.size(), 1);

  EXPECT_NONFATAL_FAILURE(w->click(covered), "reaches QWidget (lk::shell::MainWindow/appView/larkspurApp");
  EXPECT_NONFATAL_FAILURE(w->click(covered), "/cover)");
  EXPECT_FALSE(w->reaches(covered));
  w->click(w->pointOf(covered));  // a user's click there lands on the cover
  EXPECT_EQ(coveredClicks.size(), 0);

  EXPECT_FALSE(w->reaches(corner)) << describeWidget(w->hitAt(w->pointOf(corner))).toStdString();
  w->click(w->pointOf(corner));
  EXPECT_EQ(cornerClicks.size(), 0);
}

TEST_F(AppWindowTest, WheelTurnsAndDragsReachTheWidgetUnderThePoint) {
  auto w = open(kWideWindow);
  auto* area = new QScrollArea;
  auto* tall = new QWidget;
  tall->setMinimumSize(400, 4000);
  area->setWidget(tall);
  w->show(area);
  QScrollBar* bar = area->verticalScrollBar();
  ASSERT_EQ(bar->value(), 0);
  w->drag(w->pointOf(bar, {bar->width() / 2, 20}), w->pointOf(bar, {bar->width() / 2, 300}));
  EXPECT_GT(bar->value(), 0) << "the handle follows the drag";

  const int before = bar->value();
  w->wheel(w->pointOf(area), QPoint(0, -360));
  EXPECT_GT(bar->value(), before) << "the wheel scrolls down";
}

// The error handler's notices stand above the bars along the window's bottom
// (the tab bar, a page's bottom row), as the toasts do, and follow them.
TEST_F(AppWindowTest, ErrorNoticesStandAboveTheBottomBars) {
  // Signed in and loaded: the home shows.
  app->loaded = true;
  app->locked = false;
  auto w = open(kNarrowWindow);
  ErrorNotices* notices = w->root()->notices();
  auto* label = notices->findChild<QLabel*>(QStringLiteral("notice"));
  ASSERT_TRUE(label);
  const auto top = [&](const QWidget* x) { return x->mapTo(w->widget(), QPoint(0, 0)).y(); };
  const auto bottom = [&](const QWidget* x) { return top(x) + x->height(); };

  QWidget* tabs = nullptr;
  for (QWidget* bar : w->root()->findChildren<QWidget*>(QStringLiteral("tabBar")))
    if (bar->isVisible()) tabs = bar;
  ASSERT_TRUE(tabs) << "the narrow home shows its tab bar";
  notices->show(QStringLiteral("forbidden"), ErrorNotices::kErrorNotice);
  ASSERT_TRUE(label->isVisible());
  EXPECT_EQ(bottom(label), top(tabs) - Notice::kBottomGap);

  auto* page = new QWidget;
  auto* bar = new QWidget(page);
  bar->setGeometry(0, 700, kNarrowWindow.width(), 80);
  notices::keepAbove(bar);
  w->show(page);
  EXPECT_FALSE(tabs->isVisible());
  ASSERT_EQ(notices->current(), QStringLiteral("forbidden"));
  EXPECT_EQ(bottom(label), top(bar) - Notice::kBottomGap);
  // The bar grows: the notice rises with it; the bar goes: the notice drops.
  bar->setGeometry(0, 600, kNarrowWindow.width(), 180);
  EXPECT_EQ(bottom(label), 600 - Notice::kBottomGap);
  bar->hide();
  EXPECT_GT(bottom(label), 700);
  EXPECT_LE(bottom(label), kNarrowWindow.height());
}

// The stored theme is the one the window first shows: nothing blends in from
// another theme before the window is on screen. The shell's window hosts the
// root as the start does, and the first paint of the window is watched; no
// time passes until it has shown.
TEST_F(AppWindowTest, TheFirstFrameShowsTheStoredTheme) {
  app->loaded = true;
  app->locked = false;
  struct Case {
    ThemeMode stored;
    Brightness shown;
  };
  for (const Case& c : {Case{ThemeMode::light, Brightness::light}, Case{ThemeMode::dark, Brightness::dark}}) {
    SCOPED_TRACE(int(c.stored));
    InterfaceChange change;
    change.theme = c.stored;
    run(app->setPrefs(change));
    shell::MainWindow window;
    shell::hostApp(window, app.get());
    ASSERT_TRUE(waitUntil([&] { return window.content()->findChild<LarkspurApp*>() != nullptr; }));
    std::optional<Brightness> painted;
    FirstPaint watch(&window, [&] { painted = ThemeController::process()->current().brightness; });
    window.resize(kWideWindow);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, int(kWaitLimit.count())));
    ASSERT_TRUE(waitUntil([&] { return painted.has_value(); }));
    EXPECT_EQ(*painted, c.shown);
    const QImage shot = window.grab().toImage();
    // The empty pane's wallpaper, clear of the window's controls and the pane's label.
    const QColor ground = shot.pixelColor(kWideWindow.width() - 24, kWideWindow.height() - 24);
    if (c.shown == Brightness::light)
      EXPECT_GT(ground.lightness(), 150) << ground.name().toStdString();
    else
      EXPECT_LT(ground.lightness(), 80) << ground.name().toStdString();
  }
}

// The start holds the connections until the window's first frame: a home
// built meanwhile asks the server for the directory and the stories once they
// are released, and only then; with nothing held it asks at once.
TEST_F(AppWindowTest, TheHomesFirstRequestsWaitForTheHeldConnections) {
  app->loaded = true;
  app->locked = false;
  const auto asked = [this] {
    return std::pair{server.requests("GET", "/api/v1/users").size(), server.requests("GET", "/api/v1/stories").size()};
  };
  using Asked = std::pair<qsizetype, qsizetype>;
  struct Case {
    bool held;
    QSize size;
  };
  for (const Case& c : {Case{true, kWideWindow}, Case{true, kNarrowWindow}, Case{false, kWideWindow}}) {
    const bool held = c.held;
    SCOPED_TRACE(testing::Message() << held << " " << c.size.width());
    server.clearLog();
    if (held) app->holdConnections();
    shell::MainWindow window;
    bool painted = false;
    FirstPaint watch(&window, [&] { painted = true; });
    shell::hostApp(window, app.get());
    ASSERT_TRUE(waitUntil([&] { return window.content()->findChild<HomeScreen*>() != nullptr; }));
    window.resize(c.size);
    window.show();
    ASSERT_TRUE(waitUntil([&] { return painted; }));
    if (!held) {
      EXPECT_TRUE(waitUntil([&] { return asked() == Asked{1, 1}; })) << asked().first << " " << asked().second;
      continue;
    }
    // A request of the test's own, answered after the first frame: what the home had sent by then came first.
    run(app->api->me());
    EXPECT_EQ(asked(), (Asked{0, 0}));
    app->releaseConnections();
    EXPECT_TRUE(waitUntil([&] { return asked() == Asked{1, 1}; })) << asked().first << " " << asked().second;
  }
}

// A notice is styled when it first shows (the start styles none): its dark
// box stands on the light home, in the window's own pixels, at both sizes.
TEST_F(AppWindowTest, ANoticeShowsInItsDarkBoxOnTheLightHome) {
  app->loaded = true;
  app->locked = false;
  for (QSize size : {kWideWindow, kNarrowWindow}) {
    SCOPED_TRACE(size.width());
    auto w = open(size);
    w->setTheme(Brightness::light);
    ErrorNotices* notices = w->root()->notices();
    auto* label = notices->findChild<QLabel*>(QStringLiteral("notice"));
    ASSERT_TRUE(label);
    for (const QString& text : {QStringLiteral("forbidden"), QStringLiteral("too many requests")}) {
      notices->show(text, ErrorNotices::kErrorNotice);
      w->settle();
      ASSERT_TRUE(label->isVisible());
      const QImage shot = w->widget()->grab().toImage();
      const QPoint at = label->mapTo(w->widget(), QPoint(kNoticeInset, label->height() / 2));
      const QColor box = shot.pixelColor(at);
      // The box's colour over whatever lies below it: dark, whatever the home shows there.
      EXPECT_LT(box.lightness(), 80) << text.toStdString() << " " << box.name().toStdString();
      const QColor beside = shot.pixelColor(at - QPoint(kNoticeInset + 2, 0));
      EXPECT_GT(beside.lightness(), 150) << "the box has its place, not the whole row";
    }
  }
}

// A settings page pushed over the narrow home has one back key, clear of the
// window's own buttons, and a click on it takes the page away.
TEST_F(AppWindowTest, APushedSettingsPageHasOneBackKeyOutOfTheCorner) {
  app->loaded = true;
  app->locked = false;
  auto w = open(kNarrowWindow);
  auto* home = w->root()->findChild<HomeScreen*>();
  ASSERT_TRUE(home);
  const int depth = w->navigator()->depth();
  home->_openSettings(SettingsPage::general, false);
  w->settle();
  ASSERT_EQ(w->navigator()->depth(), depth + 1);
  QWidget* page = w->navigator()->top();
  const QRect corner = w->window()->titleBar()->geometry();
  int backs = 0;
  for (QWidget* key : page->findChildren<QWidget*>()) {
    if (!key->isVisible()) continue;
    const bool back = key->objectName() == QLatin1String("back") || key->objectName() == QLatin1String("settingsBack");
    if (back) ++backs;
    const QRect drawn(key->mapTo(w->widget(), QPoint(0, 0)), key->size());
    if (qobject_cast<QAbstractButton*>(key) || back) {
      EXPECT_FALSE(drawn.intersects(corner)) << describeWidget(key).toStdString();
    }
  }
  EXPECT_EQ(backs, 1);
  auto* back = page->findChild<QWidget*>(QStringLiteral("settingsBack"));
  ASSERT_TRUE(back);
  EXPECT_TRUE(w->click(back));
  w->settle();
  EXPECT_EQ(w->navigator()->depth(), depth);
}

// The check on plain widgets in a theme of their own.
class ReadabilityTest : public testing::Test {
 protected:
  void SetUp() override {
    themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    themes.setMode(ThemeMode::light);
    themes.attach(&root);
    ASSERT_TRUE(waitUntil([this] { return !themes.isAnimating(); }));
    root.resize(400, 300);
    root.setAutoFillBackground(true);
  }
  QList<Unreadable> check() {
    root.show();
    processEvents();
    return findUnreadable(&root, root.grab().toImage());
  }
  ThemeController themes;
  QWidget root;
};

TEST_F(ReadabilityTest, TextBelowThreeToOneFailsNamingTheWidgetAndBothColours) {
  const struct {
    QRgb text;
    QRgb back;
    bool readable;
  } cases[] = {
      {0xFF000000, 0xFFFFFFFF, true},  {0xFF767676, 0xFFFFFFFF, true},   // 4.5:1
      {0xFFDBD8E0, 0xFFF2F2F7, false}, {0xFF000000, 0xFF1C1C1E, false},  // near-white on grey, black on dark
      {0xFFFFFFFF, 0xFF1C1C1E, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QColor(c.text).name().toStdString() + " on " + QColor(c.back).name().toStdString());
    auto* label = new QLabel("Some text to read", &root);
    label->setObjectName("probe");
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; font-size: 18px; }")
                             .arg(QColor(c.text).name(), QColor(c.back).name()));
    label->setGeometry(20, 20, 300, 40);
    label->show();
    const QList<Unreadable> found = check();
    const auto text =
        std::find_if(found.begin(), found.end(), [](const Unreadable& u) { return u.what == "text"; });
    EXPECT_EQ(text == found.end(), c.readable);
    if (text != found.end()) {
      EXPECT_EQ(text->path.toStdString(), "QWidget/probe");
      EXPECT_EQ(text->front, QColor(c.text));
      EXPECT_EQ(text->back, QColor(c.back));
      EXPECT_TRUE(text->describe().contains("QLabel \"probe\""));
    }
    delete label;
  }
}

// A button that paints its own text is measured by the ink it painted, not
// by its palette's button text.
class PaintedKey : public QAbstractButton {
 public:
  PaintedKey(QRgb ink, QRgb fill, QWidget* parent) : QAbstractButton(parent), _ink(ink), _fill(fill) {
    setText("Crop");
    QFont f = font();
    f.setPixelSize(18);
    setFont(f);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgb(_fill));
    p.setPen(QColor::fromRgb(_ink));
    p.drawText(rect(), Qt::AlignCenter, text());
  }

 private:
  QRgb _ink, _fill;
};

TEST_F(ReadabilityTest, SelfPaintedButtonsAreMeasuredByTheirInk) {
  // The light theme's button text is near-black: on a dark key it would not read.
  ASSERT_LT(contrastRatio(root.palette().color(QPalette::ButtonText), QColor::fromRgb(0x1C1C1E)), 1.5);
  const struct {
    QRgb ink;
    QRgb fill;
    bool readable;
  } cases[] = {
      {0xFFFFFFFF, 0xFF1C1C1E, true},
      {0xFF8E8E93, 0xFF1C1C1E, true},
      {0xFF3A3A3C, 0xFF1C1C1E, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QColor(c.ink).name().toStdString());
    auto* key = new PaintedKey(c.ink, c.fill, &root);
    key->setObjectName("key");
    key->setGeometry(20, 20, 40, 40);
    key->show();
    const QList<Unreadable> found = check();
    EXPECT_EQ(found.isEmpty(), c.readable) << (found.isEmpty() ? "" : found[0].describe().toStdString());
    delete key;
  }
}

TEST_F(ReadabilityTest, DarkFillsInTheLightThemeFailUnlessTheThemeNamesThem) {
  const Theme& light = themes.current();
  const struct {
    QColor fill;
    QSize size;
    bool passes;
  } cases[] = {
      {QColor::fromRgb(0x262629), {200, 120}, false},  // the dark theme's bubble
      {QColor::fromRgb(0x1C1C1E), {200, 120}, false},
      {QColor::fromRgb(0x262629), {40, 40}, true},  // small: an avatar or a key
      {light.chat.accent, {200, 120}, true},        // a colour of the theme
      {light.chat.surface, {200, 120}, true},
      {light.chat.chip, {200, 120}, true},  // translucent: as it shows over the window
      {QColor(light.chat.chip.red(), light.chat.chip.green(), light.chat.chip.blue()), {200, 120}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fill.name().toStdString());
    auto* box = new QWidget(&root);
    box->setObjectName("box");
    box->setAutoFillBackground(true);
    QPalette pal = box->palette();
    pal.setColor(QPalette::Window, c.fill);
    box->setPalette(pal);
    box->setGeometry(QRect({30, 30}, c.size));
    box->show();
    const QList<Unreadable> found = check();
    EXPECT_EQ(found.isEmpty(), c.passes) << (found.isEmpty() ? "" : found[0].describe().toStdString());
    if (!found.isEmpty()) {
      EXPECT_EQ(found[0].what, "fill");
      EXPECT_EQ(found[0].path.toStdString(), "QWidget/box");
    }
    delete box;
  }
  themes.setMode(ThemeMode::dark);
  ASSERT_TRUE(waitUntil([this] { return !themes.isAnimating(); }));
  auto* box = new QWidget(&root);
  box->setAutoFillBackground(true);
  box->setGeometry(30, 30, 200, 120);
  QPalette pal = box->palette();
  pal.setColor(QPalette::Window, QColor::fromRgb(0x101010));
  box->setPalette(pal);
  box->show();
  EXPECT_TRUE(check().isEmpty()) << "the dark theme is dark";
}

}  // namespace
}  // namespace lk::test
