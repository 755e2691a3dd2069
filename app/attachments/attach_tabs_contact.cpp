/*
 * Makes the Contact tab as a ContactTab on the panel's context.
 */
#include "attachments/attach_tabs.h"
#include "attachments/contact_tab.h"

namespace lk::attach_tabs {

QWidget* contactTab(AttachPanelContext& ctx, QWidget* parent) {
  return new ContactTab(ctx, parent);
}

}  // namespace lk::attach_tabs
