/*
 * Checks the record's behaviour apart from its JSON text: deep equality and its per-section
 * variants, password-hiding text forms, the digest, the callback options and log configuration it
 * produces, case-insensitive lookups, the accessor-backed getters, and the process-wide reference
 * and hook registry. Most cases start from Populated and change one value.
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

TEST(ServiceConfigs, Equality) {
  const ServiceConfigs base = Populated();
  struct Case {
    std::string name;
    std::function<void(ServiceConfigs&)> change;
  };
  // The cases cover absent versus empty optionals and values deep inside maps, lists and nested
  // sections, the places a shallow comparison would miss; a comparison that skipped any of them
  // would report the copies equal.
  const std::vector<Case> cases = {
      {"top-level text", [](ServiceConfigs& c) { c.CommType = "http"; }},
      {"nested service",
       [](ServiceConfigs& c) { c.Service.CustomServiceConfiguration->at("ev1").Su = "x"; }},
      {"absent list vs empty list",
       [](ServiceConfigs& c) { c.Log.RequestBodyMaskRules.emplace(); }},
      {"absent map vs empty map", [](ServiceConfigs& c) { c.Cache.emplace(); }},
      {"list element", [](ServiceConfigs& c) { c.Db->at("main").Topics->at(0) = "t2"; }},
      {"optional present vs absent",
       [](ServiceConfigs& c) { c.Downstream->at("svcb").MaxRetryTimes = 0; }},
      {"map entry value", [](ServiceConfigs& c) { (*c.Addressing.RandomElementIDMap)["e1"] = 4; }},
      {"deep transaction",
       [](ServiceConfigs& c) { c.Transaction.TransactionClient.CancelEventID = "C"; }},
  };
  ServiceConfigs same = Populated();
  EXPECT_TRUE(base.Equals(&same));
  EXPECT_FALSE(base.Equals(nullptr));
  for (const auto& c : cases) {
    ServiceConfigs other = Populated();
    c.change(other);
    EXPECT_FALSE(base.Equals(&other)) << c.name;
    // Both directions are checked so that the comparison is symmetric for each case.
    EXPECT_FALSE(other.Equals(&base)) << c.name;
  }

  // Accessors cannot be compared: with one on both sides, never equal.
  ServiceConfigs a = Populated(), b = Populated();
  // The same callable stored in both records still makes them unequal, and so does comparing a
  // record with itself, since std::function values cannot be compared.
  a.GetStringFn = b.GetStringFn = [](std::string_view) { return std::string(); };
  EXPECT_FALSE(a.Equals(&b));
  EXPECT_FALSE(a.Equals(&a));

  // Section records compare by value, and their Equals also rejects null.
  EXPECT_TRUE(CustomResponseTemplate{"x"}.Equals(CustomResponseTemplate{"x"}));
  EXPECT_FALSE(Log{}.Equals(nullptr));
}

// EqualsWithoutTopics ignores Name and Topics but still compares Password and the pool settings.
TEST(ServiceConfigs, EqualsWithoutTopicsAndClone) {
  Db a{.Name = "a", .Type = "mysql", .Topics = std::vector<std::string>{"t1"}, .Password = "p"};
  Db b = a.Clone();
  b.Name = "b";
  // Renaming and removing the topics list leaves the records equal without topics, while full
  // Equals sees the difference.
  b.Topics.reset();
  EXPECT_TRUE(a.EqualsWithoutTopics(&b));
  EXPECT_FALSE(a.Equals(&b));
  b.Password = "q";
  EXPECT_FALSE(a.EqualsWithoutTopics(&b));
  EXPECT_FALSE(a.EqualsWithoutTopics(nullptr));

  Cache c{.Name = "c", .Topics = std::vector<std::string>{"t"}, .Addr = "h:1"};
  Cache d = c.Clone();
  d.Name = "d";
  EXPECT_TRUE(c.EqualsWithoutTopics(&d));
  // A single pool field differing is enough to break the topic-free comparison.
  d.Pool.ReadTimeoutSeconds = 3;
  EXPECT_FALSE(c.EqualsWithoutTopics(&d));
}

// The expected strings pin each record's exact layout, including its spacing, absent topics
// printed as [] and a list as space-separated items in brackets, with the password always
// replaced.
TEST(ServiceConfigs, TextFormsHidePasswords) {
  YQKCache y{.Type = "redis",
             .Addr = "h1:6379,h2:6379",
             .Password = "s3cret",
             .PoolNum = 5,
             .Readonly = true};
  EXPECT_EQ(
      y.String(),
      "YQKCache{Type:redis, Addr:h1:6379,h2:6379, Password:******, PoolNum:5, Readonly:true}");

  Db db{.Name = "n",
        .Type = "mysql",
        .Su = "su",
        .Addr = "h:3306",
        .User = "u",
        .Password = "s3cret",
        .Database = "d",
        .Params = "p=1",
        .DBTimeZone = "UTC",
        .Pool = DbPool{1, 2, 3, 4}};
  EXPECT_EQ(db.String(),
            "DB{Name: n, Type: mysql, Su: su, Topics: [], Default: false, Addr: h:3306, User: u, "
            "Password: ******, Database: d, Params: p=1, Debug: false, DBTimeZone :UTC, "
            "Pool :{MaxIdleConns:1 MaxOpenConns:2 MaxIdleTime:3 MaxLifeValue:4} }");

  Cache cache{.Name = "c",
              .Type = "redis",
              .Topics = std::vector<std::string>{"a", "b"},
              .Default = true,
              .Addr = "h:1",
              .Password = "s3cret"};
  cache.Pool.PoolSize = 9;
  EXPECT_EQ(cache.String(),
            "Cache{Name: c, Type: redis, Su: , Topics: [a b], Default: true, Addr: h:1, "
            "Password: ******, Pool:{PoolSize:9 MinIdleConns:0 MaxConnAgeSeconds:0 "
            "PoolTimeoutSeconds:0 IdleTimeoutSeconds:0 DialTimeoutSeconds:0 "
            "ReadTimeoutSeconds:0 WriteTimeoutSeconds:0} }");

  // Printing a record that holds them never shows the password either.
  ServiceConfigs c;
  c.Addressing.Cache = y;
  c.Db = TextKeyMap<Db>{{"main", db}};
  c.Cache = TextKeyMap<Cache>{{"c", cache}};
  // Every verb, the detailed ones included, must keep the secret out of the nested records and
  // show the mask in the compact Password:****** form.
  for (const char* verb : {"%v", "%+v", "%++v", "%#v", "%s"}) {
    const std::string printed = Sprintf(verb, c);
    EXPECT_EQ(printed.find("s3cret"), std::string::npos) << verb << ": " << printed;
    EXPECT_NE(printed.find("Password:******"), std::string::npos) << verb;
  }
}

TEST(ServiceConfigs, Digest) {
  // Two fixed inputs pin the digest's format: 32 lower-case hex characters.
  EXPECT_EQ(GetMD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(GetMD5("abc"), "900150983cd24fb0d6963f7d28e17f72");

  ServiceConfigs c = Populated();
  const std::string md5 = c.MD5String();
  // MD5String hashes exactly the JSON form, so anything that changes that text changes the digest.
  EXPECT_EQ(md5, GetMD5(c.ToJsonBytes().value()));
  EXPECT_EQ(md5.size(), 32u);
  EXPECT_EQ(md5, c.MD5String());
  c.Apm.FileRows = 1;
  // A single small field change is enough to change it.
  EXPECT_NE(md5, c.MD5String());
}

TEST(ServiceConfigs, GenCallbackOptions) {
  using kit::trusk::callback::NewHandlerOptions;
  using kit::trusk::callback::Options;

  // The defaults are pinned first so that each later expectation shows a value taken from the
  // record rather than one left as the default.
  const Options defaults = NewHandlerOptions();
  EXPECT_EQ(defaults.Port, 6060);
  EXPECT_EQ(defaults.CommType, "mesh");
  EXPECT_EQ(defaults.ServerAddress, "http://127.0.0.1:18080");
  EXPECT_EQ(defaults.CallbackPort, 18082);
  EXPECT_FALSE(defaults.EnableClientSideStatusFSM);
  EXPECT_EQ(defaults.ClientSideStatusIntervalMilliseconds, 1000);
  EXPECT_EQ(defaults.ServerHealthCheckAddress, defaults.ServerAddress);
  EXPECT_TRUE(defaults.ExtConfigs.empty());
  EXPECT_EQ(defaults.CallbackHost, "127.0.0.1");

  ServiceConfigs c = Populated();
  c.ClientSideStatusFSM = true;
  c.EnableExecutorLogging = true;
  // ServerHealthCheckAddress left empty: the empty value is set too.
  std::vector<kit::trusk::callback::Option> opts = {kit::trusk::callback::AddExtConfig("early", 1)};
  for (auto& o : c.GenCallbackOptions()) opts.push_back(o);
  opts.push_back(kit::trusk::callback::AddExtConfig("late", 2));
  // GenCallbackOptions does not set the callback host, so an option after it still decides it.
  opts.push_back(kit::trusk::callback::WithCallbackHost("0.0.0.0"));
  const Options o = NewHandlerOptions(opts);

  EXPECT_EQ(o.Port, 6061);
  EXPECT_EQ(o.CallbackPort, 18083);
  EXPECT_EQ(o.ServerAddress, "http://127.0.0.1:18080");
  EXPECT_EQ(o.CommType, "mesh");
  EXPECT_TRUE(o.EnableClientSideStatusFSM);
  EXPECT_EQ(o.ClientSideStatusIntervalMilliseconds, 2000);
  // The record's empty address overwrites the default, which would otherwise equal ServerAddress.
  EXPECT_EQ(o.ServerHealthCheckAddress, "");
  EXPECT_EQ(o.CallbackHost, "0.0.0.0");

  EXPECT_EQ(o.ExtConfigs.count("early"), 0u);  // replaced map
  EXPECT_EQ(std::any_cast<int>(o.ExtConfigs.at("late")), 2);
  // Six entries: the five kExt keys plus late.
  EXPECT_EQ(o.ExtConfigs.size(), 6u);
  // The transaction and service entries point into c, so the options are only valid while c lives.
  EXPECT_EQ(std::any_cast<const Transaction*>(o.ExtConfigs.at(std::string(kExtTransaction))),
            &c.Transaction);
  EXPECT_EQ(std::any_cast<const Service*>(o.ExtConfigs.at(std::string(kExtService))), &c.Service);
  auto ds = std::any_cast<DownstreamMapPtr>(o.ExtConfigs.at(std::string(kExtDownstreamService)));
  ASSERT_NE(ds, nullptr);
  // The downstream entry is compared with c's section by content.
  EXPECT_EQ(*ds, *c.Downstream);
  EXPECT_EQ(std::any_cast<TextKeyMap<std::string>>(o.ExtConfigs.at(std::string(kExtEventKeyMap))),
            *c.EventKey);
  EXPECT_TRUE(std::any_cast<bool>(o.ExtConfigs.at(std::string(kExtEnableExecutorLogging))));

  // Without a downstream section the entry holds no map.
  ServiceConfigs empty;
  // A default record still emits every setting, so Port 0 replaces the default 6060 and the absent
  // downstream section gives a null map pointer.
  const Options e = NewHandlerOptions(empty.GenCallbackOptions());
  EXPECT_EQ(std::any_cast<DownstreamMapPtr>(e.ExtConfigs.at(std::string(kExtDownstreamService))),
            nullptr);
  EXPECT_EQ(e.Port, 0);
}

// Each numeric setting gets a distinct value, so a swap among the rotation fields would fail the
// comparison.
TEST(ServiceConfigs, GenLogConfig) {
  ServiceConfigs c;
  c.Log.LogFileRootPath = "/var/log/app";
  c.Log.LogFile = "svc.log";
  c.Log.MaxSize = 50;
  c.Log.MaxBackups = 3;
  c.Log.MaxDays = 10;
  c.Log.LogLevel = "warn";
  c.Log.Console = false;
  kit::log::Config want;
  want.Rotate = {"/var/log/app", "svc.log", 50, 3, 10};
  want.Level = "warn";
  want.Console = false;
  EXPECT_EQ(c.GenLogConfig(), want);
}

TEST(ServiceConfigs, Lookups) {
  TextKeyMap<std::string> events{{"createqueue", "EV1"}};
  // Only the looked-up key is lower-cased, so CreateQueue finds createqueue; deleteQueue lowers to
  // deletequeue, which is missing, giving empty.
  EXPECT_EQ(GetEventID(events, "CreateQueue"), "EV1");
  EXPECT_EQ(GetEventID(events, "createqueue"), "EV1");
  EXPECT_EQ(GetEventID(events, "deleteQueue"), "");
  EXPECT_EQ(GetEventID(TextMap{}, "x"), "");

  Service s;
  // With no maps set every skip check is false.
  EXPECT_FALSE(s.IsMarkedAsSkippedRemoteCallWrapper("ADDRESSING"));
  s.SkipRemoteCallWrappersMap = TextKeyMap<bool>{{"addressing", true}, {"apm", false}};
  s.SkipHandleInterceptorsMap = TextKeyMap<bool>{{"logging", true}};
  s.SkipRemoteCallInterceptorsMap = TextKeyMap<bool>{{"client-receive", true}};
  EXPECT_TRUE(s.IsMarkedAsSkippedRemoteCallWrapper("ADDRESSING"));
  // A name mapped to false counts as not skipped.
  EXPECT_FALSE(s.IsMarkedAsSkippedRemoteCallWrapper("APM"));
  EXPECT_TRUE(s.IsMarkedAsSkippedHandleInterceptor("Logging"));
  EXPECT_TRUE(s.IsMarkedAsSkippedRemoteCallInterceptor("CLIENT-RECEIVE"));
  // Each check reads its own map: logging is a handle interceptor, not a remote-call one.
  EXPECT_FALSE(s.IsMarkedAsSkippedRemoteCallInterceptor("LOGGING"));

  ServiceConfigs c = Populated();
  // svcB misses, then svcb, the lower-cased key, matches.
  EXPECT_EQ(c.GetDownstreamServiceConfig("svcB").EventID, "E1");  // lower-case fallback
  // A missing entry comes back as a default Downstream with every optional absent.
  Downstream missing = c.GetDownstreamServiceConfig("nope");
  EXPECT_TRUE(missing.EventID.empty());
  EXPECT_FALSE(missing.TimeoutMilliseconds.has_value());
  EXPECT_FALSE(missing.SpecifiedSU.has_value());
  const Downstream empty;
  EXPECT_TRUE(missing.Equals(&empty));
}

TEST(ServiceConfigs, TypedGettersAndDefaults) {
  ServiceConfigs c;
  // With no accessors the default wins and getters return zero.
  EXPECT_EQ(c.DefaultString("k", "def"), "def");  // no accessors
  EXPECT_EQ(c.GetInt64("k"), 0);
  c.IsExistsFn = [](std::string_view k) { return k == "present"; };
  c.GetStringFn = [](std::string_view k) { return "v:" + std::string(k); };
  c.GetInt64Fn = [](std::string_view) { return std::int64_t{42}; };
  // Once IsExistsFn is set it alone decides between the getter's value and the default.
  EXPECT_EQ(c.DefaultString("present", "def"), "v:present");
  EXPECT_EQ(c.DefaultString("absent", "def"), "def");
  EXPECT_EQ(c.DefaultInt64("present", 1), 42);
  EXPECT_EQ(c.DefaultInt64("absent", 1), 1);
  EXPECT_EQ(c.GetString("x"), "v:x");
}

TEST(ServiceConfigs, ProcessStateAndHookRegistry) {
  // The reference starts null only while no earlier test in the process has set it; this test puts
  // null back afterwards.
  EXPECT_EQ(GetServiceConfigs(), nullptr);
  auto cfg = std::make_shared<const ServiceConfigs>(Populated());
  SetServiceConfigs(cfg);
  EXPECT_EQ(GetServiceConfigs(), cfg);
  SetServiceConfigs(nullptr);
  EXPECT_EQ(GetServiceConfigs(), nullptr);

  int which = 0;
  RegisterConfigOnChangeHookFunc(
      "test-hook",
      [&](auto, auto) -> Result<void> {
        which = 1;
        return {};
      },
      true);
  // Registering under the same name replaces the first hook, its IsSync flag included.
  RegisterConfigOnChangeHookFunc(
      "test-hook",
      [&](auto, auto) -> Result<void> {
        which = 2;
        return {};
      },
      false);
  auto hooks = ConfigOnChangeHookFuncs();
  ASSERT_EQ(hooks.count("test-hook"), 1u);
  const ConfigOnChangeHookFunc& h = hooks.at("test-hook");
  EXPECT_EQ(h.Name, "test-hook");
  EXPECT_FALSE(h.IsSync);
  // Calling the stored function runs the second lambda, showing it is the replacement.
  ASSERT_TRUE(h.Func(nullptr, cfg));
  EXPECT_EQ(which, 2);
}

}  // namespace
}  // namespace kit::handler::config
