#pragma once
// Picking a picture from a file dialog and uploading it.

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace lk {

class AppState;

namespace image_upload {

// One picked file: its name and, for a local file, its path.
struct PickedFile {
  QString name;
  QString path;
};
// The picture dialog; answers the picked files, none when cancelled.
using ImageDialog = std::function<QCoro::Task<QList<PickedFile>>(QWidget* parent)>;
// Replaces the system dialog (nullptr restores it).
void setImageDialog(ImageDialog dialog);
QCoro::Task<QList<PickedFile>> pickImages(QWidget* parent);

// Picks a picture and uploads it (Apple-only formats as PNG); the file id, or
// nothing when nothing was picked. Upload failures are thrown.
QCoro::Task<std::optional<qint64>> pickAndUploadImage(QWidget* context, AppState& app);

}  // namespace image_upload

}  // namespace lk
