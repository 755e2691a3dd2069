#pragma once
// The photo editor's edit value and its drawing. An edit (quarter turns, a
// crop, strokes, labels) never touches the picture file: the editor keeps it
// as a value and draws it once onto the picture when the user is done, saved
// as a new JPEG. The page itself is photo_editor_page, its crop tool crop_tool.

#include <QtGui/qrgb.h>
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

class QPainter;
class QTextLayout;
class QWidget;

namespace lk::photo_editor {

inline constexpr int kMaxSide = 3072;
inline constexpr int kThumbWidth = 240;
inline constexpr int kJpegQuality = 90;
inline constexpr double kLineHeight = 1.15;
inline constexpr double kWrapShare = 0.9;
inline constexpr double kShadowBlur = 0.12;
inline constexpr QRgb kShadowColor = 0x66000000;
inline constexpr QRgb kOnLight = 0xFF111111;
inline constexpr double kPlatePad = 0.35;
inline constexpr double kPlateRadius = 0.4;
inline constexpr double kOutlineWidth = 1.2;
inline constexpr double kOutlineOpacity = 0.7;
inline constexpr double kNewLabelSize = 0.07;
inline constexpr auto kEditFolderPrefix = "lk-edit-";
inline const QString kDrawFailed = QStringLiteral("the picture could not be drawn");

// A failure to read, decode, draw or write a picture; what() is its text.
class EditError : public std::runtime_error {
 public:
  explicit EditError(const QString& text) : std::runtime_error(text.toStdString()) {}
  QString text() const { return QString::fromStdString(what()); }
};

// A rectangle by its four sides, compared side by side.
struct EditRect {
  double left = 0;
  double top = 0;
  double right = 1;
  double bottom = 1;

  double width() const { return right - left; }
  double height() const { return bottom - top; }
  QPointF center() const { return {(left + right) / 2, (top + bottom) / 2}; }
  bool operator==(const EditRect&) const = default;
};

inline constexpr EditRect kFullCrop{0, 0, 1, 1};

// A freehand line: points in source coordinates (at least one; one is a dot),
// its colour, and its width as a fraction of the source width.
struct EditStroke {
  QList<QPointF> points;
  QRgb color = 0xFFFF3B30;
  double width = 0.012;
  bool operator==(const EditStroke&) const = default;
};

// A text label: trimmed, non-empty text; its box centre in source coordinates
// (never clamped); font size as a fraction of the source width; the text
// colour, or the plate's colour with a plate.
struct EditLabel {
  QString text;
  QPointF center{0.5, 0.5};
  double size = kNewLabelSize;
  QRgb color = 0xFFFFFFFF;
  bool plate = false;

  struct With {
    std::optional<QString> text;
    std::optional<QPointF> center;
    std::optional<double> size;
    std::optional<QRgb> color;
    std::optional<bool> plate;
  };
  EditLabel copyWith(const With& with) const;
  bool operator==(const EditLabel&) const = default;
};

// The user's work on one picture. Immutable: every change is a new value.
class PhotoEdit {
 public:
  struct With {
    std::optional<int> turns;
    std::optional<EditRect> crop;
    std::optional<QList<EditStroke>> strokes;
    std::optional<QList<EditLabel>> labels;
  };

  PhotoEdit() = default;
  PhotoEdit(int turns, EditRect crop, QList<EditStroke> strokes, QList<EditLabel> labels);

  int turns() const { return _turns; }
  // In turned coordinates.
  const EditRect& crop() const { return _crop; }
  const QList<EditStroke>& strokes() const { return _strokes; }
  const QList<EditLabel>& labels() const { return _labels; }

  PhotoEdit copyWith(const With& with) const;
  // The size turned by the edit: swapped for an odd number of turns.
  QSizeF turned(QSizeF size) const;
  // The output's pixel size for a source of that size.
  QSizeF result(QSizeF source) const;
  // No turn, the full crop, no strokes and no labels.
  bool untouched() const;
  bool operator==(const PhotoEdit&) const = default;

