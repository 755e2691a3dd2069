#pragma once
// The sticker sheet and the sticker settings pages offscreen: a themed
// window with a navigator (or, for the screenshots, the app's window) on a
// signed-in AppState against the test server, with the picture dialog, the
// share sheet and haptics recorded.

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

#include "base/haptics.h"
#include "base/platform.h"
#include "common/app_window.h"
#include "common/shots.h"
#include "communities/qr.h"
#include "kit/dialogs.h"
#include "kit/file_image.h"
#include "kit/hold.h"
#include "kit/navigator.h"
#include "kit/notices.h"
#include "kit/overlay.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "server/send_routes.h"
#include "shared/image_upload.h"
#include "shared/settings_rows.h"
#include "stickers/sticker_support.h"

namespace lk::test {

class RecordingShare : public qr::ShareSheet {
 public:
  void share(QWidget*, const QString& file, const QString& mime, const QString& text,
             const QRect& anchor) override {
    files.append(file);
    mimes.append(mime);
    texts.append(text);
    anchors.append(anchor);
  }
  QStringList files, mimes, texts;
  QList<QRect> anchors;
};

class PageFixture : public StickerFixture {
 protected:
  void SetUp() override {
    StickerFixture::SetUp();
    send = installSendRoutes(server);
    Haptics::setGeneric(&feels);
    qr::installShareSheet(&shared);
    setUncaughtHandler([this](std::exception_ptr e) { uncaught.append(e); });
  }
  void TearDown() override {
    appWindow.reset();
    root.reset();
    processEvents();
    image_upload::setImageDialog(nullptr);
    qr::installShareSheet(nullptr);
    Haptics::setGeneric(nullptr);
    setUncaughtHandler(nullptr);
    StickerFixture::TearDown();
  }

  // A window with a navigator over an empty root page; with appShots the
  // app's window of that size, an empty page on top.
  void window(Brightness b = Brightness::light, QSize size = {420, 760}) {
    appWindow.reset();
    root.reset();
    if (appShots) {
      appWindow = std::make_unique<AppWindow>(*app, size, [this](std::chrono::milliseconds d) { clk.advance(d); });
      appWindow->setTheme(b);
      base = appWindow->show(new QWidget);
      nav = appWindow->navigator();
      QApplication::setActiveWindow(shown());
      processEvents();
      return;
    }
    root = std::make_unique<QWidget>();
    root->resize(size);
    themes.setThemes(theme::buildTheme(Brightness::light, 0, 0), theme::buildTheme(Brightness::dark, 0, 0));
    themes.attach(root.get());
    themes.setMode(b == Brightness::dark ? ThemeMode::dark : ThemeMode::light);
    clk.advance(theme::kThemeChange);
    nav = new Navigator(root.get());
    nav->setGeometry(root->rect());
    base = new QWidget;
    nav->setRoot(base);
    root->show();
    QApplication::setActiveWindow(root.get());
    processEvents();
  }
  // Pushes a page made by make and lets it come in.
  template <typename T>
  T* push(std::function<T*()> make) {
    T* made = nullptr;
    T** out = &made;
    detached(nav->push(widgets::macRoute([make, out] { return *out = make(); })));
    settle();
    return made;
  }

  void settle(int ms = 600) {
    for (int i = 0; i < ms / 20; ++i) {
      clk.advance(20ms);
      processEvents();
    }
  }
  // Advances until pred holds.
  bool settleUntil(const std::function<bool()>& pred, int steps = 200) {
    for (int i = 0; i < steps; ++i) {
      if (pred()) return true;
      clk.advance(20ms);
      processEvents(2ms);
    }
    return waitUntil(pred);
  }
  void shoot(const QString& name) {
    settle();
    saveShot(shown(), QStringLiteral(LK_STICKER_SHOTS), name);
  }
  // The window the pages show in: the app's, or the plain root.
  QWidget* shown() const { return appWindow ? appWindow->widget() : root.get(); }

  ModalLayer* layer() const {
    for (ModalLayer* l : shown()->findChildren<ModalLayer*>()) {
      if (!l->isClosing()) return l;
    }
    return nullptr;
  }
  Dialog* dialog() const {
    for (Dialog* d : shown()->findChildren<Dialog*>()) {
      if (!d->isClosing()) return d;
    }
    return nullptr;
  }
  // Chooses the dialog's button with that label.
  void choose(const QString& label) {
    Dialog* d = dialog();
    ASSERT_TRUE(d) << "no dialog for " << label.toStdString();
    for (QPushButton* b : d->buttons()) {
      if (b->text() == label) {
        click(b);
        settle(300);
        return;
      }
    }
    FAIL() << "no button " << label.toStdString();
  }
  QString dialogText() const {
    Dialog* d = dialog();
    if (!d) return {};
    QStringList parts;
    for (QLabel* l : d->findChildren<QLabel*>()) {
      if (l->text().isEmpty() || !l->isVisibleTo(d)) continue;
      QString text = l->text();
      if (l->textFormat() == Qt::RichText) {
        QTextDocument doc;
        doc.setHtml(text);
        text = doc.toPlainText().replace(QChar(0x2028), '\n');
      }
      parts.append(text);
    }
    return parts.join("|");
  }
  QString notice() const {
    Notice* n = NoticeArea::of(shown())->current();
    return n ? n->text() : QString();
  }
  // Scrolls the list that holds w until w shows, as a user would before a click.
  void reveal(QWidget* w) {
    settle(100);
    for (QWidget* p = w ? w->parentWidget() : nullptr; p; p = p->parentWidget())
      if (auto* area = qobject_cast<QScrollArea*>(p)) {
        area->ensureWidgetVisible(w, 0, 80);
        break;
      }
    settle(100);
  }
  // A click on w (at its centre, or at), through the app's window when it shows one.
  void click(QWidget* w, QPoint at = {}) {
    if (at.isNull()) at = w->rect().center();
    if (appWindow) {
      appWindow->clickAt(w, at);
      return;
    }
    QTest::mouseClick(w, Qt::LeftButton, {}, at);
  }
  // A file of that content, answered by the picture dialog.
  void pick(const QString& name, const QByteArray& bytes) {
    const QString path = files.filePath(name);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    picked = {{name, path}};
    image_upload::setImageDialog(
        [this](QWidget*) -> QCoro::Task<QList<image_upload::PickedFile>> { co_return picked; });
  }
  static QByteArray png() {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(QColor(0x44, 0x99, 0xEE));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return out;
  }
  QStringList paths(const QByteArray& method, const QString& pattern) const {
    QStringList out;
    for (const Request& r : server.requests(method, "/api/v1" + pattern))
      out.append(r.rawPath.mid(7));
    return out;
  }
  QList<QJsonObject> bodies(const QByteArray& method, const QString& pattern) const {
    QList<QJsonObject> out;
    for (const Request& r : server.requests(method, "/api/v1" + pattern))
      out.append(r.object());
    return out;
  }
  bool isSuccessFelt() const { return feels.calls().contains(GenericHaptics::Call::successNotification); }

  ThemeController themes;
  std::unique_ptr<QWidget> root;
  // The pages show in the app's window (its tree, theme and layers).
  bool appShots = false;
  std::unique_ptr<AppWindow> appWindow;
  Navigator* nav = nullptr;
  QWidget* base = nullptr;
  std::shared_ptr<SendData> send;
  RecordingHaptics feels;
  RecordingShare shared;
  QList<std::exception_ptr> uncaught;
  QTemporaryDir files;
  QList<image_upload::PickedFile> picked;
};

}  // namespace lk::test
