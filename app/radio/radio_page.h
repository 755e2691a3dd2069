#pragma once
// The settings page "Radio": finds a radio over Bluetooth or takes a radio's
// network address, chooses it, follows its connection and counters, connects
// the pack of a TALV radio, switches the beep of Meshtastic radios and stops
// using the radio. The page keeps only the search; the chosen radio, its
// state and its error are the radio manager's.

#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

#include "base/clock.h"
#include "radio/ble_central.h"

class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace lk {

class AppState;

class RadioPage : public QWidget {
  Q_OBJECT
 public:
  static constexpr qint64 kScanMs = 25'000;
  static constexpr int kMaxWidth = 560;
  static inline const QString kRingPref = QStringLiteral("radio.ring");
  static inline const QString kPackItem = QStringLiteral("talv.pack");

  explicit RadioPage(AppState& app, QWidget* parent = nullptr);
  ~RadioPage() override;

  bool scanning() const { return _scanning; }
  const QList<BleDevice>& found() const { return _found; }
  QLineEdit* addressField() const { return _address; }
  QPushButton* connectButton() const { return _connect; }

  QCoro::Task<> _scan();
  void _stopScan();
  void _pick(const BleDevice& device);
  void _byAddress();
  QCoro::Task<> _talvInvite();
  // The sentence for a radio error code.
  static QString _errorText(const QString& code);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void _onFound(const BleDevice& device);
  // Rebuilds the body when what it shows changed (always with force).
  void _rebuild(bool force = false);
  QString _shownState() const;
  QWidget* _chosenCard(QWidget* parent);
  // A section title (the card shows it upper case).
  static QString _label(const QString& english);
  // A card of rows with rounded corners.
  static QWidget* _card(std::optional<QString> title, QList<QWidget*> rows, std::optional<QString> footnote,
                        QWidget* parent);
  // One counter: a large number over a small centred label.
  static QWidget* _count(qint64 value, const QString& english, QWidget* parent);

  AppState& _app;
  QList<BleDevice> _found;
  bool _scanning = false;
  Clock::TimerId _timer = 0;
  QMetaObject::Connection _results;
  QString _shown;
  QPushButton* _back = nullptr;
  QWidget* _holder = nullptr;
  QVBoxLayout* _column = nullptr;
  QWidget* _body = nullptr;
  int _bodyIndex = 0;
  QWidget* _addressRow = nullptr;
  QLineEdit* _address = nullptr;
  QPushButton* _connect = nullptr;
};

}  // namespace lk
