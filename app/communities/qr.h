#pragma once
// The contact QR page: a card with the QR code of a "larkspur://chat" link
// naming the user and the server, saved as a PNG or shared. The code drawing
// here serves the device-link dialog too.

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/models.h"

class QLabel;
class QPushButton;

namespace lk {

class AppState;

namespace qr {

enum class Level { L, M, Q, H };

inline constexpr int kCardWidth = 300;
inline constexpr int kCodeSize = 240;
inline constexpr int kLogoSize = 52;
inline constexpr int kExportScale = 3;

// "larkspur://chat?user=" + the address + "&server=" + the current account's
// server, both percent-encoded as URI components ("" without an account).
QString qrLink(AppState& app, const User& user);
// A URI component: everything but letters, digits and -_.!~*'() is %XX.
QString encodeComponent(const QString& text);

// The symbol's modules (true is dark), row by row, and its width; empty when
// the text does not fit.
struct Modules {
  int width = 0;
  QList<bool> dark;
  bool at(int x, int y) const { return dark[y * width + x]; }
};
Modules encode(const QString& text, Level level);
// The code drawn on white at size × size device pixels, every module a whole
// number of pixels, with a quiet zone; the logo in the middle when given.
QImage draw(const QString& text, Level level, int size, const QImage& logo = {});
// The app logo ("assets/logo.png").
QImage logo();
// The file name of a card: "larkspur-" + the login made safe + ".png".
QString fileName(const QString& login);

// Where the page hands a card to share. The desktop form copies the picture
// and the text to the clipboard and says "Copied".
class ShareSheet {
 public:
  virtual ~ShareSheet() = default;
  virtual void share(QWidget* context, const QString& file, const QString& mime, const QString& text,
                     const QRect& anchor) = 0;
};
ShareSheet& shareSheet();
// Installs a replacement (nullptr restores the clipboard). The caller keeps ownership.
void installShareSheet(ShareSheet* sheet);

// Pushes the page of the user (the signed-in user when none) as a full-screen
// dialog route; completes when it closes. Nothing without a user.
QCoro::Task<> showQrPage(QWidget* context, AppState& app, std::optional<User> user = std::nullopt);

}  // namespace qr

// A QR code on a white square.
class QrView : public QWidget {
  Q_OBJECT
 public:
  QrView(QString text, qr::Level level, int size, bool withLogo, QWidget* parent = nullptr);
  void setText(const QString& text);
  const QString& text() const { return _text; }
  QSize sizeHint() const override { return {_size, _size}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _text;
  qr::Level _level;
  int _size;
  bool _withLogo;
  QImage _cache;
};

class QrCodePage : public QWidget {
  Q_OBJECT
 public:
  QrCodePage(AppState& app, User user, QWidget* parent = nullptr);

  // The card as PNG at 3 device pixels per point; nothing when it is not rendered.
  std::optional<QByteArray> _png() const;
  void _save();
  void _share();

  QWidget* card() const { return _card; }
  QrView* code() const { return _code; }
  QPushButton* closeButton() const { return _close; }
  QPushButton* saveButton() const { return _saveButton; }
  QPushButton* shareButton() const { return _shareButton; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _place();

  AppState& _app;
  User _user;
  QWidget* _card;
  QrView* _code;
  QPushButton* _close;
  QPushButton* _saveButton;
  QPushButton* _shareButton;
};

}  // namespace lk
