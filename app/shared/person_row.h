#pragma once
// A person in a list of people: the avatar, the name over a second line, and
// a check box at the end where the list picks people. A tap says tapped.

#include <QString>
#include <QWidget>

#include <optional>

namespace lk {

class Avatar;

class PersonRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kPadH = 16;
  static constexpr int kPadV = 8;
  static constexpr int kAvatar = 40;
  static constexpr int kCheck = 22;

  // The second line's colour: the secondary text, the accent or the ink.
  enum class Tone { secondary, accent, ink };
  struct Options {
    QString line;
    Tone tone = Tone::secondary;
    std::optional<bool> checked;  // with a check box: whether it is ticked
    bool shade = false;           // shaded under the pointer and while pressed
  };

  // Takes the avatar (kAvatar wide) as its child.
  PersonRow(Avatar* avatar, QString name, Options options, QWidget* parent = nullptr);

  const QString& name() const { return _name; }
  const QString& line() const { return _options.line; }
  bool checked() const { return _options.checked.value_or(false); }
  // Ticks or clears the check box, where the row has one.
  void setChecked(bool checked);
  QSize sizeHint() const override;

 Q_SIGNALS:
  void tapped();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _name;
  Options _options;
  bool _hover = false;
  bool _pressed = false;
};

}  // namespace lk
