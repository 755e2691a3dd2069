#pragma once
// The general settings page (power saving, emoji, tabs, shortcuts, the send
// key) and the call-device page it opens.

#include <QList>

#include <qcoro/qcorotask.h>

#include "calls/rtc.h"
#include "settings/security_pages.h"
#include "settings/settings_pages.h"

namespace lk {

namespace general_page {

inline constexpr int kShortcutsWidth = 360;
inline constexpr int kCapRadius = 6;

// The shortcut dialog's lines: the key cap as shown here, the label untranslated.
QList<std::pair<QString, QString>> shortcuts();

// The engine the call-device page asks for its list; a GStreamer engine made on
// first use unless one was installed.
rtc::Engine& engine();
// Installs an engine (tests); nullptr goes back to the GStreamer one. The caller keeps it.
void setEngine(rtc::Engine* engine);

}  // namespace general_page

class GeneralPage : public settings_pages::PageColumn {
  Q_OBJECT
 public:
  explicit GeneralPage(AppState& app, QWidget* parent = nullptr);
  // Shows the shortcut dialog.
  void _shortcuts();
  // Pushes the call-device page.
  void _devices();

 protected:
  void build(QVBoxLayout* column) override;
};

class DevicesPage : public SecurityPage {
  Q_OBJECT
 public:
  explicit DevicesPage(AppState& app, QWidget* parent = nullptr);
  const QList<rtc::MediaDeviceInfo>& devices() const { return _devices; }
  // The sections shown now.
  QWidget* body() const { return _body; }

 private:
  QCoro::Task<> _load();
  void _rebuild();

  QList<rtc::MediaDeviceInfo> _devices;
  QWidget* _body = nullptr;
};

}  // namespace lk
