/*
 * Exercises the hive client against a loopback server and checks both the parsed results and the
 * exact requests behind them. Each test installs a handler with On(), builds a client through
 * makeHive(), makes its calls, then reads the recorded requests by position, so the order of calls
 * decides which index holds which request. Reads, metadata updates, transactions and batches are
 * covered, along with the checks that fail before anything is sent. The last HiveData test needs
 * no server and compares records in memory.
 */
#include "lib/halvora/hive.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/compress.h"
#include "base/encoding.h"
#include "lib/halvora/errors.h"
#include "lib/halvora/fake_platform.h"

namespace halvora {
namespace {

using testing::FakePlatform;
using testing::Reply;
using testing::Request;

constexpr const char* kOID = "7e41e07b-c44c-43a3-b78d-41f34204789d";

// big is 2^53+1, the first whole number a double cannot hold: it would come back as
// 9007199254740992. The etag "e1" is the value that the update tests expect to see sent back.
const char* kRecord =
    R"({"data":{"n":1,"big":9007199254740993},"sys_mtd":{"etag":"e1","guid":"g"},)"
    R"("usr_mtd":{"enabled":true,"expiry":0,"tags":null,"comment":""}})";

class HiveTest : public ::testing::Test {
 protected:
  // Sets only the organization id and the URL, so no key or token is configured; the public record
  // test relies on that for its bare "bearer " header.
  HiveClient makeHive() {
    ClientOptions o;
    o.OID = kOID;
    o.URL = platform_.URL();
    auto org = NewOrganizationFromClientOptions(o, nullptr);
    EXPECT_TRUE(org) << org.error().Text();
    return NewHiveClient(*org);
  }
  // The default key contains a slash to show how paths are escaped. Tests that are not about
  // escaping pass a plain key.
  static HiveArgs args(std::string key = "a/b") {
    HiveArgs a;
    a.HiveName = "cloud_sensor";
    a.PartitionKey = kOID;
    a.Key = std::move(key);
    return a;
  }

  FakePlatform platform_;
};

TEST_F(HiveTest, ReadsEscapeEveryPartOfThePathAndKeepIntegersExact) {
  platform_.On([](const Request&) { return FakePlatform::JSON(200, kRecord); });
  HiveClient hive = makeHive();
  auto got = hive.Get(args());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Data.at("big").get_uint64(), 9007199254740993u);
  EXPECT_EQ(got->SysMtd.Etag, "e1");
  auto mtd = hive.GetMTD(args());
  ASSERT_TRUE(mtd);
  // The handler serves the same body for both reads, data included, so it is the client that
  // leaves the data out of a metadata read.
  EXPECT_TRUE(mtd->Data.empty());
  const auto reqs = platform_.Requests();
  EXPECT_EQ(reqs[0].Target, std::string("/v1/hive/cloud_sensor/") + kOID + "/a%2Fb/data");
  EXPECT_EQ(reqs[1].Target, std::string("/v1/hive/cloud_sensor/") + kOID + "/a%2Fb/mtd");

