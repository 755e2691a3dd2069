#pragma once
// The preview card of a sticker: the sticker large, its emoji, and the
// actions send, favourite and (from the recent section) remove from recent.
// It answers "send", "fav" or "recent", or nothing when dismissed.

#include <QList>
#include <QStringList>

#include "kit/overlay.h"
#include "stickers/sticker_library.h"

namespace lk {

class AppState;
class TransformEffect;

class StickerPreview : public ModalLayer {
  Q_OBJECT
 public:
  StickerPreview(QWidget* context, AppState& app, const StickerItem& item, bool favourite, bool fromRecent);
  QStringList actionTexts() const;

 protected:
  void place() override;

 private:
  QList<QWidget*> _actions;
  TransformEffect* _effect = nullptr;
};

}  // namespace lk
