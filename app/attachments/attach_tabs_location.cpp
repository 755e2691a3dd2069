/*
 * Makes the Location tab and hands it a QtGeolocation of its own for positions.
 */
#include "attachments/attach_tabs.h"
#include "attachments/geolocation.h"
#include "attachments/location_tab.h"

namespace lk::attach_tabs {

QWidget* locationTab(AttachPanelContext& ctx, QWidget* parent) {
  return new LocationTab(ctx, std::make_unique<QtGeolocation>(), parent);
}

}  // namespace lk::attach_tabs
