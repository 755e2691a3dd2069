#pragma once
// Link previews in bubbles: the first web link of a text, whether a chat may
// ask for previews, and the card that shows one.

#include <QColor>
#include <QImage>
#include <QUrl>
#include <QWidget>

#include <optional>

#include "core/link_preview.h"

namespace lk {

class AppState;

namespace link_card {

// The first http(s) link of the text, trimmed of closing punctuation; nothing
// when there is none or it has no host (later links are not tried).
std::optional<QString> firstLink(const QString& text);
// The preference "linkpreview.on" holds and the chat is known, neither secret nor sealed.
bool previewsAllowed(const AppState& app, qint64 chatId);
// The text with every lone surrogate replaced, safe for pattern matching.
QString wellFormed(const QString& text);

}  // namespace link_card

class LinkPreviewCard : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kStripe = 3;
  static constexpr int kPictureMax = 190;
  static constexpr int kPictureRadius = 10;
  // A tap opens link (the message's own first link), never the answer's "url".
  LinkPreviewCard(LinkPreview preview, QUrl link, QColor ink, QColor accent, bool mine,
                  QWidget* parent = nullptr);
  const QUrl& link() const { return _link; }
  bool hasPicture() const { return !_picture.isNull(); }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  // Opens the link in the outside browser; answers whether it was http(s).
  static bool open(const QUrl& link);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  struct Part {
    QString text;
    QFont font;
    int maxLines;
    QColor color;
  };
  QList<Part> _parts(int width) const;
  int _layout(QPainter* p, int width) const;

  LinkPreview _preview;
  QUrl _link;
  QColor _ink;
  QColor _accent;
  bool _mine;
  QImage _picture;
};

}  // namespace lk
