/*
 * Converts, edits and prints JSON values whose objects keep insertion order. An object lives in
 * two parallel lists, so a key and its value share one index, and code that adds to one must add
 * to the other. Values come in from Qt's types or grow through insert and append. They leave as
 * compact text, as indented text or as Qt's JSON, each by recursion over the children. Both text
 * forms append to one shared byte buffer and quote strings through the same escaping routine.
 */
#include "base/json_writer.h"

#include <cmath>

namespace lk {

OrderedJson::OrderedJson(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::Bool:
      *this = OrderedJson(value.toBool());
      break;
    case QJsonValue::Double: {
      // Qt keeps whole numbers that fit as integers; keep them exact.
      const QVariant v = value.toVariant();
      if (v.typeId() == QMetaType::LongLong) {
        *this = OrderedJson(v.toLongLong());
      } else {
        *this = OrderedJson(value.toDouble());
      }
      break;
    }
    case QJsonValue::String:
      *this = OrderedJson(value.toString());
      break;
    case QJsonValue::Array: {
      *this = array();
      const QJsonArray items = value.toArray();
      _items.reserve(items.size());
      for (const QJsonValue& item : items)
        _items.emplace_back(item);
      break;
    }
    case QJsonValue::Object: {
      *this = object();
      const QJsonObject object = value.toObject();
      _items.reserve(object.size());
      // Keys of a Qt object are unique already, so both lists are filled directly, without the
      // search that insert makes for each key.
      for (auto it = object.begin(); it != object.end(); ++it) {
        _keys.append(it.key());
        _items.emplace_back(it.value());
      }
      break;
    }
    case QJsonValue::Null:
    // Undefined has no JSON form and stays null, like a real null.
    case QJsonValue::Undefined:
      break;
  }
}

OrderedJson& OrderedJson::insert(const QString& key, OrderedJson value) {
  if (_type == Type::Null) _type = Type::Object;
  // Stops debug builds on a wrong type; in release builds the next line leaves the value
  // unchanged.
  Q_ASSERT(_type == Type::Object);
  if (_type != Type::Object) return *this;
  const qsizetype at = _keys.indexOf(key);
  if (at >= 0) {
    // A repeated key keeps its first position: setting a to 3 in {"a":1,"b":2} gives
    // {"a":3,"b":2}.
    _items[size_t(at)] = std::move(value);
  } else {
    _keys.append(key);
    _items.push_back(std::move(value));
  }
  return *this;
}

OrderedJson& OrderedJson::append(OrderedJson value) {
  if (_type == Type::Null) _type = Type::Array;
  Q_ASSERT(_type == Type::Array);
  if (_type != Type::Array) return *this;
  _items.push_back(std::move(value));
  return *this;
}

bool OrderedJson::contains(const QString& key) const {
  return _type == Type::Object && _keys.contains(key);
}

// Returns a copy, so changing the result does not touch this object. A missing key and a stored
// null look alike here; contains tells them apart.
OrderedJson OrderedJson::value(const QString& key) const {
  if (_type != Type::Object) return {};
  const qsizetype at = _keys.indexOf(key);
  return at >= 0 ? _items[size_t(at)] : OrderedJson();
}

qint64 OrderedJson::toInteger() const {
  if (_type == Type::Integer) return _int;
  // Drops the fraction toward zero, so -2.7 gives -2. NaN and infinities end up as 0, as do all
  // types that are not numbers.
  if (_type == Type::Real && std::isfinite(_real)) return qint64(std::trunc(_real));
  return 0;
}

double OrderedJson::toDouble() const {
  if (_type == Type::Real) return _real;
  if (_type == Type::Integer) return double(_int);
  return 0;
}

QByteArray OrderedJson::toBytes() const {
  QByteArray out;
  write(out);
  return out;
}

void OrderedJson::write(QByteArray& out) const {
  switch (_type) {
    case Type::Null:
      out += "null";
      break;
    case Type::Bool:
      out += _bool ? "true" : "false";
      break;
    case Type::Integer:
      out += QByteArray::number(_int);
      break;
    case Type::Real:
      if (std::isfinite(_real)) {
        // The fewest digits that read back as the same double: 0.1 stays 0.1, and the real 3.0 is
        // written as 3. JSON has no NaN or infinity, hence the finite check before.
        out += QByteArray::number(_real, 'g', QLocale::FloatingPointShortest);
      } else {
        out += "null";
      }
      break;
    case Type::String:
      json_writer::writeString(out, _string);
      break;
    case Type::Array:
      out += '[';
      for (size_t i = 0; i < _items.size(); ++i) {
        if (i) out += ',';
        _items[i].write(out);
      }
      out += ']';
      break;
    case Type::Object:
      out += '{';
      for (size_t i = 0; i < _items.size(); ++i) {
        if (i) out += ',';
        json_writer::writeString(out, _keys[qsizetype(i)]);
        out += ':';
        _items[i].write(out);
      }
      out += '}';
      break;
  }
}

QByteArray OrderedJson::toIndented(int depth) const {
  QByteArray out;
  writeIndented(out, depth);
  return out;
}

void OrderedJson::writeIndented(QByteArray& out, int depth) const {
  // Scalars and empty containers take the compact form, which is what keeps "[]" and "{}" on one
  // line.
  if ((_type != Type::Array && _type != Type::Object) || _items.empty()) {
    write(out);
    return;
  }
  // Children stand one level deeper than the brackets. In {"a":[1]} at depth 0 the key gets 2
  // spaces, the 1 gets 4, and the array's closing bracket gets 2.
  const QByteArray inner(2 * (depth + 1), ' ');
  out += _type == Type::Array ? "[\n" : "{\n";
  for (size_t i = 0; i < _items.size(); ++i) {
    if (i) out += ",\n";
    out += inner;
    if (_type == Type::Object) {
      json_writer::writeString(out, _keys[qsizetype(i)]);
      out += ": ";
    }
    _items[i].writeIndented(out, depth + 1);
  }
  out += '\n';
  out += QByteArray(2 * depth, ' ');
  out += _type == Type::Array ? ']' : '}';
}

QJsonValue OrderedJson::toJsonValue() const {
  switch (_type) {
    case Type::Null:
      return QJsonValue::Null;
    case Type::Bool:
      return _bool;
    case Type::Integer:
      return _int;
    case Type::Real:
      // Null for non-finite reals, the same choice write makes, so text and Qt value agree.
      return std::isfinite(_real) ? QJsonValue(_real) : QJsonValue(QJsonValue::Null);
    case Type::String:
      return _string;
    case Type::Array: {
      QJsonArray items;
      for (const OrderedJson& item : _items)
        items.append(item.toJsonValue());
      return items;
    }
    case Type::Object: {
      QJsonObject object;
      for (size_t i = 0; i < _items.size(); ++i)
        object.insert(_keys[qsizetype(i)], _items[i].toJsonValue());
      return object;
    }
  }
  return QJsonValue::Null;
}

namespace json_writer {

void writeString(QByteArray& out, QStringView text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const QByteArray utf8 = text.toUtf8();
  out.reserve(out.size() + utf8.size() + 2);
  out += '"';
  for (const char c : utf8) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // characters below. Unsigned, the bytes of multi-byte UTF-8 characters match no case and go
    // out as they are.
    const auto u = static_cast<unsigned char>(c);
    switch (u) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace json_writer

}  // namespace lk