  // The slash is encoded and the dots are not, so "../x" stays a single path segment.
  HiveArgs sneaky = args();
  sneaky.HiveName = "../x";
  EXPECT_TRUE(hive.Get(sneaky));
  EXPECT_EQ(platform_.Requests().back().Target,
            std::string("/v1/hive/..%2Fx/") + kOID + "/a%2Fb/data");
}

// One HiveArgs is filled a field at a time, which also pins the order of the checks: the first
// call lacks the hive name, the partition key and the GUID, and only the hive name is reported.
// Get and Add word their missing key differently.
TEST_F(HiveTest, ChecksComeBeforeAnythingIsSent) {
  HiveClient hive = makeHive();
  HiveArgs none;
  EXPECT_EQ(hive.GetPublicByGUID("", none).error().Text(), "hive name is required");
  none.HiveName = "h";
  EXPECT_EQ(hive.GetPublicByGUID("g", none).error().Text(), "partition key is required");
  none.PartitionKey = "p";
  EXPECT_EQ(hive.GetPublicByGUID("", none).error().Text(), "GUID is required");
  EXPECT_EQ(hive.Get(none).error().Text(), "key is required");
  EXPECT_EQ(hive.Add(none).error().Text(), "key required");
  EXPECT_EQ(hive.Rename(args(), "").error().Text(), "new name required");
  EXPECT_EQ(hive.UpdateTx(args(), nullptr).error().Text(), "tx function required");
  // The server records a request even when no handler is set, so a call that slipped through would
  // show here.
  EXPECT_EQ(platform_.Count(), 0u);
}

TEST_F(HiveTest, PublicRecordByGUIDNeedsNoCredentials) {
  platform_.On([](const Request&) { return FakePlatform::JSON(200, kRecord); });
  HiveClient hive = makeHive();
  // No key is given, since the record is found by its GUID.
  HiveArgs a = args("");
  a.HiveName = "external_adapter";
  ASSERT_TRUE(hive.GetPublicByGUID("guid-1", a));
  a.ETag = "e1";
  ASSERT_TRUE(hive.GetPublicByGUID("guid-1", a));
  const auto reqs = platform_.Requests();
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Target, std::string("/v1/hive-public/external_adapter/") + kOID);
  // value_or("?") tells a missing header from one that is present with nothing after "bearer ".
  EXPECT_EQ(reqs[0].Headers.Get("Authorization").value_or("?"), "bearer ");
  EXPECT_EQ(reqs[0].Body, "guid=guid-1");
  // The etag field appears only once an ETag is set, and the form keys come out in alphabetical
  // order.
  EXPECT_EQ(reqs[1].Body, "etag=e1&guid=guid-1");
}

TEST_F(HiveTest, AddSendsGzippedDataAndFreshUserMetadata) {
  platform_.On([](const Request&) { return FakePlatform::JSON(200, R"({"guid":"g1"})"); });
  HiveClient hive = makeHive();
  HiveArgs a = args("k");
  a.Data = Dict();
  (*a.Data)["x"] = 1;
  a.Enabled = true;
  a.ARL = "[https,example.test/x]";
  auto r = hive.Add(a);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->GUID, "g1");
  const net::Values form = FakePlatform::Form(platform_.Requests()[0]);
  const std::string gz = *base::Base64Decode(form.at("gzdata")[0]);
  // The compressed JSON ends with a line break, which is part of the expected text.
  EXPECT_EQ(*base::GzipDecompress(gz, 1 << 20), "{\"x\":1}\n");
  // Only Enabled was set; the other fields are still written, with their defaults.
  EXPECT_EQ(form.at("usr_mtd")[0], R"({"enabled":true,"expiry":0,"tags":null,"comment":""})");
  EXPECT_EQ(form.at("arl")[0], "[https,example.test/x]");
  // No ETag was given, so the field is left out. UpdateTx differs: it sends an empty one when it
  // found no record.
  EXPECT_EQ(form.count("etag"), 0u);

  // Without data the gzdata field is still sent, holding a compressed JSON null.
  a.Data.reset();
  ASSERT_TRUE(hive.Add(a));
  const net::Values second = FakePlatform::Form(platform_.Requests()[1]);
  EXPECT_EQ(*base::GzipDecompress(*base::Base64Decode(second.at("gzdata")[0]), 1 << 20), "null\n");
}

TEST_F(HiveTest, UpdateWithoutDataWritesMetadataWithTheFetchedTag) {
  platform_.On([](const Request&) { return FakePlatform::JSON(200, kRecord); });
  HiveClient hive = makeHive();
  HiveArgs a = args("k");
  a.Enabled = false;
  ASSERT_TRUE(hive.Update(a));
  auto reqs = platform_.Requests();
  // An update is a read followed by a write; the arguments hold no tag, so the "e1" checked below
  // can only come from the read.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Target, std::string("/v1/hive/cloud_sensor/") + kOID + "/k/mtd");
  const net::Values form = FakePlatform::Form(reqs[1]);
  EXPECT_EQ(form.at("etag")[0], "e1");
  EXPECT_EQ(form.at("usr_mtd")[0], R"({"enabled":false,"expiry":0,"tags":null,"comment":""})");
  // Just etag and usr_mtd: the data that was read is not written back.
  EXPECT_EQ(form.size(), 2u);

  a.Data = Dict();
  (*a.Data)["y"] = "z";
  ASSERT_TRUE(hive.Update(a));
  reqs = platform_.Requests();
  // Index 3 because each of the two updates made two requests, and the write comes second.
  const net::Values withData = FakePlatform::Form(reqs[3]);
  EXPECT_EQ(FakePlatform::Path(reqs[3]), std::string("/v1/hive/cloud_sensor/") + kOID + "/k/data");
  EXPECT_EQ(withData.at("data")[0], R"({"y":"z"})");
  // When data is written the tag travels inside sys_mtd, not in a field of its own as in the
  // metadata write.
  EXPECT_NE(withData.at("sys_mtd")[0].find(R"("etag":"e1")"), std::string::npos);
}

