// Plain values of the simulated UI: rectangles in points and index paths of
// table and collection views. They travel through the object runtime by
// value.
#pragma once

#include <cstdint>

namespace tarvo::plat {

struct CGRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const CGRect&) const = default;
};

// A row (or item) in a section of a table (or collection) view.
struct IndexPath {
  int64_t section = 0;
  int64_t row = 0;
  int64_t item() const { return row; }
  bool operator==(const IndexPath&) const = default;
  bool operator<(const IndexPath& o) const { return section != o.section ? section < o.section : row < o.row; }
};

}  // namespace tarvo::plat
