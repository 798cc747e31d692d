// The Binary XML decoder: turns one event record's tokenised XML into a tree of maps, lists
// and typed values. Template definitions are parsed once per chunk into TemplateNode
// skeletons and expanded with each instance's substitution values.
//
// Files reach us from compromised machines and may be crafted. Damaged data decodes to zeros
// and empty values, as far as it goes; but nested fragments and templates can multiply, so a
// record whose decoding nests too deeply or grows too large is refused, and a chunk whose
// records together cost too much is abandoned. Both are reported, never silently truncated.
#pragma once

#include <boost/json/storage_ptr.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "lib/evtx/cursor.h"

namespace evtx {

// The bounds a file can push the decoder to. Counts in the format itself (open elements,
// repetitions of one name, substitution values) stop at kMaxCount; the rest bound work and
// memory. Costs are estimates in bytes of what the decoded values and skeletons hold.
struct DecodeLimits {
  static constexpr size_t kMaxCount = 10240;
  static constexpr uint32_t kMaxDepth = 256;
  static constexpr uint64_t kMaxRecordCost = 16u << 20;
  static constexpr uint64_t kMaxRecordSteps = 2u << 20;
  // All records of a chunk together: cached templates let each small record repeat a large
  // expansion, so without it one chunk could multiply into gigabytes of records.
  static constexpr uint64_t kMaxChunkCost = 64u << 20;
  static constexpr uint64_t kMaxChunkSteps = 16u << 20;
};

// A decoded value with what it costs to hold and how deeply it nests (a scalar is 1).
struct Piece {
  base::Value V;
  uint64_t Cost = 0;
  uint32_t Depth = 1;
};

struct TemplateNode {
  enum class Kind : uint8_t { kElement, kLiteral, kArray, kSubstitution };
  Kind NodeKind = Kind::kElement;
  uint32_t Id = 0;    // substitution index
  uint32_t Type = 0;  // declared substitution type, kept but not used in expansion
  std::optional<Piece> Literal;
  std::vector<TemplateNode*> NestedArray;
  // An element's named children (elements, attributes, text under ""), in the order they
  // were set. Setting a present name moves it to the end: the old slot stays, emptied.
  bool HasDict = false;
  std::vector<std::pair<std::string, TemplateNode*>> NestedDict;
  std::string CurrentKey;  // the attribute being read
};

enum class DecodeFailure : uint8_t { kNone, kRecordTooDeep, kRecordTooLarge, kChunkTooCostly };

// Substitution values of one template instance, by index; an absent one is null.
struct Values {
  std::vector<std::optional<Piece>> Items;
  // How often the template names each value, up to 2. A value named once is moved into the
  // expansion rather than copied: the skeleton is a tree, so its one node is expanded once.
  std::vector<uint8_t> Uses;
};

// A template definition: its skeleton and the index of every substitution node in it.
struct Template {
  TemplateNode* Root = nullptr;
  std::vector<uint16_t> Substitutions;
};

// What every parse context of one chunk shares: the bytes, the template cache, the node
// arenas and the budget.
struct ChunkState {
  std::string_view Buff;
  // Where the values being decoded are allocated: the record's own arena (not owned) while a
  // record is decoded, the default heap while a template definition (which outlives it) is read.
  boost::json::storage_ptr Storage;
  std::unordered_map<uint32_t, Template> KnownIDs;
  std::string Scratch;                     // reused for text on its way into a value
  std::deque<TemplateNode> TemplateArena;  // lives as long as the chunk
  std::deque<TemplateNode> RecordArena;    // emptied after each record
  bool RecordAttributeMode = false;        // carries over from record to record
  // A NaN or infinite number was read in this chunk. Kept for the rest of the chunk, since a
  // template's values can reach later records.
  bool NonFinite = false;
  uint64_t RecordCost = 0, RecordSteps = 0, ChunkCost = 0, ChunkSteps = 0;
  DecodeFailure Failure = DecodeFailure::kNone;

  bool Failed() const { return Failure != DecodeFailure::kNone; }
  // Each answers false, and records the failure, once a bound is passed.
  bool Charge(uint64_t cost);
  bool Step(uint64_t n = 1);
  bool Deeper(uint32_t depth);
};

class ParseContext {
 public:
  // Starts at offset with a fresh root (made in arena) as its only open element.
  ParseContext(ChunkState& chunk, std::deque<TemplateNode>& arena, uint64_t offset, uint32_t depth);

  // Decodes tokens until the fragment ends.
  void ParseBinXML(bool templateMode);

  Cursor Cur;
  TemplateNode* Root = nullptr;
  std::vector<TemplateNode*> Stack;
  bool AttributeMode = false;
  std::vector<uint16_t> Substitutions;  // the index of each substitution node made

 private:
  bool ParseOpenStartElement(bool templateMode, bool hasAttributes);
  bool ParseAttributes();
  bool ParseValueText();
  bool ParseOptionalSubstitution();
  bool ParseTemplateInstance();
  // CDATA, character and entity references: text like value text.
  void addText(std::string text);
  bool skipProcessingInstruction(uint8_t token);

  TemplateNode* current();
  TemplateNode* newNode(TemplateNode::Kind kind);
  void PushTemplate(std::string name, TemplateNode* node);
  void SetNested(TemplateNode* elem, std::string name, TemplateNode* node);
  void SetLiteral(TemplateNode* elem, std::string key, std::optional<Piece> value);
  void SetExpansion(TemplateNode* elem, std::string key, uint32_t id, uint32_t type);
  void setEntry(TemplateNode* elem, std::string key, TemplateNode* node);
  std::string ReadName();
  std::optional<Piece> readValue(uint16_t size, uint16_t type);
  std::optional<Piece> readNested(uint16_t size);

  ChunkState& chunk_;
  std::deque<TemplateNode>& arena_;
  uint32_t depth_;
  // The literal set by the text piece just before, which a following piece joins.
  TemplateNode* lastText_ = nullptr;
};

// Turns a node into a value. Without substitution values the nodes are a record's own, which
// are expanded this once and then dropped, so their literals are moved out. With values they
// are a template's skeleton, which every instance expands again: its literals are copied, and
// only the values that it names once are moved.
std::optional<Piece> Expand(ChunkState& chunk, TemplateNode* node, Values* values, uint32_t depth);
// Replaces an expansion's EventData list of {Name, Value} maps by Name to Value, beside the
// list's siblings (a Binary).
void NormalizeEventData(Piece& p);
// Makes a Piece from a scalar or text; texts must already be valid UTF-8.
Piece Scalar(base::Value v);
// A text value in the given storage.
Piece Text(std::string_view s, const boost::json::storage_ptr& storage);

// One chunk's decoder: its template cache lives as long as it does.
class ChunkDecoder {
 public:
  explicit ChunkDecoder(std::string_view chunk) { state_.Buff = chunk; }

  struct Record {
    std::optional<base::Value> Event;  // none when nothing in the record has a value
    DecodeFailure Failure = DecodeFailure::kNone;
    bool MayHoldNonFinite = false;  // false when no number in Event is a NaN or infinite
  };
  // Decodes the Binary XML that starts at offset (just after a record header). The event's
  // values are allocated from one arena that only its top-level value owns; the values inside
  // refer to it without owning it. A value taken out of the event must therefore be copied into
  // a storage of its own (base::Value(v, {})) to outlive the event.
  Record DecodeRecord(uint64_t offset);

 private:
  ChunkState state_;
};

}  // namespace evtx
