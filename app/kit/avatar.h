#pragma once
// The round picture of a user or chat: the server picture when there is
// one, else initials on one of seven gradients; the Saved-messages mark;
// an optional online dot.

#include <QColor>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QString>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace lk {

class MediaSource;

class Avatar : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::array<std::pair<QRgb, QRgb>, 7> kPairs = {{
      {0xFF4F8DF7, 0xFF67B5FB},
      {0xFF0EA5E9, 0xFF22D3EE},
      {0xFF10B981, 0xFF34D399},
      {0xFFF59E0B, 0xFFFBBF24},
      {0xFFEF4444, 0xFFF97316},
      {0xFFEC4899, 0xFFF472B6},
      {0xFF14B8A6, 0xFF2DD4BF},
  }};
  static constexpr std::array<QRgb, 3> kSavedStops = {0xFF1E1B8F, 0xFF2B2FD9, 0xFF22D3EE};
  static constexpr double kSavedIcon = 0.48;
  static constexpr double kLetterSize = 0.38;
  static constexpr double kDot = 0.28;
  static constexpr double kDotRing = 0.05;
  // What the drawn faces of the process may take.
  static constexpr qsizetype kFaceCacheBytes = 16 << 20;

  Avatar(MediaSource* source, QString name, qint64 userId, std::optional<qint64> pictureFileId, double size,
         bool online = false, bool saved = false, QWidget* parent = nullptr);

  // Shows another user or chat at the same size, as an avatar made for it would.
  void setPerson(QString name, qint64 userId, std::optional<qint64> pictureFileId, bool online = false,
                 bool saved = false);

  // FNV-1a over the UTF-16 code units, kept to 31 bits after every step.
  static qint64 _stableHash(const QString& name);
  // The colour pair's index for a name, or for the user id when the name is blank.
  static int pairIndex(const QString& name, qint64 userId);

  enum class Face { saved, picture, letters };
  // What the avatar draws now.
  Face face() const;
  const QString& name() const { return _name; }
  double diameter() const { return _size; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString pictureKey(int width) const;
  void paintLetters(QPainter& p, const QRectF& box) const;
  // The face without the online dot, drawn at the device pixel ratio; none
  // while a picture loads.
  QImage _faceImage(const QString& pictureKey) const;
  Face faceFor(const QString& pictureKey) const;

  MediaSource* _source;
  QString _name;
  qint64 _userId;
  std::optional<qint64> _fileId;
  double _size;
  bool _online;
  bool _saved;
  QString _requested;
  // The last face drawn and what it was drawn from: a repaint of the same face
  // makes no cache key.
  mutable QImage _face;
  mutable Face _faceKind = Face::letters;
  mutable qint64 _facePicture = 0;
  mutable double _faceDpr = 0;
  mutable QFont _faceFont;
};

// The decoded avatar pictures of the process, each fetched once per URL and
// width from the avatar's source; a failed one is asked again by the next
// avatar built for it.
class AvatarPictures : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxEntries = 256;

  static AvatarPictures& instance();

  enum class State { missing, pending, ready, failed };
  State state(const QString& key) const;
  QImage image(const QString& key) const;
  // Starts the download unless one is pending or done.
  void request(MediaSource* source, qint64 fileId, int width, const QString& key, bool retryFailed);
  void clear();
  // The bytes the decoded pictures take.
  qint64 bytes() const;

 Q_SIGNALS:
  void changed(const QString& key);

 private:
  struct Entry {
    State state = State::missing;
    QImage image;
    quint64 used = 0;
  };
  QCoro::Task<> fetch(MediaSource* source, qint64 fileId, int width, QString key);
  void prune();

  QHash<QString, Entry> _entries;
  quint64 _tick = 0;
};

}  // namespace lk
