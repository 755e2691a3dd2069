#pragma once
// Saving what a widget shows as a PNG for the screenshot tests; every shot
// goes through the readability check.

#include <QString>

class QImage;
class QWidget;

namespace lk::test {

// Grabs what widget shows and saves it as dir/name.png, making dir first; a
// failed step fails the calling test, and so does every widget of the shot
// that the readability check finds unreadable.
void saveShot(QWidget* widget, const QString& dir, const QString& name);
// The same with a full file path (".png" included).
void saveShot(QWidget* widget, const QString& path);

// Fails the calling test for each unreadable widget of image, a grab of widget.
void expectReadable(QWidget* widget, const QImage& image, const QString& shot);

}  // namespace lk::test
