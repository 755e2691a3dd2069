#pragma once
// The Location tab: a map under a fixed pin, the own position as a blue dot,
// and the send row for the own position or the place under the pin.

#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "attachments/geolocation.h"
#include "attachments/map_view.h"
#include "core/special.h"

class QLabel;

namespace lk {

struct AttachPanelContext;

namespace location_tab {
inline constexpr double kNearMetres = 15;
inline constexpr int kLocateLimitMs = 20'000;
inline constexpr double kOwnZoom = 16;
inline constexpr double kStartZoom = 5;
inline constexpr Location kStart{50.8467, 4.3525};
}  // namespace location_tab

class LocationSendRow;

// What the Location tab has found and been shown, held by the panel: a tab
// built again after a switch to another tab starts from it.
struct LocationTabState {
  std::optional<Location> own;
  double accuracy = 0;
  std::optional<Location> chosen;
  std::optional<QString> error;
  // Where the map last stood.
  std::optional<MapCamera> camera;
};

class LocationTab : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSendRow = 68;
  static constexpr int kStripSpace = 64;
  static constexpr int kRound = 40;
  static constexpr int kMargin = 12;
  static constexpr int kPinSize = 44;
  static constexpr QRgb kDot = 0xFF2F7CF6;

  LocationTab(AttachPanelContext& ctx, std::unique_ptr<Geolocation> geo, QWidget* parent = nullptr);
  ~LocationTab() override;

  QCoro::Task<> locate();

  // What the send row shows and sends.
  std::optional<Location> place() const { return _st->chosen ? _st->chosen : _st->own; }
  bool near() const;
  QString title() const;
  QString subtitle() const;
  bool sendEnabled() const { return place().has_value() && !_busy; }

  MapView* map() const { return _map; }
  QWidget* sendRow() const;
  QWidget* locateButton() const { return _locateButton; }
  QWidget* closeButton() const { return _closeButton; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void _rebuild();
  QCoro::Task<> _send();

  AttachPanelContext& _ctx;
  std::unique_ptr<Geolocation> _geo;
  std::shared_ptr<LocationTabState> _st;
  bool _busy = false;
  MapView* _map = nullptr;
  QWidget* _pin = nullptr;
  QWidget* _title = nullptr;
  QWidget* _closeButton = nullptr;
  QWidget* _locateButton = nullptr;
  LocationSendRow* _row = nullptr;
};

}  // namespace lk
