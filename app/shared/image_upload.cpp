/*
 * Lets the user pick pictures and sends the first one to the server. pickAndUploadImage awaits
 * pickImages, which runs the dialog installed by setImageDialog or else the system one, then
 * checks the file and the connection, converts formats that need it and awaits the upload. An
 * empty pick ends the path with nullopt, while an unreadable file or an absent Api throws.
 */
#include "shared/image_upload.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QRegularExpression>

#include "base/errors.h"
#include "base/i18n.h"
#include "core/api.h"
#include "core/state.h"
#include "kit/completer.h"
#include "kit/widgets.h"

namespace lk::image_upload {

namespace {

ImageDialog& imageDialog() {
  static ImageDialog dialog;
  return dialog;
}

QCoro::Task<QList<PickedFile>> systemImageDialog(QWidget* parent) {
  auto* dialog = new QFileDialog(parent ? parent->window() : nullptr);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setNameFilter(QStringLiteral("Images (*.png *.jpg *.jpeg *.webp *.gif *.bmp *.heic *.heif)"));
  Completer<QList<PickedFile>> done;
  QObject::connect(dialog, &QFileDialog::filesSelected, dialog, [done](const QStringList& files) {
    QList<PickedFile> out;
    for (const QString& f : files)
      out.append({QFileInfo(f).fileName(), f});
    done.complete(out);
  });
  QObject::connect(dialog, &QFileDialog::rejected, dialog, [done] { done.complete({}); });
  // Answers for a dialog destroyed along with its parent window, where neither of the other
  // signals comes. It also runs after a normal answer, since the dialog deletes itself on close.
  QObject::connect(dialog, &QObject::destroyed, [done] { done.complete({}); });
  dialog->open();
  co_return co_await done.wait();
}

}  // namespace

void setImageDialog(ImageDialog dialog) {
  imageDialog() = std::move(dialog);
}

QCoro::Task<QList<PickedFile>> pickImages(QWidget* parent) {
  // The copy lives in the coroutine frame, so the function and its captures outlast the wait even
  // if setImageDialog replaces the installed one meanwhile.
  ImageDialog dialog = imageDialog();
  if (dialog) {
    QCoro::Task<QList<PickedFile>> picking = dialog(parent);
    co_return co_await std::move(picking);
  }
  QCoro::Task<QList<PickedFile>> picking = systemImageDialog(parent);
  co_return co_await std::move(picking);
}

QCoro::Task<std::optional<qint64>> pickAndUploadImage(QWidget* context, AppState& app) {
  const QList<PickedFile> picked = co_await pickImages(context);
  if (picked.isEmpty()) co_return std::nullopt;
  const PickedFile file = picked.first();
  // Only a local file is read; a bare name would be read from the working folder.
  if (file.path.isEmpty() || !QFileInfo(file.path).isFile())
    throw ApiException(0, i18n::tr(QStringLiteral("The file cannot be read")));
  const std::shared_ptr<Api> api = app.api;
  if (!api) throw ApiException(0, i18n::tr(QStringLiteral("Server is unreachable")));
  UploadOptions options;
  options.name = file.name;
  // If the file does not open or the conversion gives nothing, bytes and name stay as they were
  // and the original file is uploaded.
  if (widgets::isAppleOnlyImage(file.name)) {
    QFile f(file.path);
    if (f.open(QIODevice::ReadOnly)) {
      const QByteArray bytes = f.readAll();
      const std::optional<QByteArray> png = co_await widgets::toPng(bytes);
      if (png && !png->isEmpty()) {
        options.bytes = *png;
        QString name = file.name;
        // Only the last extension is replaced: "trip.day1.heic" becomes "trip.day1.png".
        name.replace(QRegularExpression(QStringLiteral("\\.[^.]+$")), QStringLiteral(".png"));
        options.name = name;
      }
    }
  }
  QCoro::Task<FileRef> uploading = api->upload(file.path, std::move(options));
  const FileRef ref = co_await std::move(uploading);
  co_return ref.id;
}

}  // namespace lk::image_upload
