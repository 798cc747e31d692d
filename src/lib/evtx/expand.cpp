// Expansion of template skeletons into values. Maps are built as JSON objects directly: the
// decoded record is shipped as JSON, and setting a present key replaces its value in place
// rather than moving it to the end, which no reader of the JSON form can tell apart.
#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "lib/evtx/binxml.h"

namespace evtx {

namespace {

constexpr uint64_t kEntryCost = 48;

// A value taken into an expansion, moved when this is its last use and otherwise copied into
// the storage being filled. Charged alike either way, so that the bounds do not depend on how
// a file's templates share their values.
std::optional<Piece> take(ChunkState& chunk, Piece& p, bool last) {
  if (!chunk.Charge(p.Cost) || !chunk.Step()) return std::nullopt;
  if (last) return std::move(p);
  return Piece{base::Value(p.V, chunk.Storage), p.Cost, p.Depth};
}

void setInto(Piece& map, std::string_view key, base::Value v, uint64_t cost, uint32_t depth) {
  map.V.get_object().insert_or_assign(key, std::move(v));
  map.Cost += kEntryCost + key.size() + cost;
  map.Depth = std::max(map.Depth, depth + 1);
}

std::optional<Piece> expandElement(ChunkState& chunk, TemplateNode* node, Values* values,
                                   uint32_t depth) {
  size_t live = 0;
  for (const auto& [key, child] : node->NestedDict) live += child != nullptr;
  Piece out{base::Object(chunk.Storage), 64, 1};
  // Sized once: growing entry by entry rehashes the map several times per element.
  out.V.get_object().reserve(live);
  for (const auto& [key, child] : node->NestedDict) {
    if (child == nullptr) continue;
    std::optional<Piece> v = Expand(chunk, child, values, depth + 1);
    if (chunk.Failed()) return std::nullopt;
    if (!key.empty()) {
      if (v) setInto(out, key, std::move(v->V), v->Cost, v->Depth);
      continue;
    }
    if (live == 1) return v;  // an element holding only text or a value is that value
    if (!v) continue;
    if (v->V.is_object()) {
      // The depth of the merged entries is at most that of the map they came from.
      const uint32_t d = v->Depth > 1 ? v->Depth - 1 : 1;
      for (auto& kv : v->V.get_object()) setInto(out, kv.key(), std::move(kv.value()), 0, d);
      out.Cost += v->Cost;
    } else {
      setInto(out, "Value", std::move(v->V), v->Cost, v->Depth);
    }
  }
  if (!chunk.Deeper(out.Depth)) return std::nullopt;
  return out;
}

}  // namespace

Piece Scalar(base::Value v) {
  const uint64_t cost = v.is_string() ? 32 + v.get_string().size() : 16;
  return Piece{std::move(v), cost, 1};
}

Piece Text(std::string_view s, const boost::json::storage_ptr& storage) {
  return Scalar(base::Value(boost::json::string(s, storage)));
}

std::optional<Piece> Expand(ChunkState& chunk, TemplateNode* node, Values* values, uint32_t depth) {
  if (!chunk.Deeper(depth) || !chunk.Step()) return std::nullopt;
  switch (node->NodeKind) {
    case TemplateNode::Kind::kElement:
      // An element with no attribute, text or child has no value.
      if (!node->HasDict) return std::nullopt;
      return expandElement(chunk, node, values, depth);
    case TemplateNode::Kind::kLiteral:
      if (!node->Literal) return std::nullopt;
      return take(chunk, *node->Literal, values == nullptr);
    case TemplateNode::Kind::kArray: {
      Piece out{base::Array(chunk.Storage), 32, 1};
      auto& list = out.V.get_array();
      list.reserve(node->NestedArray.size());
      for (TemplateNode* child : node->NestedArray) {
        std::optional<Piece> v = Expand(chunk, child, values, depth + 1);
        if (chunk.Failed()) return std::nullopt;
        if (v) {
          out.Cost += 16 + v->Cost;
          out.Depth = std::max(out.Depth, v->Depth + 1);
          list.push_back(std::move(v->V));
        } else {
          out.Cost += 16;
          list.emplace_back(nullptr);
        }
      }
      if (!chunk.Deeper(out.Depth)) return std::nullopt;
      return out;
    }
    case TemplateNode::Kind::kSubstitution: {
      if (values == nullptr || node->Id >= values->Items.size() || !values->Items[node->Id]) {
        return std::nullopt;
      }
      return take(chunk, *values->Items[node->Id], values->Uses[node->Id] == 1);
    }
  }
  return std::nullopt;
}

void NormalizeEventData(Piece& p) {
  if (!p.V.is_object()) return;
  auto* eventData = p.V.get_object().if_contains("EventData");
  if (eventData == nullptr || !eventData->is_object()) return;
  base::Object& entries = eventData->get_object();
  auto* data = entries.if_contains("Data");
  if (data == nullptr || !data->is_array()) return;
  // Every item is checked before any is taken apart: a list of another shape stays as it is,
  // and so does one whose names repeat or meet a sibling's (Binary beside the Data list), since
  // one of the two values would be lost.
  std::unordered_set<std::string_view> names;
  for (const auto& kv : entries) {
    if (kv.key() != "Data") names.insert(kv.key());
  }
  for (const base::Value& item : data->get_array()) {
    if (!item.is_object()) return;
    const auto* name = item.get_object().if_contains("Name");
    if (name == nullptr || !name->is_string() || !item.get_object().contains("Value")) return;
    if (!names.insert(name->get_string()).second) return;
  }
  // The named values take the list's place; its siblings stay, in their order.
  base::Object flat(eventData->storage());
  flat.reserve(names.size());
  for (auto& kv : entries) {
    if (kv.key() != "Data") {
      flat.insert_or_assign(kv.key(), std::move(kv.value()));
      continue;
    }
    for (base::Value& item : data->get_array()) {
      base::Object& o = item.get_object();
      flat.insert_or_assign(o.at("Name").get_string(), std::move(o.at("Value")));
    }
  }
  *eventData = std::move(flat);
}

}  // namespace evtx
