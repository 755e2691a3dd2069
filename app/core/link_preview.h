#pragma once
// The preview of one URL as the server's "/link-preview" answer gives it.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace lk {

struct LinkPreview {
  QString url;
  QString site;
  QString title;
  QString description;
  std::optional<QByteArray> image;  // decoded picture bytes

  // Never fails: texts take any JSON value's text form, a bad image is left out.
  static LinkPreview fromJson(const QJsonObject& json);
};

}  // namespace lk
