#pragma once
// A picture stored on the server, drawn from the local file cache: a small
// spinner while it loads, the picture with a box fit once decoded, a
// broken-picture icon (or the caller's view) when it fails. Animated
// stickers are handed to the sticker view the app registers, which fetches
// them itself.

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "base/platform.h"
#include "core/models.h"
#include "kit/fit.h"
#include "kit/motion.h"

namespace lk {

class MediaSource;

namespace file_image {

// Reads a picture file, turned as its metadata says. When the header tells the
// stored size, decodeSize(stored) picks the size to decode at (an invalid size:
// as stored). Null when it cannot be read within the reader's limits. Any thread.
QImage read(const QString& path, const std::function<QSize(QSize stored)>& decodeSize);

}  // namespace file_image

// The small circular progress indicator of the kit.
class Spinner : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSize = 20;
  static constexpr double kStroke = 2;
  static constexpr auto kTurn = std::chrono::milliseconds(1333);

  explicit Spinner(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {kSize, kSize}; }
  bool isSpinning() const { return _turn.isAnimating(); }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void follow();
  Animation _turn;
};

class FileImageView : public QWidget {
  Q_OBJECT
 public:
  // Builds the view shown when the picture cannot be drawn; may return nullptr.
  using ErrorBuilder = std::function<QWidget*(QWidget* context, const QString& error)>;
  // Builds the view of an animated sticker, which fetches and plays the file itself.
  using StickerViewFactory = std::function<QWidget*(MediaSource* source, const FileRef& file, bool animate,
                                                    BoxFit fit, QWidget* parent)>;

  static constexpr int kPendingWidth = 240;
  static constexpr int kPendingHeight = 180;
  static constexpr int kMaxDecodeSide = 560;
  static constexpr double kBrokenIcon = 32;

  FileImageView(MediaSource* app, FileRef file, std::optional<BoxFit> fit = std::nullopt,
                ErrorBuilder errorBuilder = {}, bool fullResolution = false, bool animate = true,
                std::optional<int> maxDecodeWidth = std::nullopt, QWidget* parent = nullptr);

  // The sticker view of every later view; without one a sticker shows nothing.
  static void setStickerViewFactory(StickerViewFactory factory);
  static const StickerViewFactory& stickerViewFactory();

  // A new file with a different id loads anew, the previous picture shown until the
  // new one is decoded; the same id keeps the result.
  void setFile(const FileRef& file);
  void setFit(std::optional<BoxFit> fit);
  // Decodes to fit within this many device pixels (never larger than the
  // file), so that a picture fitted to a box of that size draws unscaled.
  // Takes effect from the next load.
  void setDecodeBound(QSize devicePixels);
  void setErrorBuilder(ErrorBuilder builder);

  enum class State { pending, failed, done, sticker };
  State state() const { return _state; }
  const QImage& picture() const { return _picture; }
  const FileRef& file() const { return _file; }
  QWidget* sticker() const { return _sticker; }
  // The width pictures are decoded at, in device pixels; none at full resolution.
  std::optional<int> decodeWidth() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QCoro::Task<> load();
  void setState(State s, const QString& error = {});
  void layoutChildren();
  QWidget* makeSticker();

  MediaSource* _app;
  FileRef _file;
  std::optional<BoxFit> _fit;
  ErrorBuilder _errorBuilder;
  bool _fullResolution;
  bool _animate;
  std::optional<int> _maxDecodeWidth;
  QSize _decodeBound;

  State _state = State::pending;
  QString _error;
  QImage _picture;
  bool _started = false;
  Generation _loads;
  QPointer<Spinner> _spinner;
  QPointer<QWidget> _errorView;
  QPointer<QWidget> _sticker;
};

}  // namespace lk
