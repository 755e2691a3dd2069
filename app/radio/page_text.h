#pragma once
// A wrapped plain text of the radio and beacons pages, in the theme's text
// colour, its secondary colour or its danger colour, kept in step with the theme.

#include <QLabel>

namespace lk {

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
