#pragma once
// A "location" message in its bubble: a small still map with a pin at the
// place; a tap opens the place in the maps application.

#include <QWidget>

#include <optional>

#include "core/models.h"
#include "core/special.h"
#include "kit/kept_picture.h"

namespace lk {

class AppState;
class MapView;

namespace location_card {
inline constexpr int kPinSize = 38;
inline constexpr QRgb kPinColour = 0xFFE53935;
// The location pin, `size` high, with its tip at `tip`; copied from a kept
// picture when one is given.
void paintPin(QPainter& p, QPointF tip, double size = kPinSize, KeptStamp<double>* kept = nullptr);
}  // namespace location_card

class LocationCard : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 260;
  static constexpr int kHeight = 160;
  static constexpr int kZoom = 15;
  static constexpr QRgb kTimeChip = 0x99000000;

  LocationCard(AppState& app, Message message, QWidget* timeRow, QWidget* parent = nullptr);

  const std::optional<Location>& point() const { return _point; }
  MapView* map() const { return _map; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::optional<Location> _point;
  MapView* _map = nullptr;
};

}  // namespace lk
