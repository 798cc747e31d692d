// The pretty-printer. The text is read once into a flat list of nodes, each container with its
// items and the length it would take on one line; writing walks that list with a stack of its
// own, so no depth of input can exhaust the thread's stack.
#include "lib/jetpath/pretty.h"

#include <algorithm>
#include <vector>

#include "lib/jetpath/internal.h"

namespace jetpath {
namespace {

// Counts brackets open at once: 10,000 nested levels are laid out, one more is refused by tooDeep.
constexpr size_t kMaxDepth = 10000;

struct Item {
  // Held raw, quotes included, so even the key "" has two bytes and an empty view can stand for
  // having no key.
  std::string_view key;  // empty in arrays
  int32_t node = -1;     // -1: a key that has no value
};

// Children are named by index and not by pointer, because the node vector moves its contents as it
// grows.
struct Node {
  char open = 0;          // '[' or '{'; 0 for a scalar
  std::string_view text;  // a scalar's text
  std::vector<Item> items;
  size_t oneLine = 0;  // length on one line: ", " between items, ": " after keys
};

// Brackets inside strings are skipped, and a closer with nothing open does not take the depth
// below zero.
bool tooDeep(std::string_view s) {
  size_t depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      i = parseString(s, i + 1).end - 1;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

bool isStructural(char c) {
  return c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == ':' || c == '"';
}

// Reads the text into nodes; roots are the top-level values in order.
void read(std::string_view s, std::vector<Node>& nodes, std::vector<int32_t>& roots) {
  std::vector<int32_t> open;
  std::string_view pendingKey;
  bool hasKey = false;
  // Hands a finished value or a newly opened container to the innermost open container, under the
  // pending key if there is one. With nothing open it becomes a root, so the text 1 2 yields two
  // roots.
  const auto attach = [&](int32_t node) {
    if (open.empty()) {
      roots.push_back(node);
    } else {
      nodes[open.back()].items.push_back({hasKey ? pendingKey : std::string_view(), node});
    }
    hasKey = false;
  };
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (isBlank(c) || c == ',' || c == ':') {
      ++i;
      continue;
    }
    if (c == '[' || c == '{') {
      nodes.push_back({c, {}, {}, 0});
      const auto id = static_cast<int32_t>(nodes.size() - 1);
      // Attach before pushing: the parent must still be the last entry of open.
      attach(id);
      open.push_back(id);
      ++i;
      continue;
    }
    if (c == ']' || c == '}') {
      // Either closing bracket ends the innermost container, and one with nothing open is passed
      // over. A key still waiting for its value is kept as an item without a node.
      if (!open.empty()) {
        if (hasKey) nodes[open.back()].items.push_back({pendingKey, -1});
        hasKey = false;
        open.pop_back();
      }
      ++i;
      continue;
    }
    // Starting at i + 1 takes at least one byte per round, so the loop moves on whatever the byte
    // is.
    size_t end = i + 1;
    if (c == '"') {
      end = parseString(s, i + 1).end;
    } else {
      while (end < s.size() && !isBlank(s[end]) && !isStructural(s[end])) ++end;
    }
    const std::string_view text = s.substr(i, end - i);
    i = end;
    // Inside an object, a scalar met while no key is pending is the key, and the one after it is
    // the value.
    if (!open.empty() && nodes[open.back()].open == '{' && !hasKey) {
      pendingKey = text;
      hasKey = true;
      continue;
    }
    nodes.push_back({0, text, {}, text.size()});
    attach(static_cast<int32_t>(nodes.size() - 1));
  }
  // The text ended right after a key. Containers left open need no step here, since the writer
  // closes each one it opens.
  if (hasKey && !open.empty()) nodes[open.back()].items.push_back({pendingKey, -1});
}

// Children come after their parents, so one backward pass sizes every container.
void measure(std::vector<Node>& nodes) {
  // For {"a":[1,2]} the array comes first: 2 for brackets, 1 + 1 for elements and 2 for ", " make
  // 6. The object is then 2 + 3 for the key + 2 for ": " + 6 = 13.
  for (size_t n = nodes.size(); n-- > 0;) {
    Node& node = nodes[n];
    if (!node.open) continue;
    size_t len = 2;
    for (size_t k = 0; k < node.items.size(); ++k) {
      const Item& it = node.items[k];
      if (k) len += 2;
      if (!it.key.empty()) len += it.key.size() + 2;
      if (it.node >= 0) len += nodes[it.node].oneLine;
    }
    node.oneLine = len;
  }
}

// Holds references, so the nodes and the options must outlive the writer.
struct Writer {
  const std::vector<Node>& nodes;
  const PrettyOptions& opts;
  std::string out;

