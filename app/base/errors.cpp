/*
 * Builds the text of an ApiException and turns caught errors into display text; the exception_ptr
 * overload unwraps its error and passes it to the reference overload.
 */
#include "base/errors.h"

#include "base/i18n.h"

namespace lk {

ApiException::ApiException(int code, QString error, std::optional<QJsonObject> body)
    : _code(code), _error(std::move(error)), _body(std::move(body)) {
  // Stored because what() returns a pointer into it; code 404 with "gone" gives "ApiException(404,
  // gone)".
  _what = ("ApiException(" + QString::number(_code) + ", " + _error + ")").toUtf8();
}

QString ApiException::toString() const {
  return i18n::trError(_error);
}

QString errorText(const std::exception& error) {
  if (const auto* api = dynamic_cast<const ApiException*>(&error)) return api->toString();
  return i18n::trError(QString::fromUtf8(error.what()));
}

QString errorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return errorText(e);
  } catch (...) {
    return {};
  }
}

}  // namespace lk
