// YAML into Dict and List. Scalars keep the type the YAML reader resolves; nested mappings
// must have text keys, since a Dict can hold no other.
#include <string>

#include "base/yaml.h"
#include "lib/halvora/dict.h"

namespace halvora {

namespace {

// The type name of a key that cannot become a text key, or nullptr for a text key.
const char* keyTypeName(const base::YAMLNode& key) {
  switch (key.Type) {
    case base::YAMLNode::Kind::kSequence:
      return "[]interface {}";
    case base::YAMLNode::Kind::kMapping:
      return "map[interface {}]interface {}";
    case base::YAMLNode::Kind::kNull:
      return "<nil>";
    case base::YAMLNode::Kind::kScalar:
      break;
  }
  const base::Value v = base::ResolveYAMLScalar(key);
  if (v.is_bool()) return "bool";
  if (v.is_int64()) return "int";
  if (v.is_uint64()) return "uint64";
  if (v.is_double()) return "float64";
  if (v.is_null()) return "<nil>";
  return nullptr;
}

// Recurses into nested nodes, and the first failure below ends the whole conversion, so no partly
// filled value comes back.
base::Expected<base::Value> walk(const base::YAMLNode& node) {
  switch (node.Type) {
    case base::YAMLNode::Kind::kNull:
      return base::Value(nullptr);
    case base::YAMLNode::Kind::kScalar:
      return base::ResolveYAMLScalar(node);
    case base::YAMLNode::Kind::kSequence: {
      base::Array out;
      for (const base::YAMLNode& item : node.Items) {
        TRY_ASSIGN(base::Value v, walk(item));
        out.push_back(std::move(v));
      }
      return base::Value(std::move(out));
    }
    case base::YAMLNode::Kind::kMapping: {
      base::Object out;
      // Items holds keys and values in turn: four items give pairs at 0 and 2. Testing i + 1 keeps
      // the value's index in range, even for an empty or odd count.
      for (size_t i = 0; i + 1 < node.Items.size(); i += 2) {
        if (const char* type = keyTypeName(node.Items[i])) {
          return base::Errorf("unsupported key type: {}", type);
        }
        TRY_ASSIGN(base::Value v, walk(node.Items[i + 1]));
        // A key that occurs twice keeps its later value.
        out[node.Items[i].Text] = std::move(v);
      }
      return base::Value(std::move(out));
    }
  }
  return base::Value(nullptr);
}

}  // namespace

// out changes on success alone: the Dict is built apart and moved in at the end, so a failure
// leaves what the caller had.
base::Expected<void> DictFromYAMLNode(const base::YAMLNode& node, std::optional<Dict>& out) {
  if (node.IsNull()) {
    out.reset();
    return {};
  }
  if (node.Type != base::YAMLNode::Kind::kMapping) {
    return base::Errorf("yaml: line {}: cannot read a non-mapping into a map", node.Line);
  }
  // Starting from Empty() lets {} come out as an empty Dict; a default one would count as absent
  // and write as null.
  Dict d = Dict::Empty();
  // Top-level keys are taken as their text, whatever type the YAML reader would give them.
  for (size_t i = 0; i + 1 < node.Items.size(); i += 2) {
    const base::YAMLNode& key = node.Items[i];
    // This tests the node's kind, not its resolved type, so a key that resolves to an integer is
    // accepted here but refused by walk one level down. keyTypeName has a text for each non-scalar
    // kind, so the message never formats a null pointer.
    if (key.Type != base::YAMLNode::Kind::kScalar) {
      return base::Errorf("unsupported key type: {}", keyTypeName(key));
    }
    TRY_ASSIGN(base::Value v, walk(node.Items[i + 1]));
    d[key.Text] = std::move(v);
  }
  out = std::move(d);
  return {};
}

base::Expected<void> ListFromYAMLNode(const base::YAMLNode& node, std::optional<List>& out) {
  if (node.IsNull()) {
    out.reset();
    return {};
  }
  if (node.Type != base::YAMLNode::Kind::kSequence) {
    return base::Errorf("yaml: line {}: cannot read a non-sequence into a list", node.Line);
  }
  // The check above means walk takes its sequence branch, so get_array() is sure to find an array.
  TRY_ASSIGN(base::Value v, walk(node));
  out = List(std::move(v.get_array()));
  return {};
}

// A null root is a success with no Dict, so callers test the optional as well as the error.
base::Expected<std::optional<Dict>> DictFromYAML(std::string_view text) {
  TRY_ASSIGN(const base::YAMLNode root, base::ParseYAML(text));
  std::optional<Dict> out;
  TRY(DictFromYAMLNode(root, out));
  return out;
}

base::Expected<std::optional<List>> ListFromYAML(std::string_view text) {
  TRY_ASSIGN(const base::YAMLNode root, base::ParseYAML(text));
  std::optional<List> out;
  TRY(ListFromYAMLNode(root, out));
  return out;
}

}  // namespace halvora
