// AdditionalStandbyUser: every application account, with its grants, copied
// to the HAProxy host.
#include <string>
#include <string_view>
#include <vector>

#include "kit/common/error.h"
#include "kit/log/log.h"
#include "orvix-common/errcode/error_code.h"
#include "velko-binary-operator/pkg/handlers/handlers.h"
#include "velko-binary-operator/pkg/mysql/api_operator.h"
#include "velko-binary-operator/pkg/mysql/db.h"
#include "velko-binary-operator/pkg/utils/sql_text.h"

namespace velko::handlers {

namespace ec = orvix::errcode;
using kit::log::Errorf;
using kit::log::Infof;

namespace {

// The characters of a host name or address pattern: the host goes into
// account names of statements, so nothing else gets that far.
bool IsHostPattern(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == ':' || c == '-' || c == '_' || c == '%';
    if (!ok) return false;
  }
  return true;
}

// Length of the password clause that the server may print right after the
// account in a grant line (" IDENTIFIED BY PASSWORD '...'", " IDENTIFIED VIA
// ... USING '...'"): up to " REQUIRE ", " WITH " or the end, quoted texts
// skipped. 0 when `rest` does not start with one.
std::size_t PasswordClauseLength(std::string_view rest) {
  constexpr std::string_view kIdentified = " IDENTIFIED ";
  if (!rest.starts_with(kIdentified)) return 0;
  std::size_t i = kIdentified.size();
  while (i < rest.size()) {
    if (rest[i] == '\'') {
      for (++i; i < rest.size(); ++i) {
        if (rest[i] == '\\') {
          ++i;
        } else if (rest[i] == '\'') {
          if (i + 1 < rest.size() && rest[i + 1] == '\'') {
            ++i;
          } else {
            break;
          }
        }
      }
      ++i;
      continue;
    }
    const std::string_view tail = rest.substr(i);
    if (tail.starts_with(" REQUIRE ") || tail.starts_with(" WITH ")) return i;
    ++i;
  }
  return rest.size();
}

// The grant line of `user`@`host` rewritten for `user`@`target`. Only the
// account itself is renamed, as the server prints it (`u`@`h`, or 'u'@'h' in
// proxy lines): a schema or table name may hold the host text too ("%" most
// of all). A password clause after the account is left out, so that the copy
// keeps the password it was created with.
std::string CopyGrantLine(std::string_view line, const std::string& user, const std::string& host,
                          const std::string& target) {
  std::vector<std::pair<std::string, std::string>> forms = {
      {mysql::QuoteIdent(user) + "@" + mysql::QuoteIdent(host),
       mysql::QuoteIdent(user) + "@" + mysql::QuoteIdent(target)}};
  if (user.find_first_of("'\\") == std::string::npos) {
    forms.emplace_back("'" + user + "'@'" + host + "'", "'" + user + "'@'" + target + "'");
  }
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    bool replaced = false;
    for (const auto& [from, to] : forms) {
      if (!line.substr(i).starts_with(from)) continue;
      out += to;
      i += from.size();
      i += PasswordClauseLength(line.substr(i));
      replaced = true;
      break;
    }
    if (!replaced) out += line[i++];
  }
  return out;
}

}  // namespace

kit::Result<void> SchemaApiHandler::AdditionalStandbyUser(const StandyUserDTO& req) {
  const std::string trace = TraceId();
  const std::string& target = req.IpOfHaproxy;
  Infof(Ctx, "[%s] additional user for haproxy %s...", trace, target);
  const auto fail = [](const kit::Error& err) {
    return kit::Fail(kit::Errorf(ec::ERROR_CODE_ADDITIONAL_STANDBY_USER_FAILED,
                                 "additional standby user failed, cause: %++v", err));
  };
  if (!IsHostPattern(target)) {
    auto err = kit::PlainErrorf(
        "invalid haproxy host %q: only letters, digits and . : - _ %% are allowed", target);
    Errorf(Ctx, "[%s] additional user for haproxy failed, err=%++v", trace, err);
    return fail(err);
  }

  mysql::ApiOperator op(trace, Pool(), services_->conf);
  auto users = op.QueryAppUsers();
  if (!users) {
    Errorf(Ctx, "[%s] query app users failed, err=%++v", trace, users.error());
    return fail(users.error());
  }
  for (const mysql::UserDTO& u : *users) {
    auto grants = op.QueryPrivileges(u.User, u.Host);
    if (!grants) {
      Errorf(Ctx, "[%s] query privileges for user %s@%s failed, err=%++v", trace, u.User, u.Host,
             grants.error());
      return fail(grants.error());
    }
    auto exists = op.QueryUsers(u.User, target);
    if (!exists) {
      Errorf(Ctx, "[%s] query exists user %s@%s failed, err=%++v", trace, u.User, target,
             exists.error());
      return fail(exists.error());
    }
    if (exists->empty()) {
      if (auto r = op.CreateUser(u.User, req.Password, {target}, false, ""); !r) {
        Errorf(Ctx, "[%s] create user %s@%s failed, err=%++v", trace, u.User, target, r.error());
        return fail(r.error());
      }
    }
    for (const std::string& line : *grants) {
      const std::string statement = CopyGrantLine(line, u.User, u.Host, target);
      if (auto r = op.Exec(statement); !r) {
        Errorf(Ctx, "[%s] grant user %s@%s (%s) failed, err=%++v", trace, u.User, target,
               utils::MaskSqlPasswords(statement), r.error());
        return fail(r.error());
      }
    }
  }
  return {};
}

}  // namespace velko::handlers
