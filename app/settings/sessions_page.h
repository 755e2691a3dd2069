#pragma once
// The sessions page: the account's sign-in sessions on the server, ending one
// or all others, and linking a new device by QR code.

#include <QJsonObject>
#include <QList>
#include <QRgb>
#include <QString>

#include <qcoro/qcorotask.h>

#include "settings/page_column.h"

namespace lk {

namespace sessions_page {

inline constexpr int kTile = 30;
inline constexpr int kTileRadius = 8;
inline constexpr int kTileIcon = 18;
inline constexpr int kStampSize = 12;
inline constexpr int kCloseIcon = 18;

// One session as the page reads it; wrong shapes read as empty.
struct Session {
  qint64 id = 0;
  QString device;
  QString ip;
  std::optional<qint64> lastUsed;
  bool current = false;
  static Session fromJson(const QJsonObject& json);
};

// The icon and tile colour of a device description.
struct DeviceIcon {
  QString icon;
  QRgb color;
  bool operator==(const DeviceIcon&) const = default;
};

}  // namespace sessions_page

class SessionsPage : public ColumnPage {
  Q_OBJECT
 public:
  explicit SessionsPage(AppState& app, QWidget* parent = nullptr);

  const QList<sessions_page::Session>& sessions() const { return _sessions; }
  static sessions_page::DeviceIcon _icon(const QString& device);

  QCoro::Task<> _load();
  QCoro::Task<> _end(qint64 id);
  QCoro::Task<> _endOthers();
  QCoro::Task<> _link();

 protected:
  void build(QVBoxLayout* column) override;

 private:
  QWidget* _row(const sessions_page::Session& s, QWidget* trailing);

  QList<sessions_page::Session> _sessions;
};

}  // namespace lk
