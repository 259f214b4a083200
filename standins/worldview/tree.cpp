/*
 * Turns a list of repository objects into two text views of their parent and child links: an
 * indented tree with a summary line, and a Graphviz digraph. Both start by building a Graph, which
 * splits the list into nodes and Inclusion links, drops links whose ends are not both nodes, and
 * picks as roots the parents that are no node's child. The renderers then only read that Graph and
 * walk down from its roots, so an object without links is drawn in neither.
 */
#include "standins/worldview/tree.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "standins/worldview/object_text.h"

namespace zep::worldview {

namespace {

constexpr const char* kShownProperties[] = {"address", "label", "severity", "Launch_WParam",
                                            "Launch_LParam"};

// Find takes a folded name, hence the Fold. A missing property and one that is not text both give
// an empty string, which sorts first in SortKey.
std::string Text(const Object& o, const char* property) {
  const StoredProperty* p = o.Find(Fold(property));
  return p && p->type == wv::kTypeText ? p->ToValue().bytes : std::string();
}

// The uuids in children, has_parent and roots are also keys of nodes, because a link is checked
// before it is recorded; nodes.at() relies on this.
struct Graph {
  std::unordered_map<std::string, ObjectPtr> nodes;  // by uuid text
  // parent uuid text -> (sequence, child uuid text)
  std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> children;
  std::set<std::string> has_parent;
  std::size_t links = 0;
  std::vector<std::string> roots;

  explicit Graph(const std::vector<ObjectPtr>& objects) {
    // Links are set aside until the nodes are complete, since a link may come before its ends in
    // the list. The raw pointers hold only while the caller's list does.
    std::vector<const Object*> inclusions;
    for (const ObjectPtr& o : objects) {
      if (EqualNoCase(o->class_name(), "Inclusion")) {
        inclusions.push_back(o.get());
      } else {
        nodes[UuidToText(o->uuid())] = o;
      }
    }
    for (const Object* link : inclusions) {
      const StoredProperty* parent = link->Find("parent_uuid");
      const StoredProperty* child = link->Find("child_uuid");
      if (!parent || !child || parent->type != wv::kTypeUuid || child->type != wv::kTypeUuid)
        continue;
      std::string p = UuidToText(parent->ToValue().AsUuid());
      std::string c = UuidToText(child->ToValue().AsUuid());
      if (!nodes.count(p) || !nodes.count(c)) continue;  // a dangling link shows nothing
      // A link without an integer sequence goes after the numbered ones. A stored integer has 4
      // bytes, so INT64_MAX cannot be a real sequence, and RenderDot reads it as "no number".
      const StoredProperty* seq = link->Find("child_sequence_no");
      std::int64_t order =
          seq && seq->type == wv::kTypeInteger ? seq->ToValue().AsInteger() : INT64_MAX;
      children[p].emplace_back(order, c);
      has_parent.insert(c);
      ++links;
    }
    for (auto& [parent, list] : children) {
      std::sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
        return std::make_tuple(a.first, SortKey(a.second)) <
               std::make_tuple(b.first, SortKey(b.second));
      });
      // This needs has_parent complete, so it waits until the links have all been read: with A ->
      // B and B -> C, only A becomes a root.
      if (!has_parent.count(parent)) roots.push_back(parent);
    }
    // Hosts first, the business views last, each group by class and name.
    std::sort(roots.begin(), roots.end(), [&](const std::string& a, const std::string& b) {
      return std::make_tuple(IsView(a), SortKey(a)) < std::make_tuple(IsView(b), SortKey(b));
    });
  }

  bool IsView(const std::string& uuid) const {
    return EqualNoCase(nodes.at(uuid)->class_name(), "BusinessView");
  }
  std::tuple<std::string, std::string, std::string> SortKey(const std::string& uuid) const {
    const Object& o = *nodes.at(uuid);
    return {Fold(o.class_name()), Fold(Text(o, "name")), uuid};
  }
};

// The class, the name (or the uuid) and the properties worth seeing.
std::vector<std::string> Describe(const Object& o) {
  std::vector<std::string> parts{o.class_name()};
  const StoredProperty* name = o.Find("name");
  parts.push_back(name ? FormatValue(name->ToValue()) : UuidToText(o.uuid()));
  for (const char* shown : kShownProperties) {
    // The lookup folds the name, but the output shows the spelling stored with the property.
    const StoredProperty* p = o.Find(Fold(shown));
    if (p == nullptr) continue;
    // A managed system's label repeats its name; the host's is worth showing.
    if (p->folded() == "label" && EqualNoCase(o.class_name(), "Korvane")) continue;
    parts.push_back(p->name() + "=" + FormatValue(p->ToValue()));
  }
  return parts;
}

