#include "velko-binary-operator/pkg/utils/ceph/ceph_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "kit/net/http_client.h"
#include "kit/net/http_server.h"
#include "testing/log_capture.h"
#include "testing/multipart_store.h"
#include "testing/services.h"
#include "testing/stalling_peer.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"
#include "velko-binary-operator/pkg/utils/ceph/sigv4.h"
#include "velko-binary-operator/pkg/utils/files.h"

namespace velko::utils {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The store's published example: GET of /test.txt with a Range header,
// virtual-host style.
TEST(SigV4, MatchesPublishedExample) {
  ceph::SignRequest r;
  r.method = "GET";
  r.path = "/test.txt";
  r.headers = {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}};
  r.payload_hash = ceph::Sha256Hex("");
  std::tm tm{};
  tm.tm_year = 2013 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 24;
  const auto when = std::chrono::system_clock::from_time_t(::timegm(&tm));
  const auto headers = ceph::Sign(
      r, {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3"},
      when);
  ASSERT_EQ(headers[0].first, "Authorization");
  EXPECT_EQ(headers[0].second,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(ceph::CanonicalQuery({{"uploadId", "a b"}, {"partNumber", "2"}, {"uploads", ""}}),
            "partNumber=2&uploadId=a%20b&uploads=");
}

TEST(CephClient, PartSize) {
  EXPECT_EQ(CephClient::PartSizeFor(12 * kMiB), 5 * kMiB);  // 5, 5 and 2 MiB
  EXPECT_EQ(CephClient::PartSizeFor(5 * kMiB), 5 * kMiB);   // one part: a single request
  const std::uint64_t huge = 10000 * 5 * kMiB;
  EXPECT_EQ(CephClient::PartSizeFor(huge), huge / 10000 + 1);
  EXPECT_LE((huge + CephClient::PartSizeFor(huge) - 1) / CephClient::PartSizeFor(huge), 10000u);
}

TEST(CephClient, ChoosesSchemeFromCertificates) {
  kit::testing::TempDir tmp("ceph");
  const std::string pem_path = tmp.path() + "/ca.pem";
  ASSERT_TRUE(WriteWholeFile(pem_path, "pem", 0600));
  struct Case {
    std::string host, content, path, want;
  } cases[] = {
      {"s3.local:80", "pem", "", "https://s3.local:443"},
      {"s3.local:8080", "pem", "", "https://s3.local:8080"},
      {"s3.local:80", "", pem_path, "https://s3.local:443"},
      {"s3.local:80", "", "", "http://s3.local:80"},
      {"s3.local:80", "", tmp.path() + "/missing.pem", "http://s3.local:80"},
      // The content wins; the unreadable path is not even read.
      {"s3.local", "pem", tmp.path() + "/missing.pem", "https://s3.local"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewCephClientWithCertificate(c.host, "r", "s", "a", c.content, c.path).host(), c.want)
        << c.host << " " << c.content << " " << c.path;
  }
  EXPECT_EQ(NewCephClient("s3.local:443", "r", "s", "a").host(), "http://s3.local:443");

  kit::testing::LogCapture log;
  NewCephClientWithCertificate("s3.local", "r", "s", "a", "", tmp.path() + "/missing.pem");
  const auto lines = log.Messages();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("read cert file '" + tmp.path() + "/missing.pem' failed, err="));
  EXPECT_EQ(lines[1], "cert file of WEMBA is not exists, keep use http");
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const auto v = gen();
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

std::string Slurp(const std::string& path) {
  auto r = ReadWholeFile(path);
  return r ? *r : "<unreadable>";
}

// One test per store: the plain one and the one behind TLS with a test CA.
class CephStore : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    host_ = kit::testing::ServiceValue(GetParam(), "S3_HOST");
    if (host_.empty()) GTEST_SKIP() << "service " << GetParam() << " not started";
    bucket_ = kit::testing::ServiceValue(GetParam(), "S3_BUCKET");
    ca_path_ = kit::testing::ServiceValue(GetParam(), "S3_CA");
  }
  CephClient Client() const {
    if (ca_path_.empty()) {
      return NewCephClient(host_, "us-east-1", "S3RVER", "S3RVER");
    }
    return NewCephClientWithCertificate(host_, "us-east-1", "S3RVER", "S3RVER", Slurp(ca_path_), "");
  }
  std::string host_, bucket_, ca_path_;
  kit::testing::TempDir tmp_{"ceph"};
};

