#pragma once
// The appearance, language and server pages: chat and interface text size,
// colour theme and accent, dark mode and wallpaper; the interface language;
// read-only facts about the account's server and the link.

#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "base/prefs.h"
#include "core/models.h"
#include "settings/page_column.h"

class QAction;
class QLabel;
class QLineEdit;
class QSlider;

namespace lk {

namespace appearance_pages {

inline constexpr double kScaleMin = 0.85;
inline constexpr double kScaleMax = 1.30;
inline constexpr int kScaleDivisions = 9;
inline constexpr int kTileWidth = 104;
inline constexpr int kTileHeight = 70;
inline constexpr int kTileBar = 54;
inline constexpr int kTileAccentBar = 44;
inline constexpr double kTileChosenBorder = 2.5;
inline constexpr int kAccentCircle = 34;
inline constexpr double kAccentRing = 3;
inline constexpr int kBubbleRadius = 16;
inline constexpr int kSmallA = 13;
inline constexpr int kLargeA = 21;
inline const QString kAccentKey = QStringLiteral("accent");

// The slider's value for a step (0 … 9), rounded to two decimals.
double scaleAt(int step);
// The step nearest to a scale, within the slider's range.
int stepOf(double scale);
// round(100 × scale) + "%".
QString percent(double scale);
// A sample bubble's label.
QLabel* plainText(const QString& text, QWidget* parent);
// The app is dark now: the brightness the theme controller of the view applies.
bool darkNow(const QWidget* context);

}  // namespace appearance_pages

// One theme choice: a small card in that theme's colours, its label under it.
class ThemeTile : public QWidget {
  Q_OBJECT
 public:
  ThemeTile(ThemeMode mode, QString label, bool dark, bool chosen, QWidget* parent = nullptr);
  ThemeMode mode() const { return _mode; }
  bool chosen() const { return _chosen; }
  bool drawnDark() const { return _dark; }
  QSize sizeHint() const override;

 Q_SIGNALS:
  void tapped();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  ThemeMode _mode;
  QString _label;
  bool _dark;
  bool _chosen;
};

class AppearancePage : public ColumnPage {
  Q_OBJECT
 public:
  explicit AppearancePage(AppState& app, QWidget* parent = nullptr);

  QList<ThemeTile*> themeTiles() const;
  QList<QWidget*> accentCircles() const;
  QSlider* scaleSlider() const { return _slider; }
  void _wallpapers();

 protected:
  void build(QVBoxLayout* column) override;
  bool holdRebuild() const override;

 private:
  QWidget* bubble(const QString& text, const QString& time, bool mine, QWidget* parent);
  ThemeTile* themeTile(ThemeMode mode, const QString& label, QWidget* parent);

  QSlider* _slider = nullptr;
};

class LanguagePage : public ColumnPage {
  Q_OBJECT
 public:
  explicit LanguagePage(AppState& app, QWidget* parent = nullptr);
  QLineEdit* searchField() const { return _search; }
  const QString& searchText() const { return _query; }
  // The codes listed now, in order.
  QStringList shownCodes() const { return _shown; }

 protected:
  void build(QVBoxLayout* column) override;

 private:
  QLineEdit* _search;
  QAction* _searchIcon;
  QString _query;
  QStringList _shown;
};

class ServerPage : public ColumnPage {
  Q_OBJECT
 public:
  explicit ServerPage(AppState& app, QWidget* parent = nullptr);
  const std::optional<ServerInfo>& info() const { return _answer; }

 protected:
  void build(QVBoxLayout* column) override;

 private:
  QCoro::Task<> _info();

  std::optional<ServerInfo> _answer;
};

}  // namespace lk
