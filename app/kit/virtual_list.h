#pragma once
// A list that realises row widgets only for what is visible. Rows have
// stable keys: a row whose key survives a change of the items keeps its
// widget and measured height. Heights not yet measured are estimated, and
// when a measurement differs the rows on screen stay where they are. In
// reversed mode (message lists) index 0 sits at the bottom and the list is
// anchored there.

#include <QAbstractScrollArea>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace lk {

class VirtualList : public QAbstractScrollArea {
  Q_OBJECT
 public:
  using Key = QString;
  static constexpr int kDefaultEstimate = 56;
  static constexpr auto kScrollIdle = std::chrono::milliseconds(150);
  static constexpr int kWheelStep = 60;

  struct Delegate {
    // Makes the row widget of an index (parented to parent).
    std::function<QWidget*(int index, QWidget* parent)> build;
    // Refills a row widget for another index; when set, widgets that leave
    // the screen are kept and reused instead of deleted.
    std::function<void(QWidget* row, int index)> update;
    // Shows another index in a row that left the screen, or says it cannot
    // (false). When set without update, rows that leave are kept hidden a
    // while and offered here before a row is built; refresh still rebuilds.
    std::function<bool(QWidget* row, int index)> reuse;
    // As reuse, for a delegate that looks an index up once: gives the test
    // each kept row is put to in turn (true: it now shows the index), or an
    // empty function when no kept row can show it. Takes the place of reuse.
    std::function<std::function<bool(QWidget* row)>(int index)> reuseFor;
    // With reuse: rows that left and no index took are kept a while (false:
    // deleted, so only a row leaving in the same layout is reused).
    bool keepLeft = true;
  };

  enum class Align { start, center, end };

  explicit VirtualList(QWidget* parent = nullptr);
  ~VirtualList() override;

  void setDelegate(Delegate delegate);
  // Replaces the items; widgets and heights of surviving keys are kept. The
  // same keys again change nothing: a list shared with the last one given
  // returns at once, an equal copy after one pass over it.
  void setKeys(QList<Key> keys);
  // Replaces the items with count rows whose keys keyOf makes when asked: a
  // row never realised nor looked up never has its key made. The key of an
  // index must stay the same until the next setKeys. find, when given, tells
  // the index of a key under keyOf (-1: none), so that no lookup makes every
  // key. Rows and heights follow their keys; when none of them moved, the
  // call changes nothing on screen.
  void setKeys(int count, std::function<Key(int index)> keyOf, std::function<int(const Key&)> find = {});
  // One row of a list given as keys moves, comes or goes: the other rows keep
  // their widgets, heights and screen places, and no key but the one named is
  // read. Indexes are those before the change; a bad one changes nothing.
  void moveKey(int from, int to);
  void insertKey(int at, Key key);
  void removeKey(int at);
  // Keys made on demand: rows new rows come at index at, and the rows from
  // there on move by as many places; keyOf, kept, answers for the new places
  // already. The other rows keep their widgets, heights and screen places,
  // and no key is made for it.
  void insertRows(int at, int rows);
  void setReversed(bool reversed);
  bool reversed() const { return _reversed; }
  // Rows sit in one content widget inside the viewport, so that a shift of
  // every row on screen (a scroll, a row coming at the start) is one move of
  // it rather than one move per row. A row's geometry is then the content's
  // coordinates; rowRect gives its place in the viewport. Set before the
  // first row is built.
  void setMovingContent(bool on);
  // The widget rows are parented to: the content, or else the viewport.
  QWidget* rowParent() const;
  // A row's place in the viewport's coordinates.
  QRect rowRect(const QWidget* row) const;
  void setEstimatedHeight(int height);

  int count() const { return _count; }
  const QList<Key>& keys() const;
  int indexOf(const Key& key) const;
  Key keyAt(int index) const;
  // The realised row of a key, or nullptr.
  QWidget* widgetFor(const Key& key) const;
  int realisedCount() const { return int(_live.size()); }
  // The first and last index on screen; (-1, -1) when empty.
  std::pair<int, int> visibleRange() const;

  // Content the row of key changed: refill it (or rebuild it), measure it
  // again and repaint it alone; the rows after it move only when its height
  // changed. A row off screen is measured again when it comes on.
  void refresh(const Key& key);
  // The row of key changed in place: measure it again and repaint it; the
  // rows after it move only when its height changed.
  void remeasure(const Key& key);
  // Brings the row of key on screen at the given side (start is the top, or
  // the bottom when reversed). False when the key is unknown.
  bool scrollToKey(const Key& key, Align align = Align::start);
  void scrollToStart();
  // Distance scrolled from the start, in pixels.
  double offset() const { return _offset; }
  void setOffset(double offset);
  double maxOffset() const;
  double totalHeight() const;
  bool isScrolling() const { return _scrolling; }

  // While one is alive, the changes made lay the list out once, when the last
  // one ends, as the last of them would have: the rows follow their keys and
  // the heights change at once, but rows are realised, placed and shown only
  // then. Nests.
  class OneLayout {
   public:
    explicit OneLayout(VirtualList& list);
    ~OneLayout();
    OneLayout(const OneLayout&) = delete;
    OneLayout& operator=(const OneLayout&) = delete;

   private:
    VirtualList& _list;
  };

 Q_SIGNALS:
  void scrollingChanged(bool scrolling);
  void offsetChanged(double offset);
  // A scroll moved the rows on screen by dy (down positive), all alike.
  void scrolledBy(double dy);
  // The last index came on screen (older messages in a reversed list).
  void endReached();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  bool viewportEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Anchor {
    int index;
    double screen;  // its start edge, measured from the start side of the viewport
  };

  // A measured height and its row's slot: its index under the current keys plus _first.
  struct Measured {
    int height;
    qint64 slot;
  };