 private:
  int _turns = 0;
  EditRect _crop = kFullCrop;
  QList<EditStroke> _strokes;
  QList<EditLabel> _labels;
};

// Source to turned coordinates and back; turns taken modulo 4.
QPointF toTurned(QPointF p, int turns);
QPointF fromTurned(QPointF q, int turns);

// A label's text laid out for a source of width W: font size F = size × W,
// bold, lines 1.15 F apart, centred, wrapped at 0.9 W.
class LabelLayout {
 public:
  LabelLayout(const EditLabel& label, double sourceWidth);
  ~LabelLayout();
  LabelLayout(const LabelLayout&) = delete;
  LabelLayout& operator=(const LabelLayout&) = delete;

  // The widest line (T) and the height of all lines (Th), in source pixels.
  double width() const { return _width; }
  double height() const { return _height; }
  QRgb color() const { return _color; }
  bool shadow() const { return _shadow; }
  int lineCount() const;
  // Draws the text with its top-left corner at topLeft (source pixels).
  void paint(QPainter& p, QPointF topLeft) const;
  // The soft shadow, made on first use; a copy made in another thread takes it over.
  QImage shadowImage() const;
  void takeShadow(const LabelLayout& from) const;

 private:
  std::unique_ptr<QTextLayout> _layout;
  double _scale = 1;  // source pixels per layout pixel
  double _fontSize = 0;
  double _width = 0;
  double _height = 0;
  QRgb _color = 0;
  bool _shadow = false;
  mutable QImage _shadowImage;
  mutable QPointF _shadowAt;
};

// The laid-out label, shared from a small cache.
std::shared_ptr<const LabelLayout> _labelPainter(const EditLabel& label, double sourceWidth);

// Near-black on a light colour, white on a dark one.
QRgb _opposite(QRgb color);

// The label's box, plate included, in source coordinates.
EditRect labelBox(const EditLabel& label, QSizeF source);

// Draws the crop of the turned picture with its strokes and labels so that it
// fills (0, 0)–size.
void paintEdit(QPainter& p, QSizeF size, const QImage& picture, const PhotoEdit& edit);
// The same without the picture: strokes and labels of a source of that pixel size.
void paintMarks(QPainter& p, QSizeF size, QSizeF source, const PhotoEdit& edit);

// The painter of the editor's drawing area: the edit, and the selected label
// outlined. It draws the picture from a copy made for the area's pixel size,
// remade only when that size, the turns or the shown crop change.
class EditPainter {
 public:
  void set(const QImage* picture, const PhotoEdit& edit, std::optional<int> selected);
  void paint(QPainter& p, QSizeF size, double dpr);
  const PhotoEdit& edit() const { return _edit; }
  // How many times the picture copy was made (tests).
  int copiesMade() const { return _copies; }

 private:
  const QImage* _picture = nullptr;
  PhotoEdit _edit;
  std::optional<int> _selected;
  QImage _copy;
  QSize _copyPixels;
  int _copyTurns = -1;
  EditRect _copyCrop;
  qint64 _copyKey = 0;
  int _copies = 0;
};

// The first frame, its long side at most 3072 px, decoded once at that size
// off the UI thread. Throws EditError with the decoder's reason.
QCoro::Task<QImage> decodeForEdit(QByteArray bytes);
// The finished photo as JPEG quality 90; encoded off the UI thread.
QCoro::Task<QByteArray> renderEditBytes(QImage picture, PhotoEdit edit);
// Stem of the source's file name: up to its first ".", or "photo".
QString _stemOf(const QString& sourcePath);
// Writes the finished photo to a new private folder under the cache location
// and answers its path; the source file is never touched.
QCoro::Task<QString> saveEdited(QImage picture, PhotoEdit edit, QString sourcePath);
// PNG bytes of the picture decoded 240 px wide. Throws EditError.
QCoro::Task<QByteArray> editThumb(QString path);
// Opens the editor over the context's navigator as a full-screen dialog;
// answers the edited JPEG's path, or nothing when left without a result.
QCoro::Task<std::optional<QString>> editPhoto(QWidget* context, QString path);

// Called on the worker before each decode of pixels (tests count and hold them there).
void _onDecode(std::function<void()> hook);

}  // namespace lk::photo_editor
