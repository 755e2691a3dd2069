#pragma once
// A few values kept for the whole process, the latest first, so that views of
// the same size (and over the same pictures) build them once. For the GUI
// thread only.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace lk {

template <class Key, class Value, size_t N>
class Recent {
 public:
  // The value kept for key, moved to the front, or nothing.
  const Value* find(const Key& key) {
    const auto it = std::find_if(_kept.begin(), _kept.end(), [&](const auto& e) { return e.first == key; });
    if (it == _kept.end()) return nullptr;
    std::rotate(_kept.begin(), it, it + 1);
    return &_kept.front().second;
  }
  // Keeps value for key in front; the oldest leaves when N are kept.
  const Value& put(const Key& key, Value value) {
    if (_kept.size() >= N) _kept.pop_back();
    _kept.insert(_kept.begin(), {key, std::move(value)});
    return _kept.front().second;
  }

 private:
  std::vector<std::pair<Key, Value>> _kept;
};

}  // namespace lk