  // A container being written: order lists its items in output sequence and next is the place
  // reached in that list.
  struct Frame {
    int32_t node;
    std::vector<uint32_t> order;
    size_t next = 0;
    size_t depth;
    bool oneLine;
  };

  void newline(size_t depth) {
    out += '\n';
    out += opts.Prefix;
    for (size_t d = 0; d < depth; ++d) out += opts.Indent;
  }

  // Chooses the layout when a container is entered. An array goes on one line if it ends within
  // Width; an object is spread out unless it sits in an array already on one line.
  Frame frameFor(int32_t id, size_t depth, size_t column, bool insideOneLine) {
    const Node& node = nodes[id];
    Frame f{id, {}, 0, depth, insideOneLine};
    if (!insideOneLine && node.open == '[') {
      // A negative Width turns one-line arrays off, and it must be ruled out before the cast,
      // which would make it huge. With Width 80 and column 10, a length of 70 fits and 71 does
      // not.
      f.oneLine = opts.Width >= 0 && column + node.oneLine <= static_cast<uint64_t>(opts.Width);
    }
    f.order.resize(node.items.size());
    for (uint32_t k = 0; k < f.order.size(); ++k) f.order[k] = k;
    if (opts.SortKeys && node.open == '{') {
      // Sorts indexes, as the nodes are const here. Being stable, it leaves members with equal
      // keys in their input order.
      std::stable_sort(f.order.begin(), f.order.end(), [&](uint32_t a, uint32_t b) {
        return node.items[a].key < node.items[b].key;
      });
    }
    return f;
  }

  void write(int32_t root) {
    if (!nodes[root].open) {
      out += nodes[root].text;
      return;
    }
    std::vector<Frame> stack;
    stack.push_back(frameFor(root, 0, opts.Prefix.size(), false));
    out += nodes[root].open;
    while (!stack.empty()) {
      Frame& f = stack.back();
      const Node& node = nodes[f.node];
      const char close = node.open == '[' ? ']' : '}';
      if (f.next == node.items.size()) {
        // An empty container gets no line break, so it is written as [] or {}.
        if (!node.items.empty() && !f.oneLine) newline(f.depth);
        out += close;
        stack.pop_back();
        continue;
      }
      const Item& it = node.items[f.order[f.next]];
      // The increment yields the old value, so no comma is written before the first item.
      if (f.next++) out += f.oneLine ? ", " : ",";
      if (!f.oneLine) newline(f.depth + 1);
      // The column where the item's value will begin, which frameFor needs to judge whether an
      // array fits.
      const size_t column = opts.Prefix.size() + opts.Indent.size() * (f.depth + 1) +
                            (it.key.empty() ? 0 : it.key.size() + 2);
      if (!it.key.empty()) {
        out += it.key;
        out += ": ";
      }
      if (it.node < 0) continue;
      const Node& child = nodes[it.node];
      if (!child.open) {
        out += child.text;
        continue;
      }
      out += child.open;
      // Copied out of f because pushing may move the frames. Passing oneLine down keeps whatever
      // lies inside a one-line array on that line.
      const bool oneLine = f.oneLine;
      const size_t depth = f.depth + 1;
      stack.push_back(frameFor(it.node, depth, column, oneLine));  // f is not used after this
    }
  }
};

}  // namespace

std::string Pretty(std::string_view json, const PrettyOptions& opts) {
  // Must come first: the depth limit applies before any nodes are built.
  if (tooDeep(json)) return std::string(json);
  std::vector<Node> nodes;
  std::vector<int32_t> roots;
  read(json, nodes, roots);
  measure(nodes);
  Writer w{nodes, opts, {}};
  for (int32_t root : roots) {
    w.out += opts.Prefix;
    w.write(root);
    w.out += '\n';
  }
  // The explicit move is needed because out is a member, which a return statement would otherwise
  // copy.
  return std::move(w.out);
}

}  // namespace jetpath
