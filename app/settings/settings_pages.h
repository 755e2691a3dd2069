#pragma once
// Settings pages: what other subsystems use of them.

#include <QString>
#include <QWidget>
#include <QtGlobal>

class QScrollArea;
class QVBoxLayout;

namespace lk {
class AppState;
}

namespace lk::settings_pages {

inline constexpr int kGroupGap = 22;
inline constexpr int kPageTop = 12;
inline constexpr int kPagePad = 24;

// "⌘" as this desktop writes it: "Ctrl".
QString commandKey(QString text);

// A settings page body: a scrolling column that build() fills anew at every
// rebuild (the page host's rule: on every AppState notification), keeping the
// scroll position.
class PageColumn : public QWidget {
  Q_OBJECT
 public:
  explicit PageColumn(AppState& app, QWidget* parent = nullptr);
  // The column that is shown now.
  QWidget* body() const { return _body; }
  void rebuild();

 protected:
  virtual void build(QVBoxLayout* column) = 0;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

  AppState& _app;

 private:
  QScrollArea* _scroll;
  QWidget* _body = nullptr;
  bool _built = false;
};

// The auto-delete timers offered, in seconds, and their names.
inline constexpr qint64 kTtlMinute = 60;
inline constexpr qint64 kTtlHour = 3600;
inline constexpr qint64 kTtlDay = 86400;
inline constexpr qint64 kTtlWeek = 604800;
inline constexpr qint64 kTtlMonth = 2592000;
// "1 minute" … "1 month" for the offered timers, "Off" for anything else; translated.
QString ttlName(qint64 seconds);


}  // namespace lk::settings_pages
