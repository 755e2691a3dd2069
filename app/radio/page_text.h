#pragma once
// A wrapped plain text of the radio and beacons pages, in the theme's text
// colour, its secondary colour or its danger colour, kept in step with the theme.

#include <QLabel>

class QPushButton;
class QVBoxLayout;

namespace lk {

namespace radio_pages {

inline constexpr int kTitleSize = 26;
inline constexpr int kTextSize = 15;
inline constexpr int kGap = 20;

// The top of a radio page: the back bar, then in a scrolling column the
// title and the introduction; the page's own content goes in at bodyIndex.
struct Frame {
  QPushButton* back;
  QWidget* holder;
  QVBoxLayout* column;
  int bodyIndex;
};
Frame frame(QWidget* page, int maxWidth, const QString& title, const QString& intro,
            const QString& introName);

}  // namespace radio_pages

class PageText : public QLabel {
  Q_OBJECT
 public:
  enum class Tone { text, muted, danger, accent };

  PageText(const QString& text, int px, bool bold = false, Tone tone = Tone::text, QWidget* parent = nullptr);
  Tone tone() const { return _tone; }
  // The colour the text is drawn in.
  QColor color() const;
  // Takes the theme's colour again; the page calls it on a theme change.
  void restyle() { _apply(); }

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void _apply();
  Tone _tone;
};

}  // namespace lk
