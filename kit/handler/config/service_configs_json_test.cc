/*
 * Pins the JSON form of the configuration: the exact text of a default record, which keys the
 * service and downstream sections omit or write as null, that a populated record survives encoding
 * and decoding unchanged, and how decoding merges into, replaces or leaves alone what the record
 * already holds, including on malformed or mistyped input.
 */
#include "kit/log/log.h"
#include "kit/handler/config/service_configs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/common/json.h"
#include "kit/trusk/callback/options.h"
#include "kit/handler/config/service_configs_fixture.h"

namespace kit::handler::config {
namespace {

using testdata::Populated;

// Written by hand from the record's field list: keys in field order, absent
// lists and maps as null, the service section reduced to its two records.
constexpr std::string_view kDefaultJson =
    R"({"serverAddress":"","port":0,"callbackPort":0,"commType":"",)"
    R"("service":{"mappingRuleOfSuAndEventID":{},"customResponseTemplate":{}},)"
    R"("clientSideStatusFSM":false,"clientSideStatusIntervalMilliseconds":0,)"
    R"("serverHealthCheckAddress":"","enableExecutorLogging":false,)"
    R"("log":{"logFile":"","logLevel":"","logLevelUnixSocket":"","logFileRootPath":"",)"
    R"("maxSize":0,"maxDays":0,"maxBackups":0,"console":false,"maskRules":null,)"
    R"("requestBodyMaskRules":null,"responseBodyMaskRules":null,"headerMaskRules":null,)"
    R"("requestHeaderMaskRules":null,"responseHeaderMaskRules":null},)"
    R"("version":0,"maxReadTimeoutMilliseconds":0,"maxWriteTimeoutMilliseconds":0,)"
    R"("db":null,"cache":null,)"
    R"("transaction":{"commType":"","isPropagator":false,"tryFailedIgnoreCallbackCancel":false,)"
    R"("saveHeaders":false,"timeoutMilliseconds":0,"maxRetryTimes":0,)"
    R"("maxServiceConsumeMilliseconds":0,"propagatorServices":null,)"
    R"("propagatorServicesMap":null,"isMacroService":false,)"
    R"("transactionServer":{"org":"","wks":"","env":"","su":"","nodeID":"","instanceID":"",)"
    R"("txnBeginEventID":"","txnJoinEventID":"","txnEndEventID":"","addressURL":"",)"
    R"("txnBeginURLPath":"","txnJoinURLPath":"","txnEndURLPath":"",)"
    R"("macroServiceAddressURL":""},)"
    R"("transactionClient":{"confirmEventID":"","cancelEventID":"","participantAddress":"",)"
    R"("confirmAddressURL":"","cancelAddressURL":""},"asyncDoEnd":false},)"
    R"("heartbeat":{"topicName":"","intervalSeconds":0},"alert":{"topicName":""},)"
    R"("apm":{"enable":false,"printEmptyTraceIdRecordAtClientSide":false,"version":"",)"
    R"("rootPath":"","fileRows":0},)"
    R"("deployment":{"enableSecure":false,"topicTypeOfQORV":"","getQORVPubKeyTopic":"",)"
    R"("getQORVPubKeyTopicVersion":"","getServicesKeysTopic":"",)"
    R"("getServicesKeysTopicVersion":"","maxRetryTimes":0,"requestTimeoutMilliseconds":0,)"
    R"("maxWaitingMilliseconds":0,"retryWaitingMilliseconds":0,"systemType":"",)"
    R"("cryptoKeyType":"","mode":"","padding":"","cryptoServiceKey":"","cryptoKeyPath":null},)"
    R"("addressing":{"enable":false,"syncConfigWithServer":false,"topicIDOfServer":"",)"
    R"("topicVersionOfServer":"","topicSuTitle":"","disableYQKLookupOptimization":false,)"
    R"("randomElementIDList":null,"randomElementIDMap":null,"randomTopicIDList":null,)"
    R"("randomTopicIDMap":null,)"
    R"("cache":{"type":"","addr":"","password":"","poolNum":0,"readonly":false}},)"
    R"("downstream":null,"eventKey":null})";

// A default record writes every key even when empty, so any new, renamed or reordered field
// changes this text and the constant must follow.
TEST(ServiceConfigsJson, DefaultRecordEncodesEveryKeyInOrder) {
  auto js = ServiceConfigs{}.ToJsonBytes();
  ASSERT_TRUE(js) << js.error().Text();
  EXPECT_EQ(*js, kDefaultJson);
}

TEST(ServiceConfigsJson, ServiceOmitsEmptyValues) {
  Service s;
  s.ServiceID = "a<b>&c";
  s.SkipHandleInterceptors = std::vector<std::string>{};  // present but empty
  s.ResponseCodeMapping = TextKeyMap<std::string>{};
  auto js = kit::json::Marshal(s);
  ASSERT_TRUE(js);
  EXPECT_EQ(*js, R"({"serviceID":"a\u003cb\u003e\u0026c","mappingRuleOfSuAndEventID":{},)"
                 R"("customResponseTemplate":{}})");

  // Once the list and the nested map hold entries they appear after the two records, and each
  // nested Service follows the same omission rules.
  s.MappingRuleOfSuAndEventID.Enable = true;
  s.SkipHandleInterceptors = std::vector<std::string>{"LOGGING"};
  s.CustomServiceConfiguration = TextKeyMap<Service>{{"ev", Service{.Su = "x"}}};
  js = kit::json::Marshal(s);
  ASSERT_TRUE(js);
  EXPECT_EQ(*js,
            R"({"serviceID":"a\u003cb\u003e\u0026c","mappingRuleOfSuAndEventID":{"enable":true},)"
            R"("customResponseTemplate":{},"skipHandleInterceptors":["LOGGING"],)"
            R"("customServiceConfiguration":{"ev":{"su":"x","mappingRuleOfSuAndEventID":{},)"
            R"("customResponseTemplate":{}}}})");
}

// Downstream writes an absent optional as null rather than leaving it out, and an optional holding
// an empty string as "".
TEST(ServiceConfigsJson, DownstreamKeysAndOptionals) {
  Downstream d;
  d.EventType = "RR";
  d.SpecifiedSU = "";
  d.MaxRetryTimes = 2;
  d.DeleteTransactionPropagationInfo = true;
  // Inserted msg first, yet encoded code first: map keys come out sorted.
  d.ResponseAutoParseKeyMapping = TextKeyMap<std::string>{{"msg", "m"}, {"code", "c"}};
  d.PassThroughHeaderKey.List = std::vector<std::string>{"h1"};
  d.CustomConfigurations.HTTPMethod = "POST";
  auto js = kit::json::Marshal(d);
  ASSERT_TRUE(js);
  // The pass-through header list is written under a key differing from the mapping's key only in
  // case, and the custom configurations section repeats the optionals with its own nulls.
  EXPECT_EQ(
      *js, R"({"eventType":"RR","eventID":"","version":"","specifiedSU":"",)"
           R"("timeoutMilliseconds":null,"retryWaitingMilliseconds":null,)"
           R"("maxWaitingTimeMilliseconds":null,"maxRetryTimes":2,)"
           R"("deleteTransactionPropagationInfo":true,"enableLogging":null,"protoType":null,)"
           R"("httpAddress":null,"httpMethod":null,"httpContextType":null,)"
           R"("responseAutoParseKeyMapping":{"code":"c","msg":"m"},)"
           R"("ResponseAutoParseKeyMapping":{"list":["h1"]},)"
           R"("circuitBreaker":{"enable":false,"maxConcurrentRequests":0,)"
           R"("sleepWindowMilliseconds":0,"requestVolumeThreshold":0,"errorPercentThreshold":0},)"
           R"("customConfigurations":{"timeoutMilliseconds":null,"retryWaitingMilliseconds":null,)"
           R"("maxWaitingTimeMilliseconds":null,"maxRetryTimes":null,)"
           R"("deleteTransactionPropagationInfo":null,"enableLogging":null,"protoType":null,)"
           R"("httpAddress":null,"httpMethod":"POST","httpContextType":null,"specifiedSU":null}})");
}

// Populated sets values in nested records, maps, lists and optionals; decoding its JSON into a
// default record must give an equal record and the same bytes again.
TEST(ServiceConfigsJson, RoundTripKeepsEveryValue) {
  ServiceConfigs c = Populated();
  auto js = c.ToJsonBytes();
  ASSERT_TRUE(js);
  ServiceConfigs back;
  ASSERT_TRUE(back.RoateFromJsonBytes(*js));
  EXPECT_TRUE(back.Equals(&c));
  EXPECT_EQ(back.ToJsonBytes().value(), *js);
}

// Starts from a record holding values in a scalar, a map, a list and the event map, then decodes
// input that touches only some of them.
TEST(ServiceConfigsJson, DecodeRules) {
  ServiceConfigs c;
  c.Port = 7;
  c.Downstream = TextKeyMap<Downstream>{{"old", Downstream{.EventID = "E0"}}};
  c.Log.MaskRules = std::vector<std::string>{"a", "b"};
  c.EventKey = TextKeyMap<std::string>{{"k", "v"}};
  // The upper-case service key still reaches ServiceID, the unknown key is ignored without an
  // error, and each of the two keys differing only in case reaches its own downstream field.
  ASSERT_TRUE(c.RoateFromJsonBytes(R"({
    "service": {"SERVICEID": "svc"},
    "downstream": {"new": {"eventID": "E1",
                           "responseAutoParseKeyMapping": {"code": "c"},
                           "ResponseAutoParseKeyMapping": {"list": ["h"]},
                           "timeoutMilliseconds": 0}},
    "log": {"maskRules": ["c"]},
    "eventKey": null,
    "unknownKey": 1
  })"));
  EXPECT_EQ(c.Port, 7);  // missing key keeps its value
  EXPECT_EQ(c.Service.ServiceID, "svc");
  ASSERT_TRUE(c.Downstream);
  ASSERT_EQ(c.Downstream->size(), 2u);  // decoded entries add to the held map
  EXPECT_EQ(c.Downstream->at("old").EventID, "E0");
  const Downstream& d = c.Downstream->at("new");
  EXPECT_EQ(d.ResponseAutoParseKeyMapping, (TextMap{{{"code", "c"}}}));
  // The header list decoded from the capitalised key lands in PassThroughHeaderKey, not in the
  // mapping.
  EXPECT_EQ(d.PassThroughHeaderKey.List, (TextList{{"h"}}));
  EXPECT_EQ(d.TimeoutMilliseconds, std::optional<std::int64_t>(0));  // present, whatever its value
  // A key missing from a new map entry leaves that optional absent, since the entry starts from a
  // default Downstream.
  EXPECT_FALSE(d.MaxRetryTimes.has_value());
  EXPECT_EQ(c.Log.MaskRules, (TextList{{"c"}}));  // a list is replaced
  EXPECT_FALSE(c.EventKey.has_value());           // null makes a map absent
}

TEST(ServiceConfigsJson, DecodeErrors) {
  ServiceConfigs c = Populated();
  const ServiceConfigs before = Populated();
  // The input ends mid-object, so the parser rejects it before any field is written.
  auto r = c.RoateFromJsonBytes(R"({"port": 1,)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(c.Equals(&before)) << "malformed input must change nothing";

  // A value of the wrong type is skipped, the rest still decoded.
  r = c.RoateFromJsonBytes(R"({"port": "x", "callbackPort": 9, "commType": 5, "version": 3})");
  // Both port and commType have the wrong type; decoding still fills callbackPort and version and
  // reports the first error, which names port.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("port"), std::string::npos) << r.error().Text();
  // The mistyped fields keep Populated's values, 6061 and mesh, rather than being zeroed.
  EXPECT_EQ(c.Port, before.Port);
  EXPECT_EQ(c.CallbackPort, 9);
  EXPECT_EQ(c.CommType, before.CommType);
  EXPECT_EQ(c.Version, 3);
}

}  // namespace
}  // namespace kit::handler::config