TEST_P(CephStore, UploadsAndDownloads) {
  // One request, then a multipart upload of three parts, the last one short.
  for (const std::size_t size : {std::size_t{1000}, std::size_t{12 * kMiB + 17}}) {
    const std::string data = RandomBytes(size, static_cast<unsigned>(size));
    const std::string key = "backup-" + std::to_string(size) + ".tar";
    const std::string src = tmp_.path() + "/src";
    ASSERT_TRUE(WriteWholeFile(src, data, 0600));
    auto client = Client();
    auto up = client.Upload(bucket_, src, key);
    ASSERT_TRUE(up) << up.error().Text();

    // The output folder does not exist yet, and a plain file stands where
    // the key's folder must go: both are made into folders.
    const std::string out = tmp_.path() + "/out" + std::to_string(size);
    ASSERT_TRUE(MkdirAll(out, false));
    ASSERT_TRUE(WriteWholeFile(out + "/dir", "x", 0600));
    auto down = client.DownloadTo(bucket_, key, out + "/dir");
    ASSERT_TRUE(down) << down.error().Text();
    EXPECT_TRUE(Slurp(out + "/dir/" + key) == data);
  }
}

TEST_P(CephStore, DownloadFailures) {
  auto client = Client();
  const std::string out = tmp_.path() + "/out";
  auto missing = client.DownloadTo(bucket_, "no-such-key", out);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(),
              HasSubstr("download file no-such-key from bucket " + bucket_ + " of WEMBA failed, err="));
  EXPECT_THAT(missing.error().Text(), HasSubstr("NoSuchKey"));
  EXPECT_FALSE(ExistsPath(out));

  // A key that climbs out of the folder is refused before anything is
  // fetched or made.
  for (const char* key : {"a/../../escaped", "../escaped", "a/..", ""}) {
    auto r = client.DownloadTo(bucket_, key, out);
    ASSERT_FALSE(r) << key;
    EXPECT_THAT(r.error().Text(), HasSubstr("leads outside the folder")) << key;
  }
  EXPECT_FALSE(ExistsPath(tmp_.path() + "/escaped"));
  EXPECT_FALSE(ExistsPath(out));

  // The downloaded file is readable by the operator only, and so are the
  // folders made for it.
  const std::string src = tmp_.path() + "/src";
  ASSERT_TRUE(WriteWholeFile(src, "payload", 0600));
  auto up = client.Upload(bucket_, src, "plain");
  ASSERT_TRUE(up) << up.error().Text();
  auto fetched = client.DownloadTo(bucket_, "plain", tmp_.path() + "/x/y");
  ASSERT_TRUE(fetched) << fetched.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat((tmp_.path() + "/x/y/plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* d : {"/x", "/x/y"}) {
    ASSERT_EQ(::stat((tmp_.path() + d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  EXPECT_EQ(Slurp(tmp_.path() + "/x/y/plain"), "payload");

  // What a killed download left under its temporary name goes; an old file
  // under the name is replaced whole.
  ASSERT_TRUE(WriteWholeFile(tmp_.path() + "/x/y/.plain.download-a1b2c3", "pay", 0600));
  ASSERT_TRUE(WriteWholeFile(tmp_.path() + "/x/y/plain", "an older, longer content", 0600));
  fetched = client.DownloadTo(bucket_, "plain", tmp_.path() + "/x/y");
  ASSERT_TRUE(fetched) << fetched.error().Text();
  EXPECT_EQ(Slurp(tmp_.path() + "/x/y/plain"), "payload");
  auto names = ReadDirNames(tmp_.path() + "/x/y");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"plain"});
}

// A store that never answers, or stops or breaks off half-way through a
// body: uploads and downloads end with an error (after the stall limit, set
// low here), and a download leaves nothing under the object's name, nor its
// temporary file.
TEST(CephStall, TransfersToABrokenStoreEnd) {
  using Mode = kit::testing::StallingPeer::Mode;
  kit::testing::TempDir tmp("ceph");
  const std::string src = tmp.path() + "/src";
  ASSERT_TRUE(WriteWholeFile(src, RandomBytes(100 * 1000, 3), 0600));
  const struct {
    const char* name;
    Mode mode;
  } cases[] = {{"never answers", Mode::kNeverAnswer},
               {"stops mid-body", Mode::kStallMidBody},
               {"closes mid-body", Mode::kCloseMidBody}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit::testing::StallingPeer peer(c.mode, RandomBytes(256 * 1024, 5), 100 * 1024);
    ASSERT_FALSE(peer.host().empty());
    auto client = NewCephClient(peer.host(), "us-east-1", "S3RVER", "S3RVER");
    client.set_transfer_limits({.low_speed_time = std::chrono::seconds(1)});
    const std::string out = tmp.path() + "/out";
    ASSERT_TRUE(MkdirAll(out, true));
    auto down = client.DownloadTo("bucket", "FULLBACKUP_1.tar", out);
    ASSERT_FALSE(down);
    const auto names = ReadDirNames(out);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{}) << down.error().Text();
    EXPECT_FALSE(client.Upload("bucket", src, "FULLBACKUP_1.tar"));
    EXPECT_GE(peer.requests(), 2);
  }
  // The production limit: 1 KiB/s over 60 s.
  const auto limits = NewCephClient("h", "r", "s", "a").transfer_limits();
  EXPECT_EQ(limits.low_speed_bytes, 1024);
  EXPECT_EQ(limits.low_speed_time, std::chrono::seconds(60));
}

INSTANTIATE_TEST_SUITE_P(Stores, CephStore, ::testing::Values("s3", "s3-https"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param == "s3" ? "Http" : "Https"; });

TEST(CephHttps, TrustsOnlyTheGivenCa) {
  const std::string host = kit::testing::ServiceValue("s3-https", "S3_HOST");
  if (host.empty()) GTEST_SKIP() << "service s3-https not started";
  kit::testing::TempDir tmp("ceph");
  const std::string src = tmp.path() + "/src";
  ASSERT_TRUE(WriteWholeFile(src, "x", 0600));
  // Another CA, and a PEM text without a certificate.
  for (const std::string& pem :
       {Slurp(kit::testing::GetTestCerts().ca), std::string("not a certificate")}) {
    auto client = NewCephClientWithCertificate(host, "us-east-1", "S3RVER", "S3RVER", pem, "");
    EXPECT_FALSE(client.Upload(kit::testing::ServiceValue("s3-https", "S3_BUCKET"), src, "untrusted"));
  }
}

// A forwarding peer in front of the plain store that counts the parts in
// flight and can fail one part.
class PartProxy {
 public:
  PartProxy(std::string upstream, int fail_part) : upstream_(std::move(upstream)), fail_part_(fail_part) {
    server_.HandlePrefix("", "/", [this](const auto& req, auto& resp) { Serve(req, resp); });
  }
  bool Start() { return static_cast<bool>(server_.Start()); }
  std::string host() const { return server_.address(); }
  int max_in_flight() const {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }
  std::string last_query() const {
    std::lock_guard lock(mu_);
    return last_query_;
  }
  std::vector<std::string> methods() const {
    std::lock_guard lock(mu_);
    return methods_;
  }

 private:
  void Serve(const kit::net::HttpServer::Request& req, kit::net::HttpServer::Response& resp) {
    const bool part = req.method == "PUT" && req.query.find("partNumber=") != std::string::npos;
    {
      std::unique_lock lock(mu_);
      methods_.push_back(req.method + (part ? " part" : ""));
      last_query_ = req.query;
      if (part) {
        ++in_flight_;
        max_in_flight_ = std::max(max_in_flight_, in_flight_);
        // Hold each part until the client has as many out as it may, so a
        // client that sends more at once would show it.
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(2),
                     [&] { return in_flight_ >= CephClient::kMaxPartsInFlight; });
      }
    }
    if (part && req.query.find("partNumber=" + std::to_string(fail_part_) + "&") == 0) {
      resp.status = 500;
      resp.body = "<Error><Code>InternalError</Code><Message>part lost</Message></Error>";
    } else {
      kit::net::HttpClient::Request fwd;
      fwd.method = req.method;
      fwd.url = "http://" + upstream_ + req.target;
      for (const auto& h : req.headers) {
        if (h.name != "Content-Length" && h.name != "Expect") fwd.headers.Add(h.name, h.value);
      }
      fwd.body = req.body;
      auto r = client_.Do(fwd);
      if (r) {
        resp.status = r->status;
        // A HEAD reply's length is the object's, and passes as it is.
        const bool head = req.method == "HEAD";
        for (const auto& h : r->headers) {
          if ((head || h.name != "Content-Length") && h.name != "Transfer-Encoding" &&
              h.name != "Connection") {
            resp.headers.Add(h.name, h.value);
          }
        }
        resp.body = std::move(r->body);
      } else {
        resp.status = 502;
      }
    }
    if (part) {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
  }

  std::string upstream_;
  int fail_part_;
  kit::net::HttpClient client_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  std::vector<std::string> methods_;
  std::string last_query_;
  // Last, so that it stops before the state its handler uses goes.
  kit::net::HttpServer server_;
};

class CephMultipart : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_ = kit::testing::ServiceValue("s3", "S3_HOST");
    if (upstream_.empty()) GTEST_SKIP() << "service s3 not started";
    bucket_ = kit::testing::ServiceValue("s3", "S3_BUCKET");
    src_ = tmp_.path() + "/src";
    // Seven parts: six full, one short.
    ASSERT_TRUE(WriteWholeFile(src_, RandomBytes(6 * CephClient::kPartSize + 100, 7), 0600));
  }
  std::string upstream_, bucket_, src_;
  kit::testing::TempDir tmp_{"ceph"};
};

