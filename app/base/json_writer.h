#pragma once
// A JSON value whose objects keep their keys in the order they were added,
// for bodies and records whose key order is fixed (QJsonObject sorts keys).

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <concepts>
#include <cstddef>
#include <optional>
#include <vector>

namespace lk {

class OrderedJson {
 public:
  enum class Type { Null, Bool, Integer, Real, String, Array, Object };

  OrderedJson() = default;
  OrderedJson(std::nullptr_t) {}
  OrderedJson(bool value) : _type(Type::Bool), _bool(value) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) OrderedJson(T value) : _type(Type::Integer), _int(qint64(value)) {}
  OrderedJson(double value) : _type(Type::Real), _real(value) {}
  OrderedJson(QString value) : _type(Type::String), _string(std::move(value)) {}
  OrderedJson(const char* utf8) : OrderedJson(QString::fromUtf8(utf8)) {}
  OrderedJson(QLatin1String value) : OrderedJson(QString(value)) {}
  // Qt's own objects keep their (sorted) key order.
  OrderedJson(const QJsonValue& value);
  OrderedJson(const QJsonObject& value) : OrderedJson(QJsonValue(value)) {}
  OrderedJson(const QJsonArray& value) : OrderedJson(QJsonValue(value)) {}
  // Null when empty.
  template <typename T>
  OrderedJson(const std::optional<T>& value) : OrderedJson() {
    if (value) *this = OrderedJson(*value);
  }

  static OrderedJson object() { return OrderedJson(Type::Object); }
  static OrderedJson array() { return OrderedJson(Type::Array); }

  Type type() const { return _type; }
  bool isNull() const { return _type == Type::Null; }
  bool isObject() const { return _type == Type::Object; }
  bool isArray() const { return _type == Type::Array; }

  // Objects: adds the key at the end, or replaces its value in place when present.
  // A null value turns into an object first.
  OrderedJson& insert(const QString& key, OrderedJson value);
  // Arrays: adds at the end. A null value turns into an array first.
  OrderedJson& append(OrderedJson value);

  // Reading back. `value` of a missing key (or on a non-object) is null.
  bool contains(const QString& key) const;
  OrderedJson value(const QString& key) const;
  const QStringList& keys() const { return _keys; }
  const std::vector<OrderedJson>& items() const { return _items; }  // array elements or object values
  qsizetype size() const { return qsizetype(_items.size()); }
  bool toBool() const { return _type == Type::Bool && _bool; }
  qint64 toInteger() const;
  double toDouble() const;
  QString toString() const { return _string; }

  // Compact JSON text in UTF-8; reals that are not finite are written as null.
  QByteArray toBytes() const;
  // The same, pretty-printed: one member or element per line, indented by two
  // spaces a level, ": " after keys; empty arrays and objects stay "[]" and "{}".
  // depth: the level the value stands at inside a larger document (its first
  // line is not indented, the following ones are).
  QByteArray toIndented(int depth = 0) const;
  // The same value as Qt's JSON (objects lose their order).
  QJsonValue toJsonValue() const;

 private:
  explicit OrderedJson(Type type) : _type(type) {}
  void write(QByteArray& out) const;
  void writeIndented(QByteArray& out, int depth) const;

  Type _type = Type::Null;
  bool _bool = false;
  qint64 _int = 0;
  double _real = 0;
  QString _string;
  QStringList _keys;                // object keys, parallel to _items
  std::vector<OrderedJson> _items;  // array elements or object values
};

namespace json_writer {

// `value` as compact JSON text.
inline QByteArray write(const OrderedJson& value) {
  return value.toBytes();
}
// Appends `text` as a quoted JSON string.
void writeString(QByteArray& out, QStringView text);

}  // namespace json_writer

}  // namespace lk