// The expected exchange is a read answered 404, a write answered 409, a read that finds the
// record, and a write that succeeds. The counters are atomic because the handler does not run on
// the test's own thread.
TEST_F(HiveTest, UpdateTxRetriesOnATagConflictWithTheFreshRecord) {
  std::atomic<int> adds{0};
  std::atomic<int> gets{0};
  platform_.On([&](const Request& r) {
    if (r.Method == "GET") {
      // A missing record is not an error here: the callback is called with no value and may create
      // one.
      if (++gets == 1) return FakePlatform::JSON(404, "RECORD_NOT_FOUND");
      return FakePlatform::JSON(200, kRecord);
    }
    if (++adds == 1) return FakePlatform::JSON(409, "ETAG_MISMATCH");
    return FakePlatform::JSON(200, R"({"guid":"g2"})");
  });
  HiveClient hive = makeHive();
  std::vector<bool> seen;
  auto r = hive.UpdateTx(
      args("k"),
      [&](const std::optional<HiveData>& rec) -> base::Expected<std::optional<HiveData>> {
        // Called again for each attempt, so it must work from the record it is handed. Here
        // seen.size() is 1 on the first attempt and 2 on the second.
        seen.push_back(rec.has_value());
        HiveData next = rec.value_or(HiveData{});
        next.Data["counter"] = seen.size();
        return std::optional<HiveData>(next);
      });
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->GUID, "g2");
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
  const auto reqs = platform_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The first attempt had found no record and sends an empty tag; the second sends the tag of the
  // record it has just read.
  EXPECT_EQ(FakePlatform::Form(reqs[1]).at("etag")[0], "");
  EXPECT_EQ(FakePlatform::Form(reqs[3]).at("etag")[0], "e1");

  // An empty optional from the callback ends the transaction as a success without a record.
  auto nothing = hive.UpdateTx(args("k"), [](const std::optional<HiveData>&) {
    return base::Expected<std::optional<HiveData>>(std::optional<HiveData>());
  });
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
}