TEST_F(CephMultipart, KeepsAtMostFivePartsInFlight) {
  PartProxy proxy(upstream_, /*fail_part=*/0);
  ASSERT_TRUE(proxy.Start());
  auto up = NewCephClient(proxy.host(), "us-east-1", "S3RVER", "S3RVER").Upload(bucket_, src_, "seven");
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(proxy.max_in_flight(), CephClient::kMaxPartsInFlight);
  const auto methods = proxy.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "PUT part"), 7);
  auto down = NewCephClient(upstream_, "us-east-1", "S3RVER", "S3RVER").DownloadTo(bucket_, "seven", tmp_.path() + "/out");
  ASSERT_TRUE(down) << down.error().Text();
  EXPECT_TRUE(Slurp(tmp_.path() + "/out/seven") == Slurp(src_));
}

TEST_F(CephMultipart, FailedPartAbortsTheUpload) {
  PartProxy proxy(upstream_, /*fail_part=*/3);
  ASSERT_TRUE(proxy.Start());
  auto up = NewCephClient(proxy.host(), "us-east-1", "S3RVER", "S3RVER").Upload(bucket_, src_, "broken");
  ASSERT_FALSE(up);
  EXPECT_THAT(up.error().Text(), HasSubstr("InternalError: part lost"));
  const auto methods = proxy.methods();
  // Started, never completed, then aborted. (The test store leaves the
  // parts of an aborted upload in place: it does not implement the abort.)
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "POST"), 1);
  EXPECT_EQ(methods.back(), "DELETE");
  EXPECT_THAT(proxy.last_query(), ::testing::StartsWith("uploadId="));

  auto down = NewCephClient(upstream_, "us-east-1", "S3RVER", "S3RVER").DownloadTo(bucket_, "broken", tmp_.path() + "/out");
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().Text(), HasSubstr("NoSuchKey"));
}

