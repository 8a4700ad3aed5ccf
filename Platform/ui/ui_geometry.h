// Plain values of the simulated UI: rectangles in points and index paths of
// table and collection views. They travel through the object runtime by
// value. The comparisons are written out (not defaulted) so the header
// stays valid C++17 for hosts.
#pragma once

#include <cstdint>

namespace tarvo::plat {

struct CGRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const CGRect& o) const { return x == o.x && y == o.y && width == o.width && height == o.height; }
  bool operator!=(const CGRect& o) const { return !(*this == o); }
};

// A row (or item) in a section of a table (or collection) view.
struct IndexPath {
  int64_t section = 0;
  int64_t row = 0;
  int64_t item() const { return row; }
  bool operator==(const IndexPath& o) const { return section == o.section && row == o.row; }
  bool operator!=(const IndexPath& o) const { return !(*this == o); }
  bool operator<(const IndexPath& o) const { return section != o.section ? section < o.section : row < o.row; }
};

}  // namespace tarvo::plat
