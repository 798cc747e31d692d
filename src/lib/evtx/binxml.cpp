#include "lib/evtx/binxml.h"

#include <boost/json/monotonic_resource.hpp>

#include <algorithm>

#include "lib/evtx/text.h"

namespace evtx {

namespace {

constexpr uint64_t kNodeCost = sizeof(TemplateNode) + 16;
// The first block of a record's arena; most records fit in it.
constexpr size_t kRecordArenaSize = 4096;

bool isText(const TemplateNode* n) {
  return n->NodeKind == TemplateNode::Kind::kLiteral && n->Literal && n->Literal->V.is_string();
}

// The five entities XML predefines; any other reference keeps its written form.
std::string entityText(const std::string& name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "apos") return "'";
  if (name == "quot") return "\"";
  return "&" + name + ";";
}

}  // namespace

bool ChunkState::Charge(uint64_t cost) {
  if (Failed()) return false;
  RecordCost += cost;
  ChunkCost += cost;
  if (ChunkCost > DecodeLimits::kMaxChunkCost) {
    Failure = DecodeFailure::kChunkTooCostly;
  } else if (RecordCost > DecodeLimits::kMaxRecordCost) {
    Failure = DecodeFailure::kRecordTooLarge;
  }
  return !Failed();
}

bool ChunkState::Step(uint64_t n) {
  if (Failed()) return false;
  RecordSteps += n;
  ChunkSteps += n;
  if (ChunkSteps > DecodeLimits::kMaxChunkSteps) {
    Failure = DecodeFailure::kChunkTooCostly;
  } else if (RecordSteps > DecodeLimits::kMaxRecordSteps) {
    Failure = DecodeFailure::kRecordTooLarge;
  }
  return !Failed();
}

bool ChunkState::Deeper(uint32_t depth) {
  if (Failed()) return false;
  if (depth > DecodeLimits::kMaxDepth) Failure = DecodeFailure::kRecordTooDeep;
  return !Failed();
}

ParseContext::ParseContext(ChunkState& chunk, std::deque<TemplateNode>& arena, uint64_t offset,
                           uint32_t depth)
    : Cur{chunk.Buff, offset}, chunk_(chunk), arena_(arena), depth_(depth) {
  Root = newNode(TemplateNode::Kind::kElement);
  Stack.push_back(Root);
}

void ParseContext::ParseBinXML(bool templateMode) {
  if (!chunk_.Deeper(depth_)) return;
  for (bool more = true; more && chunk_.Step();) {
    const uint8_t token = Cur.U8();
    TemplateNode* text = lastText_;
    lastText_ = nullptr;
    switch (token) {
      case 0x01:
      case 0x41:
        more = ParseOpenStartElement(templateMode, token == 0x41);
        break;
      case 0x02:
        AttributeMode = false;
        current()->CurrentKey.clear();
        break;
      case 0x03:
      case 0x04:
        if (!Stack.empty()) Stack.pop_back();
        break;
      case 0x05:
      case 0x45:
        lastText_ = text;
        more = ParseValueText();
        break;
      case 0x06:
      case 0x46:
        more = ParseAttributes();
        break;
      case 0x07:
      case 0x47:
        lastText_ = text;
        addText(ReadPrefixedUnicodeString(Cur, false));
        break;
      case 0x08:
      case 0x48: {
        std::string s;
        const char32_t u = Cur.U16();
        base::AppendRune(s, u >= 0xD800 && u < 0xE000 ? base::kRuneError : u);
        lastText_ = text;
        addText(std::move(s));
        break;
      }
      case 0x09:
      case 0x49:
        lastText_ = text;
        addText(entityText(ReadName()));
        break;
      case 0x0A:
      case 0x0B:
        more = skipProcessingInstruction(token);
        break;
      case 0x0C:
        more = ParseTemplateInstance();
        break;
      case 0x0D:
      case 0x0E:
        more = ParseOptionalSubstitution();
        break;
      case 0x0F:
        Cur.Skip(3);
        break;
      default:  // 0x00 ends the fragment, and so does any token we do not know
        more = false;
    }
  }
}

TemplateNode* ParseContext::current() {
  if (!Stack.empty()) return Stack.back();
  return newNode(TemplateNode::Kind::kElement);  // what is set on it is dropped
}

TemplateNode* ParseContext::newNode(TemplateNode::Kind kind) {
  chunk_.Charge(kNodeCost);
  TemplateNode& n = arena_.emplace_back();
  n.NodeKind = kind;
  return &n;
}