TEST_F(HiveTest, BatchSendsEveryOperationInOneRequest) {
  platform_.On([](const Request&) {
    return FakePlatform::JSON(200, R"({"responses":[{"data":{"a":1},"error":""},{"error":"x"}]})");
  });
  HiveClient hive = makeHive();
  HiveBatch batch = hive.NewBatchOperations();
  // A batch with no operations succeeds with an empty result and sends nothing, so the first
  // recorded request is the one made by the next Execute().
  auto empty = batch.Execute();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(platform_.Count(), 0u);

  RecordID id{HiveID{"h", "p"}, "n", "g"};
  batch.DelRecord(id);
  batch.GetRecord(id);
  auto out = batch.Execute();
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(out->size(), 2u);
  // An operation's error stays in its own entry; the batch as a whole still succeeds.
  EXPECT_EQ((*out)[1].Error, "x");
  const net::Values form = FakePlatform::Form(platform_.Requests()[0]);
  // Each operation is one value of the repeated "request" field, in the order the operations were
  // added. The path names no hive, since each record id carries its own.
  EXPECT_EQ(
      form.at("request"),
      (std::vector<std::string>{
          R"({"delete_record":{"record_id":{"hive":{"name":"h","partition":"p"},"name":"n","guid":"g"}}})",
          R"({"get_record":{"record_id":{"hive":{"name":"h","partition":"p"},"name":"n","guid":"g"}}})"}));
  EXPECT_EQ(platform_.Requests()[0].Target, "/v1/hive");

  // Records keep their field order, maps inside them their key order.
  HiveBatch set = hive.NewBatchOperations();
  ConfigRecordMutation m;
  // Keys go in as z, a and y, b but are expected back sorted, as {"a":{"b":3,"y":2},"z":1}, while
  // the record's own fields keep the order sys_mtd, usr_mtd, data.
  m.Data["z"] = 1;
  m.Data["a"] = base::Object{{"y", 2}, {"b", 3}};
  set.SetRecord(id, m);
  // The fixed reply has two entries for this single operation, and Execute() accepts it.
  ASSERT_TRUE(set.Execute());
  EXPECT_EQ(FakePlatform::Form(platform_.Requests()[1]).at("request"),
            std::vector<std::string>{
                R"({"set_record":{"record_id":{"hive":{"name":"h","partition":"p"},"name":"n",)"
                R"("guid":"g"},"record":{"sys_mtd":null,"usr_mtd":null,)"
                R"("data":{"a":{"b":3,"y":2},"z":1}}}})"});

  // A record without data sends null, which leaves the data as it is; an emptied one sends {}.
  HiveBatch bare = hive.NewBatchOperations();
  bare.SetRecord(id, ConfigRecordMutation{});
  ConfigRecordMutation emptied;
  // A default Dict is absent and is written as null; Dict::Empty() is present with no keys and is
  // written as {}.
  emptied.Data = Dict::Empty();
  bare.SetRecord(id, emptied);
  ASSERT_TRUE(bare.Execute());
  const auto sent = FakePlatform::Form(platform_.Requests()[2]).at("request");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find(R"("data":null)"), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find(R"("data":{})"), std::string::npos) << sent[1];
}

TEST(HiveData, EqualsComparesDataAndUserMetadata) {
  HiveData a, b;
  EXPECT_TRUE(*a.Equals(b)) << "absent and empty data are the same";
  a.UsrMtd.Tags = std::vector<std::string>{};
  EXPECT_TRUE(*a.Equals(b)) << "an empty tag list is no tag list";
  // Numbers compare by value and not by kind: 1.0 here equals the integer 1 in b.
  a.Data["n"] = 1.0;
  a.Data["m"] = base::Object{{"k", "v"}};
  b.Data["n"] = 1;
  b.Data["m"] = base::Object{{"k", "v"}};
  auto eq = a.Equals(b);
  ASSERT_TRUE(eq);
  EXPECT_TRUE(*eq);
  b.UsrMtd.Comment = "changed";
  EXPECT_FALSE(*a.Equals(b));
  b.UsrMtd.Comment.clear();
  b.Data["n"] = 2;
  EXPECT_FALSE(*a.Equals(b));
  b.SysMtd.Etag = "other";
  // Puts the data back to equal first, so that the tag is the only difference left.
  b.Data["n"] = 1;
  EXPECT_TRUE(*a.Equals(b)) << "system metadata is not compared";
}

TEST_F(HiveTest, SchemaAndValidationFailuresNameTheirRecord) {
  platform_.On([](const Request&) { return FakePlatform::JSON(400, "bad"); });
  auto org = makeHive().Organization;
  auto schema = org->GetHiveSchema("h/1");
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error().Text(),
            "failed to get hive schema for \"h/1\": api error: 400 Bad Request: bad");
  // The added text wraps the cause without hiding it, so a caller can still reach the RESTError
  // and act on it.
  EXPECT_NE(schema.error().As<RESTError>(), nullptr);
  auto valid = org->ValidateHiveRecord("h", "p", "k", std::nullopt);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().Text(),
            "failed to validate hive record \"k\" in hive \"h\": api error: 400 Bad Request: bad");
  const auto reqs = platform_.Requests();
  EXPECT_EQ(reqs[0].Target, "/v1/hive/h%2F1/schema");
  EXPECT_EQ(reqs[1].Target, "/v1/hive/h/p/k/validate");
  // Validating without data sends an encoded {}, where Add sends null.
  EXPECT_EQ(reqs[1].Body, "data=%7B%7D");
}

}  // namespace
}  // namespace halvora
