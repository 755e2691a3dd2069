#pragma once
// The kit gallery: every shared control of the kit on one page, in the
// light or the dark theme, for looking at and for screenshots.

#include <QWidget>

#include <memory>

#include "kit/media_source.h"
#include "kit/theme.h"

namespace lk::gallery {

inline constexpr int kWidth = 1180;

// Pictures and stickers of the gallery, made on the spot: file 1 is a
// picture, 2 an animated sticker, 10 never arrives, anything else fails.
std::unique_ptr<MediaSource> sampleMedia();

// The page, themed; media must outlive it.
QWidget* build(Brightness brightness, MediaSource* media, QWidget* parent = nullptr);

// A small Lottie document (gzip-compressed when gz) with a moving shape.
QByteArray sampleLottie(bool gz);

}  // namespace lk::gallery
