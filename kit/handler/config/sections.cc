// The sections' own behaviour: the skip maps of the service section, its
// JSON form, and the text forms of the database and cache sections that hide
// their passwords.

#include "kit/handler/config/sections.h"

#include <string>
#include <vector>

#include "kit/common/json_value.h"
#include "kit/common/text.h"

namespace kit::handler::config {

namespace {

bool MarkedInSkipMap(const BoolMap& m, std::string_view name) {
  if (!m) return false;
  auto it = m->find(ToLower(name));
  return it != m->end() && it->second;
}

// An absent list prints as an empty one in the text forms.
const std::vector<std::string>& ListOrEmpty(const TextList& l) {
  static const std::vector<std::string> kEmpty;
  return l ? *l : kEmpty;
}

void PrintText(kit::FormatState& st, const std::string& text) {
  // The text form replaces the record's fields whatever the verb, so a
  // detailed or field-by-field print cannot show the password either.
  FormatSpec saved = st.fs;
  st.fs = FormatSpec{};
  st.fs.width = saved.width;
  st.fs.minus = saved.minus;
  fmt_detail::PrintString(st, text);
  st.fs = saved;
}

}  // namespace

// ---- Service -----------------------------------------------------------------

void KitToJson(nlohmann::ordered_json& out, const Service& v) {
  out = kit::json::Value::object();
  ForEachField<Service>([&](const auto& f) {
    const auto& fv = v.*(f.member);
    if (f.flags & kit::kOmitEmpty) {
      if (kit::json::detail::IsEmpty(fv)) return;
      if constexpr (fmt_detail::IsOptional<std::remove_cvref_t<decltype(fv)>>::value) {
        if (fv->empty()) return;
      }
    }
    out[std::string(f.key)] = kit::json::ToValue(fv);
  });
}

bool Service::IsMarkedAsSkippedHandleInterceptor(std::string_view name) const {
  return MarkedInSkipMap(SkipHandleInterceptorsMap, name);
}

bool Service::IsMarkedAsSkippedRemoteCallWrapper(std::string_view name) const {
  return MarkedInSkipMap(SkipRemoteCallWrappersMap, name);
}

bool Service::IsMarkedAsSkippedRemoteCallInterceptor(std::string_view name) const {
  return MarkedInSkipMap(SkipRemoteCallInterceptorsMap, name);
}

// ---- Text forms that hide passwords -----------------------------------------

std::string YQKCache::String() const {
  return Sprintf("YQKCache{Type:%s, Addr:%s, Password:******, PoolNum:%d, Readonly:%++v}", Type,
                 Addr, PoolNum, Readonly);
}

void KitFormat(kit::FormatState& st, const YQKCache& v) { PrintText(st, v.String()); }

std::string Db::String() const {
  return Sprintf(
      "DB{Name: %s, Type: %s, Su: %s, Topics: %++v, Default: %++v, Addr: %s, User: %s, "
      "Password: ******, Database: %s, Params: %s, Debug: %++v, DBTimeZone :%++v, Pool :%++v }",
      Name, Type, Su, ListOrEmpty(Topics), Default, Addr, User, Database, Params, Debug, DBTimeZone,
      Pool);
}

void KitFormat(kit::FormatState& st, const Db& v) { PrintText(st, v.String()); }

bool Db::EqualsWithoutTopics(const Db* o) const {
  return o != nullptr && Type == o->Type && Su == o->Su && Default == o->Default &&
         Addr == o->Addr && User == o->User && ServerCACertFile == o->ServerCACertFile &&
         ClientCertFile == o->ClientCertFile && ClientPriKeyFile == o->ClientPriKeyFile &&
         Password == o->Password && Database == o->Database && Params == o->Params &&
         Debug == o->Debug && DBTimeZone == o->DBTimeZone && Pool == o->Pool;
}

std::string Cache::String() const {
  return Sprintf(
      "Cache{Name: %s, Type: %s, Su: %s, Topics: %++v, Default: %++v, Addr: %s, "
      "Password: ******, Pool:%++v }",
      Name, Type, Su, ListOrEmpty(Topics), Default, Addr, Pool);
}

void KitFormat(kit::FormatState& st, const Cache& v) { PrintText(st, v.String()); }

bool Cache::EqualsWithoutTopics(const Cache* o) const {
  return o != nullptr && Type == o->Type && Su == o->Su && Default == o->Default &&
         Addr == o->Addr && Password == o->Password && Pool == o->Pool;
}

}  // namespace kit::handler::config