std::string ParseContext::ReadName() {
  const uint32_t nameOffset = Cur.U32();
  std::string name;
  if (nameOffset == Cur.Offset) {
    Cur.Skip(6);  // next-name offset and hash
    name = ReadPrefixedUnicodeString(Cur, true);
  } else {
    Cursor at{Cur.Buff, uint64_t{nameOffset} + 6};
    name = ReadPrefixedUnicodeString(at, true);
  }
  // Many tokens can name one long string elsewhere in the chunk: decoding it is work.
  chunk_.Step(name.size() / 8);
  return name;
}

bool ParseContext::ParseOpenStartElement(bool templateMode, bool hasAttributes) {
  if (templateMode) Cur.Advance(2);  // dependency identifier
  Cur.Skip(4);                       // data size
  std::string name = ReadName();
  if (hasAttributes) Cur.Skip(4);
  PushTemplate(std::move(name), newNode(TemplateNode::Kind::kElement));
  return true;
}

void ParseContext::PushTemplate(std::string name, TemplateNode* node) {
  SetNested(current(), std::move(name), node);
  if (Stack.size() < DecodeLimits::kMaxCount) Stack.push_back(node);
}

void ParseContext::SetNested(TemplateNode* elem, std::string name, TemplateNode* node) {
  elem->HasDict = true;
  chunk_.Step(elem->NestedDict.size());
  for (auto& [key, child] : elem->NestedDict) {
    if (child == nullptr || key != name) continue;
    if (child->NodeKind == TemplateNode::Kind::kArray) {
      if (child->NestedArray.size() < DecodeLimits::kMaxCount) {
        chunk_.Charge(sizeof(TemplateNode*));
        child->NestedArray.push_back(node);
      }
      return;
    }
    TemplateNode* array = newNode(TemplateNode::Kind::kArray);
    array->NestedArray = {child, node};
    child = nullptr;
    elem->NestedDict.emplace_back(std::move(name), array);
    return;
  }
  chunk_.Charge(name.size() + 48);
  elem->NestedDict.emplace_back(std::move(name), node);
}

void ParseContext::setEntry(TemplateNode* elem, std::string key, TemplateNode* node) {
  elem->HasDict = true;
  chunk_.Step(elem->NestedDict.size());
  for (auto& [k, child] : elem->NestedDict) {
    if (child != nullptr && k == key) child = nullptr;
  }
  chunk_.Charge(key.size() + 48);
  elem->NestedDict.emplace_back(std::move(key), node);
}

void ParseContext::SetLiteral(TemplateNode* elem, std::string key, std::optional<Piece> value) {
  elem->HasDict = true;
  if (key == "xmlns") return;
  // A template keeps its own copy of the value, beyond what the record holds.
  if (value && &arena_ == &chunk_.TemplateArena) chunk_.Charge(value->Cost);
  TemplateNode* node = newNode(TemplateNode::Kind::kLiteral);
  node->Literal = std::move(value);
  setEntry(elem, std::move(key), node);
}

void ParseContext::SetExpansion(TemplateNode* elem, std::string key, uint32_t id, uint32_t type) {
  TemplateNode* node = newNode(TemplateNode::Kind::kSubstitution);
  node->Id = id;
  Substitutions.push_back(static_cast<uint16_t>(id));
  node->Type = type;
  setEntry(elem, std::move(key), node);
}

bool ParseContext::ParseAttributes() {
  std::string name = ReadName();
  current()->CurrentKey = std::move(name);
  AttributeMode = true;
  return true;
}

bool ParseContext::ParseValueText() {
  Cur.Skip(1);  // value type: always a string here
  addText(ReadPrefixedUnicodeString(Cur, false));
  return true;
}

void ParseContext::addText(std::string text) {
  chunk_.Step(text.size() / 8);
  chunk_.Charge(text.size() + 32);
  if (lastText_ != nullptr && isText(lastText_)) {
    // Text split by a reference or a CDATA section is one text.
    Piece& p = *lastText_->Literal;
    p.V.get_string().append(text);
    p.Cost += text.size();
    return;
  }
  TemplateNode* elem = current();
  std::string key = AttributeMode ? elem->CurrentKey : std::string();
  AttributeMode = false;
  SetLiteral(elem, key, Text(text, chunk_.Storage));
  if (key != "xmlns") lastText_ = elem->NestedDict.back().second;
}

bool ParseContext::skipProcessingInstruction(uint8_t token) {
  if (token == 0x0A) {
    (void)ReadName();  // target
  } else {
    (void)ReadPrefixedUnicodeString(Cur, false);  // data
  }
  return true;
}

