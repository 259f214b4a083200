// The containment tree of a repository as people read it: every object that heads a
// tree of "Inclusion" links (host objects, the business view) with what hangs below it,
// in a terminal or as a Graphviz graph.
#pragma once

#include <string>
#include <vector>

#include "standins/worldview/store.h"

namespace zep::worldview {

// Lines like
//   Windows_NT_Server "srv1" address="10.1.2.3"
//   `-- Unispace "srv1"
//       `-- Korvane "KOA_srv1" address="10.1.2.3" severity=2 Launch_WParam=... Launch_LParam=7
// then one summary line.
std::string RenderTree(const std::vector<ObjectPtr>& objects);
std::string RenderDot(const std::vector<ObjectPtr>& objects);

}  // namespace zep::worldview