  // Fenwick tree over what the heights differ from the estimate, by position in the store.
  void rebuildSums();
  void setHeight(const Key& key, int index, int height);
  void addToTree(int index, int delta);
  void addAt(size_t position, qint64 delta);
  // What a position adds to the tree: nothing outside the rows.
  qint64 deltaAt(size_t position) const;
  // The tree made again from the store, in one pass.
  void rebuildTree();
  // The store laid again with room for front and back more rows at its ends.
  void layStore(int front, int back);
  // Positions from..to change as change says; the tree follows them.
  void rewrite(size_t from, size_t to, const std::function<void()>& change);
  // Room for rows new rows at index at, taking the estimate; false when the
  // store was laid again for them.
  bool openRows(int at, int rows);
  void closeRow(int at);
  // The sums of a list grown past its end from `from` rows: estimates for the new ones.
  void growSums(int from);
  double prefix(int count) const;
  int indexAt(double y) const;
  int heightOf(int index) const { return _heights[size_t(_lo + index)]; }
  int& heightAt(int index) { return _heights[size_t(_lo + index)]; }
  void keepMeasure(const Key& key, int index, int height);
  void forgetMeasure(const Key& key);
  void forgetMeasures();
  // _measuredAt made again from _measured.
  void reindexMeasures();
  // The measures at slots from..to move by `by` slots.
  void moveSlots(qint64 from, qint64 to, qint64 by);

  bool sameKeys(const QList<Key>& keys) const;
  // Follows one row's move, arrival or departure: map gives an index's new
  // place (-1: gone); the heights were rearranged already. before: the
  // anchor on screen before the change, none at the list's start.
  void followRows(const std::function<int(int)>& map, std::optional<Anchor> before);
  // Takes the items swap puts in place, keeping what survives of the rows.
  void replaceKeys(const std::function<void()>& swap);
  // The index of a key under the new keys, tried first where it was (was)
  // and where a change of the count by shift would have moved it.
  int placeOf(const Key& key, int was, int shift) const;
  void layoutRows(std::optional<Anchor> anchor = std::nullopt);
  // A layout asked for while held: its anchor kept and its offset taken, so
  // that what follows reads the list as that layout would leave it.
  void holdLayout(std::optional<Anchor> anchor);
  // known: the index's key when the caller has it.
  QWidget* realise(int index, const Key* known = nullptr);
  // A kept row that reuse fills for the index, taken out of the pool; or nullptr.
  QWidget* reused(int index);
  int measure(QWidget* row) const;
  void remeasureRow(const Key& key, int index, QWidget* row);
  void release(const Key& key);
  // A row no key shows any more: hidden, and kept for reuse or deleted.
  void retire(QWidget* row);
  // The first and last index a layout from the anchor shows, by the heights known now.
  std::pair<int, int> rangeFrom(Anchor a) const;
  // A row asked for another size: the rows on screen measured again.
  void rowsAskedForSize();
  // The rows on screen with their tops in the viewport and heights.
  struct Place {
    QWidget* row;
    int top;
    int height;
  };
  // Places the rows at their tops; with the content, moves it so that the
  // most rows keep their places in it.
  void placeRows(const std::vector<Place>& places, int width);
  void syncScrollBar();
  void userScrolled(double offset);
  void markScrolling();
  Anchor anchorNow() const;

  Delegate _delegate;
  // Read through at() only: a write access would detach it from the caller's list.
  // Given by a function, the keys are made here only when all are asked for.
  mutable QList<Key> _keys;
  std::function<Key(int)> _keyOf;
  std::function<int(const Key&)> _find;
  int _count = 0;
  // Key → index, made on the first lookup after the keys change: a list set
  // once and only scrolled never pays for it.
  mutable QHash<Key, int> _index;
  mutable bool _indexed = true;
  // The index of each live row, set as it is realised for the current keys.
  QHash<Key, int> _liveIndex;
  void ensureIndex() const;
  QHash<Key, QWidget*> _live;
  QHash<Key, Measured> _measured;
  // The key measured at each slot, while _slotsKnown.
  QHash<qint64, Key> _measuredAt;
  bool _slotsKnown = true;
  QList<QWidget*> _pool;
  // Heights by position: index i sits at _lo + i, with room at both ends.
  std::vector<int> _heights;
  int _lo = 0;
  // Rows the store holds (the count but inside a change).
  int _stored = 0;
  // The slot of index 0.
  qint64 _first = 0;
  // Sums of (height − estimate): all zero while nothing is measured.
  std::vector<qint64> _tree;
  // Every height is the estimate.
  bool _plain = true;
  double _offset = 0;
  int _estimate = kDefaultEstimate;
  int _measuredWidth = -1;
  bool _reversed = false;
  bool _scrolling = false;
  bool _syncing = false;
  bool _endShown = false;
  std::pair<int, int> _visible{-1, -1};
  // Rows placed and rows leaving, kept between layouts so that a scroll allocates nothing.
  std::vector<std::pair<int, QWidget*>> _placed;
  std::vector<QWidget*> _kept;
  std::vector<Place> _places;
  std::vector<std::pair<int, int>> _votes;
  QWidget* _content = nullptr;
  QList<Key> _leaving;
  std::vector<std::pair<int, Key>> _known;
  std::vector<Key> _moving;
  // Rows leaving the screen in the layout under way, offered before the pool.
  std::vector<QWidget*> _spare;
  QHash<QWidget*, Key> _spareKey;
  bool _sparing = false;
  std::vector<qint64> _was;
  int _holds = 0;
  // The layout asked for while held, to run when the hold ends.
  bool _heldLayout = false;
  std::optional<Anchor> _heldAnchor;
  Timer _idle;
  qint64 _scrolledAt = 0;
};

}  // namespace lk
