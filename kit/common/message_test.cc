/*
 * Tests Message's property store on a fresh message and under concurrent threads, its lookup
 * variants, topic-type validation, both print forms and RemoveLBR.
 */
#include "kit/common/message.h"

#include <gtest/gtest.h>

#include <thread>

#include "kit/common/mode.h"

namespace kit {
namespace {

// Without a map, reads report absence, the map prints as "[]" and the language falls back to
// "en-US"; deleting is a no-op and the first set creates the map.
TEST(Message, PropertiesOnAFreshMessage) {
  Message m;
  EXPECT_EQ(m.GetAppProperty("k"), std::make_pair(std::string(), false));
  EXPECT_EQ(m.CloneAppProps(), nullptr);
  EXPECT_EQ(m.AppPropsToString(), "[]");
  EXPECT_EQ(m.JudgeUserLang(), "en-US");
  m.DeleteProperty("k");
  m.SetAppProperty("k", "v");
  EXPECT_EQ(m.GetAppPropertySilence("k"), "v");
  EXPECT_EQ(m.AppPropsToString(), "[k:v]");
}

TEST(Message, Lookups) {
  Message m;
  m.SetAppProperty("traceId", "t1");
  m.SetAppProperty("first", "");
  m.SetAppProperty("second", "s");
  m.SetAppProperty("UserLang", "th-TH");
  EXPECT_EQ(m.GetAppPropertyIgnoreCase("traceid"), std::make_pair(std::string("t1"), true));
  EXPECT_FALSE(m.GetAppProperty("traceid").second);
  // "first" exists with an empty value, so it wins and "second" is not consulted.
  EXPECT_EQ(m.GetAppPropertyEitherSilence("first", "second"), "");
  EXPECT_EQ(m.GetAppPropertyEitherSilence("none", "second"), "s");
  EXPECT_EQ(m.JudgeUserLang(), "th-TH");
}

TEST(Message, TopicTypes) {
  for (auto t : {"OPS", "TRN", "ALT", "DTS", "DXC", "ERR", "HBT", "LOG", "MTR"}) {
    EXPECT_TRUE(IsValidTopicType(t)) << t;
  }
  for (auto t : {"ops", "OPS ", "", "XYZ", "OPSX"}) EXPECT_FALSE(IsValidTopicType(t)) << t;
  Message m;
  EXPECT_FALSE(m.IsValidTopicType());
  m.SetTopicValue("type", "OPS");
  EXPECT_TRUE(m.IsValidTopicType());
}

TEST(Message, PrintForms) {
  Message m;
  m.ID = 9;
  m.RequestURL = "/x";
  m.NeedAck = true;
  m.NeedReply = true;
  m.SessionName = "s";
  m.SetTopicValue("type", "OPS");
  m.SetTopicValue("id", "A");
  m.SetAppProperty("z", "<&>");
  m.SetAppProperty("a", "1");
  m.Body = "{\"x\":1}";
  // The set NeedAck and RequestURL still print as false and ""; <&> becomes HTML-safe escapes, and
  // keys appear in byte order.
  EXPECT_EQ(m.String(),
            R"({"ID":9,"TopicAttribute":{"id":"A","type":"OPS"},"RequestURL":"","NeedReply":true,)"
            R"("NeedAck":false,"SessionName":"s","AppProps":{"a":"1","z":"\u003c\u0026\u003e"},)"
            R"("Body":"{\"x\":1}"})");
  Message empty;
  EXPECT_EQ(empty.String(),
            R"({"ID":0,"TopicAttribute":null,"RequestURL":"","NeedReply":false,"NeedAck":false,)"
            R"("SessionName":"","AppProps":null,"Body":""})");
  // Legacy mode is global, so it is switched back at the end for the tests that follow.
  SetLegacyMode(true);
  EXPECT_EQ(m.String(),
            "{ID:9 TopicAttribute:[id:A type:OPS] NeedReply:true SessionName:s AppProps:[a:1 z:<&>] "
            "Body:[{\"x\":1}]}");
  SetLegacyMode(false);
}

TEST(Message, RemoveLBR) {
  EXPECT_EQ(RemoveLBR("a\r\nb"), "a b");
  EXPECT_EQ(RemoveLBR("a\n\nb"), "a  b");
  // The length argument keeps the embedded NUL byte that a C string would end at.
  EXPECT_EQ(RemoveLBR(std::string("\r\v\f\x1d\0x", 6)), "     x");
  EXPECT_EQ(RemoveLBR("a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9"), "a b c ");
  EXPECT_EQ(RemoveLBR("\xc3\xa9\t"), "\xc3\xa9\t");
}

TEST(Message, ConcurrentPropertyAccess) {
  Message m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 2000; ++i) {
        m.SetAppProperty("k" + std::to_string(t), std::to_string(i));
        (void)m.GetAppPropertyIgnoreCase("K0");
        (void)m.CloneAppProps();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each thread writes only its own key, and its last write is 1999, so k3 ends at "1999" whatever
  // the interleaving.
  EXPECT_EQ(m.GetAppPropertySilence("k3"), "1999");
}

}  // namespace
}  // namespace kit