// A multipart upload is done only when the store's reply to the completion
// holds a whole result element in its markup and no error anywhere, and,
// where the store answers HEAD, the object has the file's size. A completion
// that fails aborts the upload; an object of the wrong size fails it and
// is left in the store.
TEST(CephCompletion, DoneOnlyWhenTheStoreSaysSo) {
  using Store = kit::testing::MultipartStore;
  kit::testing::TempDir tmp("ceph");
  const std::string src = tmp.path() + "/src";
  ASSERT_TRUE(WriteWholeFile(src, RandomBytes(CephClient::kPartSize + 100, 11), 0600));
  constexpr const char* kNoWhole = "no whole CompleteMultipartUploadResult";
  const std::string decl = R"(<?xml version="1.0" encoding="UTF-8"?>)";
  const std::string open = "<CompleteMultipartUploadResult>";
  const std::string close = "</CompleteMultipartUploadResult>";
  const struct {
    const char* name;
    Store::Completion completion;
    Store::Head head;
    std::string body;   // of a scripted completion
    const char* error;  // nullptr: the upload succeeds
    bool aborted;
    bool kept;  // the store holds the object after
  } cases[] = {
      {"cut after its first blanks", Store::Completion::kCutAfterBlanks, Store::Head::kSize, "",
       kNoWhole, true, false},
      {"error after 70 KiB of blanks", Store::Completion::kErrorAfterBlanks, Store::Head::kSize, "",
       "InternalError: We encountered an internal error.", true, false},
      {"no result element", Store::Completion::kNoResult, Store::Head::kSize, "", kNoWhole, true,
       false},
      {"result inside a comment", Store::Completion::kScripted, Store::Head::kSize,
       decl + "<!-- " + open + close + " -->", kNoWhole, true, true},
      {"result inside CDATA", Store::Completion::kScripted, Store::Head::kSize,
       decl + "<R><![CDATA[" + open + "]]>" + close + "<![CDATA[" + close + "]]></R>", kNoWhole,
       true, true},
      {"end tag before the start tag", Store::Completion::kScripted, Store::Head::kSize,
       decl + close + open, kNoWhole, true, true},
      {"empty result element", Store::Completion::kScripted, Store::Head::kSize,
       decl + "<CompleteMultipartUploadResult/>", kNoWhole, true, true},
      {"error inside a comment", Store::Completion::kScripted, Store::Head::kSize,
       decl + open + "<!-- <Error><Code>SlowDown</Code></Error> -->" + close, "SlowDown", true,
       true},
      // Another run may have written the key since: the object is not this
      // run's to delete.
      {"stored object of another size", Store::Completion::kWhole, Store::Head::kWrongSize, "",
       "the stored object up.tar holds 5242979 bytes, the file 5242980: it is left as it is",
       false, true},
      {"HEAD fails", Store::Completion::kWhole, Store::Head::kFails, "",
       "check the stored object up.tar failed", false, true},
      {"whole", Store::Completion::kWhole, Store::Head::kSize, "", nullptr, false, true},
      {"whole, HEAD not allowed", Store::Completion::kWhole, Store::Head::kNotAllowed, "", nullptr,
       false, true},
      // Blanks before the end tag's '>', a '>' and "/" in attribute values,
      // a comment and CDATA outside the element.
      {"whole, in other forms", Store::Completion::kScripted, Store::Head::kSize,
       decl + "<!-- a > b --><CompleteMultipartUploadResult a='1>2' "
              "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n<Key><![CDATA[up>]]></Key>"
              "</CompleteMultipartUploadResult \r\n >",
       nullptr, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store store(c.completion, c.head, c.body);
    ASSERT_FALSE(store.host().empty());
    auto up = NewCephClient(store.host(), "us-east-1", "S3RVER", "S3RVER").Upload("b", src, "up.tar");
    if (c.error == nullptr) {
      EXPECT_TRUE(up) << up.error().Text();
    } else {
      ASSERT_FALSE(up);
      EXPECT_THAT(up.error().Text(), HasSubstr(c.error));
    }
    EXPECT_EQ(store.aborted(), c.aborted);
    EXPECT_EQ(store.holds("up.tar"), c.kept);
    const auto seen = store.requests();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "PUT partNumber=2&uploadId=upload-1"), 1);
    // No failure path deletes a whole object; only the upload's own abort.
    for (const auto& r : seen) {
      if (r.starts_with("DELETE")) EXPECT_EQ(r, "DELETE uploadId=upload-1");
    }
    // An upload without the condition never sends it.
    EXPECT_EQ(store.conditional_requests(), std::vector<std::string>{});
  }
}

