/*
 * Gathers metric lines of the form "name value" and sends them to status management on each tick
 * of the metric schedule. A tick runs collectMetricsAndSendToStatusMgmt, which calls Collect.
 * Collect joins exporter lines, the data folder's device sizes and database lines, in that order.
 * A proxy member reports only a fixed online state. A failed query is logged and gives a fallback
 * value or a missing line; only a failed device query drops the whole batch.
 */
#include "velko-binary-operator/pkg/schedules/ops/metric.h"

#include "kit/common/error.h"
#include "kit/log/log.h"
#include "kit/net/http_client.h"
#include "velko-binary-operator/pkg/mysql/mgr_operator.h"
#include "velko-binary-operator/pkg/remote/client/cluster_client.h"
#include "velko-binary-operator/pkg/utils/disk.h"

namespace velko::schedules::ops {

using kit::log::Errorsf;

namespace {

constexpr std::string_view kStorageSql =
    "select SUM(DATA_LENGTH) as data_length, SUM(INDEX_LENGTH) as index_length from "
    "`information_schema`.Tables";
constexpr std::string_view kMemberStateSql =
    "SELECT member_state FROM `performance_schema`.`replication_group_members` where "
    "member_id=@@server_uuid";
constexpr std::string_view kMaxConnectionsSql = "show variables like 'max_connections';";

// Builds one metric line: Line("x", 5) gives "x 5".
std::string Line(std::string_view name, std::int64_t value) {
  return kit::Sprintf("%s %d", name, value);
}

// Keeps empty pieces: "a,,b" gives {"a", "", "b"}, "a," gives {"a", ""}, and an empty text gives
// {""}.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

// Codes 0 to 4 match the group member states; any other text, empty included, gives 99, the same
// code used elsewhere for an unknown state.
std::int64_t MemberStateCode(std::string_view state) {
  if (state == "OFFLINE") return 0;
  if (state == "RECOVERING") return 1;
  if (state == "ONLINE") return 2;
  if (state == "UNREACHABLE") return 3;
  if (state == "ERROR") return 4;
  return 99;
}

// Keeps only lines of exactly two space-separated fields whose name exactly matches one in the
// comma list. With wanted "a,b", the body "# a\na 1\nb 2 3\nc 4" gives {"a 1"}. A space after a
// comma in `wanted`, or a label holding a space, stops a match.
std::vector<std::string> FilterExporterLines(std::string_view body, std::string_view wanted) {
  const std::vector<std::string_view> names = Split(wanted, ',');
  std::vector<std::string> out;
  for (std::string_view line : Split(body, '\n')) {
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string_view> fields = Split(line, ' ');
    if (fields.size() != 2) continue;
    for (std::string_view n : names) {
      if (fields[0] == n) {
        out.emplace_back(line);
        break;
      }
    }
  }
  return out;
}

// The sums cover every table the server lists. An empty result is an error, and `length` is data
// plus index.
kit::Result<MetricOperator::Storage> MetricOperator::QueryStorage() const {
  auto rows = query(kStorageSql);
  if (!rows) return kit::Fail(rows.error());
  if (rows->empty()) return kit::Fail(kit::PlainErrorf("sql: no rows in result set"));
  Storage s;
  mysql::RowScan scan(rows->Data.front());
  scan.Int(s.data_length).Int(s.index_length);
  if (!scan.ok()) return kit::Fail(kit::PlainErrorf("%s", scan.error()));
  s.length = s.data_length + s.index_length;
  return s;
}

kit::Result<std::int64_t> MetricOperator::QueryMemberState() const {
  auto rows = query(kMemberStateSql);
  if (!rows) return kit::Fail(rows.error());
  // No row means this server is not in the group's member list; that is reported as the unknown
  // code 99, not as an error.
  if (rows->empty()) return std::int64_t{99};
  std::string state;
  mysql::RowScan scan(rows->Data.front());
  scan.NullText(state);
  if (!scan.ok()) return kit::Fail(kit::PlainErrorf("%s", scan.error()));
  return MemberStateCode(state);
}

kit::Result<std::string> MetricOperator::QueryMaxConnections() const {
  auto rows = query(kMaxConnectionsSql);
  if (!rows) {
    Errorsf("exec %s failed, err=%++v", kMaxConnectionsSql, rows.error());
    return kit::Fail(rows.error());
  }
  // No such variable gives an empty value rather than an error; the value is the second column.
  if (rows->empty()) return std::string();
  std::string name, value;
  mysql::RowScan scan(rows->Data.front());
  scan.NullText(name).NullText(value);
  if (!scan.ok()) return kit::Fail(kit::PlainErrorf("%s", scan.error()));
  return value;
}

std::vector<std::string> MetricCollector::getMetricsFromExportor() const {
  const config::Store& conf = *deps_.conf;
  kit::net::HttpClient client;
  kit::net::HttpClient::Request req;
  req.url = conf.GetString("ops.exportor_url");
  auto resp = client.Do(req, deps_.exporter_timeout);
  if (!resp) {
    Errorsf("get metrics from exportor failed, err=%++v", resp.error().ToError());
    // An unreachable exporter only empties this part; the device and database metrics are still
    // collected.
    return {};
  }
  // Whatever the status: an exporter answering 500 may still print metrics.
  return FilterExporterLines(resp->body, conf.GetString("ops.export_metrics"));
}

std::vector<std::string> MetricCollector::getMetricsFromDatabase() const {
  const config::Store& conf = *deps_.conf;
  MetricOperator op("metric", deps_.pool);
  std::vector<std::string> out;

  auto storage = op.QueryStorage();
  MetricOperator::Storage s;
  // On failure `s` stays default-constructed, so the three storage lines are still sent.
  if (!storage) {
    Errorsf("query storage from database failed, err=%++v", storage.error());
  } else {
    s = *storage;
  }
  out.push_back(Line("mysql_global_storage_size", s.length));
  out.push_back(Line("mysql_global_data_storage_size", s.data_length));
  out.push_back(Line("mysql_global_index_storage_size", s.index_length));

  auto max_conn = op.QueryMaxConnections();
  if (!max_conn) {
    Errorsf("query max connections from database failed, err=%++v", max_conn.error());
  }
  out.push_back(kit::Sprintf("%s %s", "mysql_global_variables_max_connections",
                             max_conn ? *max_conn : std::string()));

  // Outside a cluster, the state is 2 when the max_connections query succeeded and 4 when it
  // failed; this stands in for reachability.
  if (conf.GetString("cluster_type") != common::kClusterTypeCluster) {
    out.push_back(Line("mysql_member_state_of_mgr", max_conn ? 2 : 4));
    return out;
  }
  const common::Member own = deps_.members->CurrentMember();
  // A standby reports its state and delay from the member cache, not from its own server.
  if (own.Role == common::kRoleStandby) {
    out.push_back(Line("mysql_member_state_of_mgr", MemberStateCode(own.MemberState)));
    out.push_back(Line("mysql_global_variables_innodb_replication_delay", own.GtidGap));
    return out;
  }
  auto state = op.QueryMemberState();
  if (!state) Errorsf("query member state of mysql failed, err=%v", state.error());
  out.push_back(Line("mysql_member_state_of_mgr", state ? *state : 99));
  auto gap = mysql::MgrOperator("Database", deps_.pool).QueryGtidGap();
  // When the gap query fails, the delay line is left out rather than sent with a fallback.
  if (!gap) {
    Errorsf("query gtid state of mysql failed, err=%v", gap.error());
  } else {
    out.push_back(Line("mysql_global_variables_innodb_replication_delay", *gap));
  }
  return out;
}

std::optional<std::vector<std::string>> MetricCollector::Collect() const {
  if (deps_.members->CurrentMember().Role == common::kRoleProxy) {
    return std::vector<std::string>{Line("mysql_member_state_of_mgr", 2)};
  }
  std::vector<std::string> out = getMetricsFromExportor();
  auto device = utils::QueryDeviceStorage(deps_.conf->GetString("mysql.data_dir"));
  // Without the device sizes nothing is sent on this tick; the exporter lines gathered so far are
  // dropped.
  if (!device) return std::nullopt;
  out.push_back(Line("global_storage_size", device->Space));
  out.push_back(Line("used_storage_size", device->UsedSpace));
  for (auto& l : getMetricsFromDatabase()) out.push_back(std::move(l));
  return out;
}

void MetricCollector::collectMetricsAndSendToStatusMgmt() const {
  auto lines = Collect();
  if (!lines) return;
  // A new client is built on each tick, and a failed send is only logged.
  remote::client::ClusterClient client(*deps_.conf, *deps_.members, *deps_.params);
  if (auto r = client.SendMetrics(*lines); !r) {
    Errorsf("send metrics to status mgmt failed, err=%++v", r.error());
  }
}

kit::Result<SchedulePtr> NewMetricSchedule(const config::Store& conf, MetricDeps deps,
                                           std::shared_ptr<Clock> clock) {
  // The task lambda shares the collector, so it lives as long as the schedule; the tick period
  // comes from schedule.metric.
  auto collector = std::make_shared<const MetricCollector>(std::move(deps));
  return NewSchedule(std::string(kMetric), conf, "schedule.metric",
                     [collector] { collector->collectMetricsAndSendToStatusMgmt(); },
                     std::move(clock));
}

}  // namespace velko::schedules::ops