// The separator depends on whether anything has been written yet, so empty parts at the start
// leave no separator behind.
std::string Join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : separator) + part;
  return out;
}

// `path` holds the ancestors of the current node, not all the nodes printed so far: a node with
// two parents is printed in full under each, while one that is its own ancestor is marked and not
// entered again, which ends the recursion. The uuid must therefore be erased on the way out. A
// root adds no prefix, so its children's connectors start at the left edge.
void RenderNode(const Graph& g, const std::string& uuid, const std::string& prefix, bool last,
                bool top, std::set<std::string>* path, std::string* out) {
  *out += top ? "" : prefix + (last ? "`-- " : "|-- ");
  *out += Join(Describe(*g.nodes.at(uuid)), " ");
  if (path->count(uuid)) {
    *out += " (cycle)\n";
    return;
  }
  *out += "\n";
  auto it = g.children.find(uuid);
  if (it == g.children.end()) return;
  path->insert(uuid);
  std::string next = top ? "" : prefix + (last ? "    " : "|   ");
  for (std::size_t i = 0; i < it->second.size(); ++i)
    RenderNode(g, it->second[i].second, next, i + 1 == it->second.size(), false, path, out);
  path->erase(uuid);
}

std::string DotQuote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    // A line break becomes a backslash and an n, which Graphviz shows as a new line in a label;
    // RenderDot joins the label's parts with it.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string RenderTree(const std::vector<ObjectPtr>& objects) {
  Graph g(objects);
  std::string out;
  for (const std::string& root : g.roots) {
    std::set<std::string> path;
    RenderNode(g, root, "", true, true, &path, &out);
  }
  std::map<std::int32_t, int> by_severity;
  int managed = 0;
  int unmanaged_severity = 0;
  for (const auto& [uuid, o] : g.nodes) {
    if (!EqualNoCase(o->class_name(), "Korvane")) continue;
    ++managed;
    const StoredProperty* s = o->Find("severity");
    if (s && s->type == wv::kTypeInteger)
      ++by_severity[s->ToValue().AsInteger()];
    else
      ++unmanaged_severity;
  }
  std::size_t hosts = std::count_if(g.roots.begin(), g.roots.end(),
                                    [&](const std::string& r) { return !g.IsView(r); });
  out += "summary: " + std::to_string(hosts) + " hosts with links, " + std::to_string(managed) +
         " managed systems";
  std::string severities;
  // The map gives ascending severities. Two systems of severity 1 and one without give " (severity
  // 1: 2, no severity: 1)".
  for (const auto& [severity, n] : by_severity)
    severities += (severities.empty() ? "" : ", ") + std::string("severity ") +
                  std::to_string(severity) + ": " + std::to_string(n);
  if (unmanaged_severity > 0)
    severities += (severities.empty() ? "" : ", ") + std::string("no severity: ") +
                  std::to_string(unmanaged_severity);
  if (!severities.empty()) out += " (" + severities + ")";
  // has_parent and roots share no uuid and both lie within nodes, so the unsigned subtraction
  // cannot wrap. With five nodes and the links A -> B and A -> C it is 5 - 2 - 1 = 2.
  out += ", " + std::to_string(g.nodes.size() - g.has_parent.size() - g.roots.size()) +
         " objects outside the tree, " + std::to_string(g.links) + " links\n";
  return out;
}

std::string RenderDot(const std::vector<ObjectPtr>& objects) {
  Graph g(objects);
  std::string out = "digraph repository {\n  rankdir=LR;\n  node [shape=box, fontsize=10];\n";
  std::set<std::string> shown;
  std::vector<std::string> pending(g.roots.begin(), g.roots.end());
  while (!pending.empty()) {
    std::string uuid = pending.back();
    pending.pop_back();
    // A node may be pushed once for each link to it; only the first pop declares it, which also
    // ends the walk on a cycle.
    if (!shown.insert(uuid).second) continue;
    const Object& o = *g.nodes.at(uuid);
    std::string label = Join(Describe(o), "\n");
    out += "  " + DotQuote(uuid) + " [label=" + DotQuote(label) + "];\n";
    auto it = g.children.find(uuid);
    if (it == g.children.end()) continue;
    for (const auto& [seq, child] : it->second) pending.push_back(child);
  }
  // Edges get a pass of their own over the links, so a node reached from several parents keeps
  // each edge. The children of a shown parent were pushed too, so both ends of an edge are
  // declared.
  for (const auto& [parent, list] : g.children) {
    if (!shown.count(parent)) continue;
    for (const auto& [seq, child] : list) {
      out += "  " + DotQuote(parent) + " -> " + DotQuote(child);
      if (seq != INT64_MAX) out += " [label=" + DotQuote(std::to_string(seq)) + "]";
      out += ";\n";
    }
  }
  out += "}\n";
  return out;
}

}  // namespace zep::worldview
