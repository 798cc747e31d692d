/*
 * Turns S3's XML answers into plain structs with Boost's property tree. Both public functions
 * parse the whole body into a tree first and then pick children by name. They differ on bad input:
 * ParseError treats it as no error document, while ParseListObjectsV2 returns an error.
 */
#include "lib/aws/xml.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <charconv>
#include <sstream>

#include "base/strings.h"
#include "net/url.h"

namespace aws::xml {
namespace {

namespace pt = boost::property_tree;

// Boost's reader reports malformed input by throwing; the exception is turned into an error value
// here and goes no further.
base::Expected<pt::ptree> parse(std::string_view body) {
  try {
    std::istringstream in{std::string(body)};
    pt::ptree tree;
    pt::read_xml(in, tree);
    return tree;
  } catch (const std::exception& e) {
    return base::Error(std::string("malformed XML answer: ") + e.what(), base::ErrorKind::kInvalid);
  }
}

// A missing element and an empty one both give an empty string. The name is a property-tree path,
// so a dot in it would descend one level.
std::string text(const pt::ptree& node, const char* name) {
  auto child = node.get_child_optional(name);
  return child ? child->data() : std::string();
}

}  // namespace

std::optional<ErrorFields> ParseError(std::string_view body) {
  if (body.empty()) return std::nullopt;
  auto tree = parse(body);
  if (!tree) return std::nullopt;
  auto err = tree->get_child_optional("Error");
  if (!err) return std::nullopt;
  return ErrorFields{text(*err, "Code"), text(*err, "Message"), text(*err, "RequestId")};
}

base::Expected<ListObjectsV2Output> ParseListObjectsV2(std::string_view body) {
  TRY_ASSIGN(const pt::ptree tree, parse(body));
  auto root = tree.get_child_optional("ListBucketResult");
  if (!root) {
    return base::Error("ListObjectsV2 answer without ListBucketResult", base::ErrorKind::kInvalid);
  }
  const bool urlEncoded = text(*root, "EncodingType") == "url";
  ListObjectsV2Output out;
  out.IsTruncated = text(*root, "IsTruncated") == "true";
  out.NextContinuationToken = text(*root, "NextContinuationToken");
  // Contents repeats once per object, so the children are walked; a lookup by name would find only
  // the first.
  for (const auto& [name, node] : *root) {
    if (name != "Contents") continue;
    S3Object obj;
    obj.Key = text(node, "Key");
    if (urlEncoded) {
      // The key "a%2Fb" becomes "a/b". One key that cannot be decoded fails the whole listing, so
      // no caller works on a partial one.
      auto key = net::QueryUnescape(obj.Key);
      if (!key) return base::Wrapf(key.error(), "ListObjectsV2: undecodable key: {}");
      obj.Key = std::move(*key);
    }
    const std::string size = text(node, "Size");
    // The whole text must be a number that is not negative: "12x" stops before its end, an empty
    // text sets ec, and "-1" parses but fails the sign test.
    auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), obj.Size);
    if (ec != std::errc() || p != size.data() + size.size() || obj.Size < 0) {
      return base::Error("ListObjectsV2: invalid size of " + base::Quote(obj.Key),
                         base::ErrorKind::kInvalid);
    }
    obj.ETag = text(node, "ETag");
    out.Contents.push_back(std::move(obj));
  }
  return out;
}

}  // namespace aws::xml
