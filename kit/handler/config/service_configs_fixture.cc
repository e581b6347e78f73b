/*
 * Builds one ServiceConfigs with values in most sections for the tests to share; each call returns
 * a fresh record, so a test can change its copy and compare it with another call's.
 */
#include "kit/handler/config/service_configs_fixture.h"

namespace kit::handler::config::testdata {

ServiceConfigs Populated() {
  ServiceConfigs c;
  c.ServerAddress = "http://127.0.0.1:18080";
  c.Port = 6061;
  c.CallbackPort = 18083;
  c.CommType = "mesh";
  c.Service.ServiceID = "svc";
  c.Service.Org = "org";
  c.Service.SkipRemoteCallWrappersMap = TextKeyMap<bool>{{"addressing", true}};
  c.Service.CustomServiceConfiguration = TextKeyMap<Service>{{"ev1", Service{.Su = "su1"}}};
  c.ClientSideStatusIntervalMilliseconds = 2000;
  c.Log.LogFile = "app.log";
  c.Log.MaskRules = std::vector<std::string>{"password|password"};
  c.Db = TextKeyMap<Db>{
      {"main", Db{.Name = "main", .Topics = std::vector<std::string>{"t1"}, .Password = "secret"}}};
  c.Transaction.TransactionServer.AddressURL = "http://dxc";
  c.Addressing.RandomElementIDMap = TextKeyMap<std::int64_t>{{"e1", 3}};
  Downstream d;
  d.EventID = "E1";
  d.TimeoutMilliseconds = 3000;
  // Sets the optional to a present false, which encodes and compares unlike an absent one.
  d.EnableLogging = false;
  d.PassThroughHeaderKey.List = std::vector<std::string>{"x-h"};
  // The lower-case key lets lookups by mixed-case names reach this entry through the lower-case
  // fallback.
  c.Downstream = TextKeyMap<Downstream>{{"svcb", d}};
  c.EventKey = TextKeyMap<std::string>{{"create", "EV01"}};
  return c;
}

}  // namespace kit::handler::config::testdata
