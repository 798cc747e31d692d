/*
 * Pins the client's wire format to exact bytes and text. The data frame tests fill a message,
 * append it as a MessagePack map and compare with hand-written bytes, or with the output of the
 * general writer for the same members. The header tests compare the JSON line that opens a
 * connection, and the control tests parse JSON frames coming back. The tests share no state; each
 * builds its own message and output buffer.
 */
#include "lib/vrxclient/wire.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/msgpack.h"

namespace vrxclient::protocol {
namespace {

// Takes ints because values such as 0xff do not fit a signed char in a braced list. Zero bytes are
// kept, where a C string literal would end at the first one.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// 0x82 opens a map of two pairs, and 0xa1 is a string of one byte. The sequence number keeps the
// full 0xcf form, a tag and eight bytes, even for 1. AckRequested is false here and leaves no key
// behind.
TEST(DataFrame, TextOnlyMessageHoldsXAndTWithNineByteSequence) {
  DataMessage m;
  m.SeqNum = 1;
  m.TextPayload = "hi";
  std::string out;
  AppendMessagePack(m, out);
  EXPECT_EQ(out, bytes({0x82, 0xa1, 'x', 0xcf, 0, 0, 0, 0, 0, 0, 0, 1, 0xa1, 't', 0xa2, 'h', 'i'}));
}

// The members are assigned in another order than they are expected, so the order must come from
// the encoder. 0x87 counts seven pairs, -1 fits the single byte 0xff, and 0xc4 marks binary data
// with a one-byte length.
TEST(DataFrame, KeysFollowTheFixedOrder) {
  DataMessage m;
  m.SeqNum = 7;
  m.AckRequested = true;
  m.EventType = "e";
  m.TimestampMs = 2;
  m.InvestigationID = "i";
  m.BundlePayload = {1, 2};
  m.JsonPayload["k"] = -1;
  std::string out;
  AppendMessagePack(m, out);
  const std::string want = bytes({0x87, 0xa1, 'x',  0xcf, 0,    0,    0, 0, 0, 0, 0, 7,  // x
                                  0xa1, 'a',  0xc3,                                      // a
                                  0xa1, 'j',  0x81, 0xa1, 'k',  0xff,                    // j
                                  0xa1, 'o',  0xc4, 2,    1,    2,                       // o
                                  0xa1, 'e',  0xa1, 'e',                                 // e
                                  0xa1, 's',  0xcf, 0,    0,    0,    0, 0, 0, 0, 2,     // s
                                  0xa3, 'i',  'n',  'v',  0xa1, 'i'});
  EXPECT_EQ(out, want);
}

// 0x8c counts twelve pairs. The 40-byte text is past the 31 bytes a one-byte string header can
// hold, so it takes 0xd9 and a length byte. The 300-byte bundle takes 0xc5 with the two-byte
// length 0x012c. The leading "pre" must survive, since the encoder appends.
TEST(DataFrame, EveryMemberButJsonAppendsAfterWhatTheBufferHolds) {
  DataMessage m;
  m.SeqNum = 3;
  m.AckRequested = true;
  m.TextPayload.assign(40, 't');
  m.BinaryPayload = "b";
  m.BundlePayload = {1};
  m.CompressedBundlePayload.assign(300, 7);
  m.EventType = "e";
  m.TimestampMs = 0x0102;
  m.ThisAtom = "1";
  m.ParentAtom = "2";
  m.TargetAtom = "3";
  m.InvestigationID = "4";
  std::string out = "pre";
  AppendMessagePack(m, out);
  const std::string want =
      "pre" +
      bytes({0x8c, 0xa1, 'x', 0xcf, 0, 0, 0, 0, 0, 0, 0, 3, 0xa1, 'a', 0xc3, 0xa1, 't', 0xd9, 40}) +
      std::string(40, 't') + bytes({0xa1, 'b', 0xa1, 'b', 0xa1, 'o', 0xc4, 1, 1}) +
      bytes({0xa1, 'p', 0xc5, 0x01, 0x2c}) + std::string(300, '\x07') +
      bytes({0xa1, 'e', 0xa1, 'e', 0xa1, 's', 0xcf, 0, 0, 0, 0, 0, 0, 1, 2}) +
      bytes({0xa4, 't', 'h', 'i', 's', 0xa1, '1', 0xa6, 'p', 'a', 'r', 'e', 'n', 't', 0xa1, '2'}) +
      bytes({0xa6, 't', 'a', 'r', 'g', 'e', 't', 0xa1, '3', 0xa3, 'i', 'n', 'v', 0xa1, '4'});
  EXPECT_EQ(out, want);
}

TEST(DataFrame, JsonValuesTakeTheirNaturalForms) {
  struct Case {
    const char* json;
    std::string want;
  };
  // Integers take the narrowest form that holds them: 200 needs the unsigned byte form 0xcc, and
  // -200 the 16-bit form, where 65536 - 200 = 0xff38. The largest uint64 must come through the
  // JSON parser without rounding.
  const Case cases[] = {
      {"null", bytes({0xc0})},
      {"true", bytes({0xc3})},
      {"200", bytes({0xcc, 200})},
      {"-200", bytes({0xd1, 0xff, 0x38})},
      {"18446744073709551615", bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {"1.5", bytes({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0})},
      {"[1,\"a\"]", bytes({0x92, 0x01, 0xa1, 'a'})},
  };
  for (const auto& c : cases) {
    DataMessage m;
    m.JsonPayload["v"] = *base::ParseJSON(c.json);
    std::string out;
    AppendMessagePack(m, out);
    // The sequence number is written even when it is 0, so the outer map has two pairs; 0x81 opens
    // the one-pair map under "j".
    const std::string prefix =
        bytes({0x82, 0xa1, 'x', 0xcf, 0, 0, 0, 0, 0, 0, 0, 0, 0xa1, 'j', 0x81, 0xa1, 'v'});
    EXPECT_EQ(out, prefix + c.want) << c.json;
  }
}

TEST(DataFrame, LongTextUsesWiderLengths) {
  DataMessage m;
  m.TextPayload.assign(70000, 'z');
  std::string out;
  AppendMessagePack(m, out);
  // The text key starts at offset 12, after the map byte, the two-byte key "x" and its nine-byte
  // number. Two key bytes and a five-byte 0xdb header follow, with 70000 = 0x00011170 as the
  // length, which gives the 19 bytes before the text.
  EXPECT_EQ(out.substr(12, 7), bytes({0xa1, 't', 0xdb, 0, 1, 0x11, 0x70}));
  EXPECT_EQ(out.size(), 19u + 70000u);
}

// The frame written in place must be what the general MessagePack writer makes of the same
// members, at every width of length header.
TEST(DataFrame, EveryLengthFormMatchesTheGeneralWriter) {
  // Rebuilds the frame pair by pair in the encoder's key order. It leaves out JsonPayload, so it
  // only fits messages where that is empty.
  auto general = [](const DataMessage& m) {
    std::string out;
    base::MsgpackWriter w(out);
    auto bin = [](const std::vector<uint8_t>& v) {
      return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
    };
    // The header carries the pair count up front, so each condition here has to match the one
    // guarding its write below. The bools add up as 0 or 1; "x" is the constant 1.
    w.MapHeader(1 + m.AckRequested + !m.TextPayload.empty() + !m.BinaryPayload.empty() +
                !m.BundlePayload.empty() + !m.CompressedBundlePayload.empty() +
                !m.EventType.empty() + (m.TimestampMs != 0) + !m.ThisAtom.empty() +
                !m.ParentAtom.empty() + !m.TargetAtom.empty() + !m.InvestigationID.empty());
    w.Str("x"), w.Uint64Full(m.SeqNum);
    if (m.AckRequested) w.Str("a"), w.Bool(true);
    if (!m.TextPayload.empty()) w.Str("t"), w.Str(m.TextPayload);
    if (!m.BinaryPayload.empty()) w.Str("b"), w.Str(m.BinaryPayload);
    if (!m.BundlePayload.empty()) w.Str("o"), w.Bin(bin(m.BundlePayload));
    if (!m.CompressedBundlePayload.empty()) w.Str("p"), w.Bin(bin(m.CompressedBundlePayload));
    if (!m.EventType.empty()) w.Str("e"), w.Str(m.EventType);
    if (m.TimestampMs != 0) w.Str("s"), w.Uint64Full(m.TimestampMs);
    if (!m.ThisAtom.empty()) w.Str("this"), w.Str(m.ThisAtom);
    if (!m.ParentAtom.empty()) w.Str("parent"), w.Str(m.ParentAtom);
    if (!m.TargetAtom.empty()) w.Str("target"), w.Str(m.TargetAtom);
    if (!m.InvestigationID.empty()) w.Str("inv"), w.Str(m.InvestigationID);
    return out;
  };
  // These lengths sit on both sides of the limits where a MessagePack length header grows: 31
  // bytes, 255 and 65535. Zero also checks that empty members and a zero timestamp are dropped.
  for (size_t len : {0, 1, 31, 32, 255, 256, 65535, 65536}) {
    DataMessage m;
    m.SeqNum = 0x0102030405060708;
    m.AckRequested = len % 2 == 1;
    m.TextPayload.assign(len, 't');
    m.BinaryPayload.assign(len / 2, 'b');
    m.BundlePayload.assign(len, 7);
    // The offset lengths put members of one frame in different header forms: at 255 this one needs
    // a two-byte length while the bundle still fits one byte.
    m.CompressedBundlePayload.assign(len + 1, 9);
    m.EventType.assign(len, 'e');
    m.TimestampMs = len;
    m.ThisAtom.assign(len, 'a');
    m.ParentAtom = "p";
    m.TargetAtom.assign(len / 3, 'g');
    m.InvestigationID.assign(len, 'i');
    std::string out = "kept";
    AppendMessagePack(m, out);
    ASSERT_EQ(out, "kept" + general(m)) << len;
  }
}

// The version, compression flag and data format come from defaults. An unset host name is left
// out, yet an empty mapping and seed key are still written. The closing newline is part of the
// encoding.
TEST(Header, MembersInOrderWithEmptyMappingObject) {
  ConnectionHeader h;
  h.Oid = "o";
  h.InstallationKey = "k";
  h.Platform = "text";
  h.Architecture = "x64";
  h.InstanceID = "id";
  EXPECT_EQ(EncodeHeader(h),
            "{\"version\":2,\"oid\":\"o\",\"iid\":\"k\",\"platform\":\"text\","
            "\"architecture\":\"x64\",\"mapping\":{},\"sensor_seed_key\":\"\","
            "\"is_compressed\":false,\"data_format\":\"msgpack\",\"instance_id\":\"id\"}\n");
}

TEST(Header, OptionalMembersAndNestedDescriptors) {
  ConnectionHeader h;
  h.Hostname = "h<1>";
  h.Mapping.EventsPath = "a/b";
  h.Mapping.IsRenameOnly = true;
  // Inserted as z then a, but expected sorted by key in the output.
  h.Mapping.Transform["z"] = 1;
  h.Mapping.Transform["a"] = 2;
  h.Mapping.Mappings.push_back({"s", "d"});
  // Only the third and fifth members have content; the empty ones must not appear in the
  // descriptor.
  h.Indexing.push_back({{}, {}, "p", "", "t"});
  h.CrashReport = "boom";
  const std::string doc = EncodeHeader(h);
  EXPECT_NE(doc.find("\"host_name\":\"h\\u003c1\\u003e\",\"platform\""), std::string::npos);
  EXPECT_NE(doc.find("\"mapping\":{\"events_path\":\"a/b\",\"rename_only\":true,"
                     "\"mappings\":[{\"src_field\":\"s\",\"dst_field\":\"d\"}],"
                     "\"transform\":{\"a\":2,\"z\":1}}"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("\"indexing\":[{\"path\":\"p\",\"index_type\":\"t\"}],"
                     "\"crash_report\":\"boom\"}\n"),
            std::string::npos)
      << doc;
}

TEST(Control, DecodesMembersAndIgnoresUnknownOnes) {
  // The sequence number is 2^64 - 1, which a detour through a double would round. The key "q" is
  // unknown and must not fail the frame.
  auto m =
      DecodeControl(R"({"v":"ack","x":18446744073709551615,"dur":3,"win":10,"err":"e","q":1})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Verb, "ack");
  EXPECT_EQ(m->SeqNum, 18446744073709551615u);
  EXPECT_EQ(m->Duration, 3u);
  EXPECT_EQ(m->WindowSize, 10u);
  EXPECT_EQ(m->Error, "e");
  auto bare = DecodeControl(R"({"v":"rd"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->SeqNum, 0u);
}

// Covers empty input, a cut-off object, a non-object, a negative sequence number, a number as the
// verb and a fractional window. Each must give an error and not a half-filled message.
TEST(Control, RefusesMalformedFrames) {
  for (const char* bad :
       {"", "{", "[1]", R"({"v":"ack","x":-1})", R"({"v":1})", R"({"v":"fl","win":1.5})"}) {
    EXPECT_FALSE(DecodeControl(bad)) << bad;
  }
}

}  // namespace
}  // namespace vrxclient::protocol