// A file of one part goes up in one request, and its size is checked as a
// multipart upload's is.
TEST(CephSingle, StoredSizeIsChecked) {
  using Store = kit::testing::MultipartStore;
  kit::testing::TempDir tmp("ceph");
  const std::string src = tmp.path() + "/src";
  ASSERT_TRUE(WriteWholeFile(src, RandomBytes(1000, 13), 0600));
  const struct {
    Store::Head head;
    const char* error;  // nullptr: the upload succeeds
  } cases[] = {
      {Store::Head::kSize, nullptr},
      {Store::Head::kNotAllowed, nullptr},
      {Store::Head::kWrongSize,
       "the stored object up.tar holds 999 bytes, the file 1000: it is left as it is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.head));
    Store store(Store::Completion::kWhole, c.head);
    ASSERT_FALSE(store.host().empty());
    auto up =
        NewCephClient(store.host(), "us-east-1", "S3RVER", "S3RVER").Upload("b", src, "up.tar");
    if (c.error == nullptr) {
      EXPECT_TRUE(up) << up.error().Text();
    } else {
      ASSERT_FALSE(up);
      EXPECT_THAT(up.error().Text(), HasSubstr(c.error));
    }
    EXPECT_EQ(store.requests(), (std::vector<std::string>{"PUT ", "HEAD "}));
    EXPECT_TRUE(store.holds("up.tar"));
  }
}

// A 400 to a conditional write that is about something else (a store that
// honours the condition may answer one) is a failure like any other: the
// write is not sent again without the condition, which could replace the
// object another run keeps under the key.
TEST(CephConditional, OtherBadRequestIsNoRefusal) {
  using Store = kit::testing::MultipartStore;
  kit::testing::TempDir tmp("ceph");
  const std::string kept = tmp.path() + "/kept";
  ASSERT_TRUE(WriteWholeFile(kept, RandomBytes(1001, 17), 0600));
  for (const std::size_t size : {std::size_t{1000}, CephClient::kPartSize + 100}) {
    SCOPED_TRACE(size);
    const std::string src = tmp.path() + "/src";
    ASSERT_TRUE(WriteWholeFile(src, RandomBytes(size, 19), 0600));
    Store store(Store::Completion::kWhole);
    ASSERT_FALSE(store.host().empty());
    auto client = NewCephClient(store.host(), "us-east-1", "S3RVER", "S3RVER");
    ASSERT_TRUE(client.Upload("b", kept, "up.tar", {.if_absent = true}));
    store.set_condition(Store::Condition::kOtherBadRequest);
    auto up = client.Upload("b", src, "up.tar", {.if_absent = true});
    ASSERT_FALSE(up);
    EXPECT_THAT(up.error().Text(), HasSubstr("RequestTimeout"));
    EXPECT_EQ(store.size_of("up.tar"), 1001u);
    EXPECT_EQ(store.open_uploads(), 0u);
    // The first upload's write, and this one's once: never without it.
    EXPECT_EQ(store.conditional_requests().size(), 2u);
    const auto seen = store.requests();
    const std::string write = size == 1000 ? "PUT " : "POST uploadId=upload-1";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), write), size == 1000 ? 2 : 1);
  }
}

}  // namespace
}  // namespace velko::utils