bool ParseContext::ParseOptionalSubstitution() {
  const uint16_t index = Cur.U16();
  uint8_t type = Cur.U8();
  if (type == 0) type = Cur.U8();
  TemplateNode* elem = current();
  SetExpansion(elem, AttributeMode ? elem->CurrentKey : std::string(), index, type);
  return true;
}

bool ParseContext::ParseTemplateInstance() {
  if (Cur.U8() != 1) return false;
  const uint32_t id = Cur.U32();
  if (id == 0) return false;
  Cur.Skip(4);  // the definition's data offset
  uint64_t count = Cur.U32();
  const Template* definition;
  if (auto known = chunk_.KnownIDs.find(id); known != chunk_.KnownIDs.end()) {
    definition = &known->second;
  } else {
    // The definition follows inline; what was read as the count was its next-definition
    // offset.
    Cur.Skip(16);  // GUID
    const uint32_t dataSize = Cur.U32();
    const uint64_t after = Cur.Offset;
    ParseContext def(chunk_, chunk_.TemplateArena, Cur.Offset, depth_ + 1);
    chunk_.Charge(64);
    // Known before its own body is read, so an instance of itself inside it ends in the
    // depth bound; the map's entries stay where they are while others are added.
    Template& made = chunk_.KnownIDs.emplace(id, Template{def.Root, {}}).first->second;
    boost::json::storage_ptr record = std::exchange(chunk_.Storage, {});
    def.ParseBinXML(true);
    chunk_.Storage = std::move(record);
    made.Substitutions = std::move(def.Substitutions);
    definition = &made;
    Cur.Offset = after;
    Cur.Advance(dataSize);
    count = Cur.U32();
  }
  count = std::min<uint64_t>(count, DecodeLimits::kMaxCount);
  if (!chunk_.Step(count) || !chunk_.Charge(count * 48)) return false;
  std::vector<std::pair<uint16_t, uint16_t>> descriptors(count);
  for (auto& [size, type] : descriptors) {
    size = Cur.U16();
    type = Cur.U16();  // the type byte and the padding byte after it
  }
  Values values;
  values.Items.resize(count);
  for (size_t i = 0; i < count && !chunk_.Failed(); ++i) {
    values.Items[i] = readValue(descriptors[i].first, descriptors[i].second);
  }
  values.Uses.resize(count);
  for (const uint16_t index : definition->Substitutions) {
    if (index < count && values.Uses[index] < 2) ++values.Uses[index];
  }
  std::optional<Piece> expanded = Expand(chunk_, definition->Root, &values, depth_ + 1);
  if (chunk_.Failed()) return false;
  if (expanded) NormalizeEventData(*expanded);
  TemplateNode* elem = current();
  SetLiteral(elem, AttributeMode ? elem->CurrentKey : std::string(), std::move(expanded));
  return true;
}

std::optional<Piece> ParseContext::readNested(uint16_t size) {
  const uint64_t start = Cur.Offset;
  ParseContext nested(chunk_, chunk_.RecordArena, start, depth_ + 1);
  nested.ParseBinXML(false);
  Cur.Offset = start;
  Cur.Advance(size);
  if (nested.Stack.empty()) return std::nullopt;
  return Expand(chunk_, nested.Stack.back(), nullptr, depth_ + 1);
}

ChunkDecoder::Record ChunkDecoder::DecodeRecord(uint64_t offset) {
  ChunkState& s = state_;
  // A record is made of dozens of small allocations and is freed on another thread once
  // shipped, so its values share one arena that lives as long as the record does. Only the
  // top-level value owns it: an owning reference counts atomically in every value made, moved
  // and destroyed, which cost more than all the decoding besides.
  boost::json::storage_ptr owner =
      boost::json::make_shared_resource<boost::json::monotonic_resource>(kRecordArenaSize);
  s.Storage = boost::json::storage_ptr(owner.get());
  s.RecordCost = 0;
  s.RecordSteps = 0;
  if (s.Failure != DecodeFailure::kChunkTooCostly) s.Failure = DecodeFailure::kNone;
  Record out;
  {
    ParseContext ctx(s, s.RecordArena, offset, 1);
    ctx.AttributeMode = s.RecordAttributeMode;
    ctx.ParseBinXML(false);
    s.RecordAttributeMode = ctx.AttributeMode;
    std::optional<Piece> event = Expand(s, ctx.Root, nullptr, 1);
    // The same arena, so the value is moved, not copied.
    if (!s.Failed() && event) out.Event.emplace(std::move(event->V), std::move(owner));
  }
  out.Failure = s.Failure;
  out.MayHoldNonFinite = s.NonFinite;
  s.RecordArena.clear();
  s.Storage = {};
  return out;
}

}  // namespace evtx
