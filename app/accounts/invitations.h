#pragma once
// Own invitations: the page that lists, makes and deletes the user's
// one-time invitations to the server, and the full-screen page that shows
// one as a QR code with its link.

#include <QImage>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

#include "communities/qr.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace lk {

class AppState;

namespace invitations {

inline constexpr QRgb kCodeBackground = 0xFF0B0C0F;
inline constexpr QRgb kHostColour = 0xFF6B7280;
inline constexpr int kCardWidth = 300;
inline constexpr int kCardRadius = 40;
inline constexpr int kCodeSize = 240;
inline constexpr int kLogoSize = 52;
inline constexpr int kButtonGap = 12;
inline constexpr int kButtonRadius = 16;
inline constexpr int kCreateHeight = 52;
inline constexpr int kListRadius = 14;
inline constexpr int kRowIndent = 58;
inline constexpr int kRowIcon = 24;
inline constexpr int kQuietModules = 2;
inline constexpr qint64 kHourMs = 3'600'000;

// One invitation as GET "/invites" lists it, read leniently.
struct Record {
  QString code;
  qint64 expiresAt = 0;
  bool used = false;  // only the value true counts
  QString joined;     // "" when absent or not a text

  static Record fromJson(const QJsonValue& value);
};

// The records of an answer; throws JsonTypeError when it is not a list.
QList<Record> records(const QJsonValue& answer);
// "Valid for …" or "Expired" for the time left until expiresAt.
QString left(qint64 expiresAt, qint64 now);
// The server's public address when it has one, else the account's server.
QString linkBase(const QString& publicUrl, const QString& accountServer);

// The QR modules of text at level H, row by row; nothing when it does not fit.
using Modules = qr::Modules;
std::optional<Modules> encode(const QString& text);
// The code drawn with round modules and round finder patterns, the logo over
// its centre, on white with a quiet zone, size × size pixels; a null image
// when the text does not fit.
QImage drawCode(const QString& text, int size);

}  // namespace invitations

class InvitePeoplePage : public QWidget {
  Q_OBJECT
 public:
  explicit InvitePeoplePage(AppState& app, QWidget* parent = nullptr);

  // None while the first load runs.
  const std::optional<QList<invitations::Record>>& items() const { return _items; }
  const QString& base() const { return _base; }
  bool creating() const { return _creating; }
  QPushButton* createButton() const { return _createButton; }
  // The row of a code, or nullptr.
  QWidget* rowOf(const QString& code) const;

  QCoro::Task<> _load();
  QCoro::Task<> _create();
  QCoro::Task<> _delete(QString code);
  void _show(const QString& code);

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void _rebuild();
  QWidget* _row(const invitations::Record& record, QWidget* parent);
  // The back key's icon in the theme's accent.
  void _tintBack();

  AppState& _app;
  QPushButton* _back;
  std::optional<QList<invitations::Record>> _items;
  QString _base;
  bool _creating = false;
  QPushButton* _createButton;
  QWidget* _spinner;
  QLabel* _heading;
  QWidget* _card;
  QVBoxLayout* _rows;
};

class InviteCodePage : public QWidget {
  Q_OBJECT
 public:
  explicit InviteCodePage(QString link, QWidget* parent = nullptr);

  const QString& link() const { return _link; }
  // The drawn code; null when the link does not fit.
  const QImage& code() const { return _code; }
  QPushButton* copyButton() const { return _copy; }
  QPushButton* shareButton() const { return _shareButton; }
  QPushButton* closeButton() const { return _close; }

  QCoro::Task<> _share();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPushButton* _action(const QString& icon, const QString& label);

  QString _link;
  QImage _code;
  QPushButton* _copy;
  QPushButton* _shareButton;
  QPushButton* _close;
};

}  // namespace lk
