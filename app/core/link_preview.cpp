/*
 * Copies the texts and the picture of one JSON answer into a LinkPreview, with an empty string for
 * a missing or null text and a picture only when its base64 decodes without an error.
 */
#include "core/link_preview.h"

#include "core/models.h"

namespace lk {

namespace {

QString textAt(const QJsonObject& json, QLatin1String key) {
  const QJsonValue v = json.value(key);
  // Tested here because models::textOf would turn null into the text "null".
  if (v.isUndefined() || v.isNull()) return {};
  return models::textOf(v);
}

}  // namespace

LinkPreview LinkPreview::fromJson(const QJsonObject& json) {
  LinkPreview p;
  p.url = textAt(json, QLatin1String("url"));
  p.site = textAt(json, QLatin1String("site"));
  p.title = textAt(json, QLatin1String("title"));
  p.description = textAt(json, QLatin1String("description"));
  const QJsonValue image = json.value(QLatin1String("image"));
  if (image.isObject()) {
    const QJsonValue data = image.toObject().value(QLatin1String("data"));
    if (data.isString() && !data.toString().isEmpty()) {
      auto decoded =
          QByteArray::fromBase64Encoding(data.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
      if (decoded) p.image = std::move(*decoded);
    }
  }
  return p;
}

}  // namespace lk
