// The base of every service handler class.
//
// Per incoming message the executor makes a fresh object of the route's
// handler class, fills it through the setters (remote call, language,
// context, body, extended configuration, validation settings, topic
// attributes, request headers), validates the decoded parameter, runs the
// hooks around the handler method, and reads the reply headers and the
// discard mark afterwards. A handler class derives from Handler and lists its
// methods with KIT_METHODS (kit/handler/base/method.h); it may override any
// hook and HandlerName.
//
// Hook values are type-erased as AnyValue: the request is the decoded
// parameter of the method (an AnyValue holding the parameter object itself,
// also when the method takes it by reference or by pointer), the response the
// method's result. A hook may return another AnyValue in place of the
// response; the executor encodes whatever it returns. Errors travel as
// std::optional<kit::Error>: none means success.
//
// Threads: the executor uses a handler object from one thread. A method that
// starts threads of its own may share the object: the request-header and
// reply-header maps are then guarded by the object's two reader-writer locks
// (readers shared; AddResponseHeader and the deletes exclusive; a Range walk
// holds the shared lock while it calls the function, which must not change
// that map). Whole-map get and set, the topic attributes, the body and the
// flags take no lock; they are set before the method runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "kit/common/format.h"
#include "kit/common/message.h"
#include "kit/common/result.h"
#include "kit/contexts/context.h"
#include "kit/contexts/handler_contexts.h"
#include "kit/handler/base/validation_types.h"
#include "kit/handler/config/service_configs.h"
#include "kit/handler/remote/call_inc.h"
#include "kit/trusk/callback/options.h"

namespace kit::codec {
class CodecValue;
}  // namespace kit::codec

namespace kit::handler {

// A value of any type, shared by its copies (a handle, like a shared_ptr:
// const access still reaches the object mutably). It knows its type and how
// to present itself to a codec. Made with AnyValue::Of (method.h); a
// default-made AnyValue is absent.
class AnyValue {
 public:
  struct Ops {
    const std::type_info* type;
    codec::CodecValue (*to_codec)(const void* p);
  };

  AnyValue() = default;
  AnyValue(std::shared_ptr<void> holder, const Ops* ops) : holder_(std::move(holder)), ops_(ops) {}

  // A value holding a copy (or the moved object) of `v` (defined in method.h).
  template <class T>
  static AnyValue Of(T&& v);

  bool has_value() const { return holder_ != nullptr; }
  const std::type_info& type() const { return ops_ ? *ops_->type : typeid(void); }
  void* get() const { return holder_.get(); }

  // The object when it is exactly a T; null otherwise.
  template <class T>
  T* As() const {
    return ops_ != nullptr && *ops_->type == typeid(T) ? static_cast<T*>(holder_.get()) : nullptr;
  }

  // The value for an encoder; valid while this AnyValue (or a copy) lives.
  // Absent stays absent; a null pointer, smart pointer or empty optional is
  // presented as a JSON null value (so the JSON codec writes "null"); a
  // present one as what it refers to.
  codec::CodecValue ToCodecValue() const;

  // Prints as the value it holds; absent as <nil>.
  friend void KitFormat(FormatState& st, const AnyValue& v);

 private:
  std::shared_ptr<void> holder_;
  const Ops* ops_ = nullptr;
};

// What a handler method (or a two-result post hook) returns: its first result
// (absent when the method has none) and its error.
struct CallResult {
  AnyValue response;
  std::optional<Error> error;
};

// The remote-call implementation handed to every handler.
using remote::CallIncPtr;

// The contract the executor requires of a handler object.
class HandlerInterface {
 public:
  virtual ~HandlerInterface() = default;

  virtual std::string GetCurrentSU() const = 0;
  virtual StringMapPtr GetRequestHeader() const = 0;
  virtual StringMapPtr GetResponseHeader() const = 0;
  virtual bool IsDiscardResponse() const = 0;
  // One parameter and a result: may replace the response and the error.
  virtual CallResult PostHandleV1(const AnyValue& request, AnyValue response,
                                  std::optional<Error> err) = 0;
  // No parameter and a result.
  virtual CallResult PostHandleV2(AnyValue response, std::optional<Error> err) = 0;
  // One parameter and no result.
  virtual std::optional<Error> PostHandleV3(const AnyValue& request, std::optional<Error> err) = 0;
  // No parameter and no result.
  virtual std::optional<Error> PostHandleV4(std::optional<Error> err) = 0;
  virtual Result<void> PreHandle(const AnyValue& request) = 0;
  virtual void SetBody(std::string body) = 0;
  virtual void SetCombineErrors(bool combine) = 0;
  virtual void SetContext(Context ctx) = 0;
  virtual void SetCustomValidationRegisterFunctions(
      std::vector<CustomValidationRegisterFunc> functions) = 0;
  virtual void SetExtConfigs(const trusk::callback::ExtConfigMap& ext) = 0;
  virtual void SetLang(std::string lang) = 0;
  virtual void SetRemoteCall(CallIncPtr remote_call) = 0;
  virtual void SetRequestHeader(StringMapPtr header) = 0;
  virtual void SetServiceConfig(const config::Service* service) = 0;
  virtual void SetTopicAttributes(StringMapPtr attributes) = 0;
  virtual Result<void> Validation(const RequestValue& request) = 0;
};

class Handler : public HandlerInterface {
 public:
  // The request's language.
  std::string Lang;
  // The request context; carries the HandlerContexts under "HANDLER_CONTEXTS".
  Context Ctx;
  // Report every validation message instead of the first.
  bool CombineErrors = false;
  bool DiscardResponseFlag = false;
  // The service record, or null.
  const config::Service* ServiceConfig = nullptr;
  // The raw request body.
  std::string Body;
  CallIncPtr RemoteCallInc;
  std::vector<CustomValidationRegisterFunc> CustomValidationRegisterFunctions;

  Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  ~Handler() override = default;

  // The display name in route log lines; none means the class name.
  virtual std::optional<std::string> HandlerName() const { return std::nullopt; }

  // ---- Setters (no lock) ----
  void SetBody(std::string body) override { Body = std::move(body); }
  void SetCombineErrors(bool combine) override { CombineErrors = combine; }
  void SetContext(Context ctx) override { Ctx = std::move(ctx); }
  void SetCustomValidationRegisterFunctions(
      std::vector<CustomValidationRegisterFunc> functions) override {
    CustomValidationRegisterFunctions = std::move(functions);
  }
  // Takes the service record from the entry "service" (a const Service*, or
  // a Service*) when there is one; otherwise keeps the current record.
  void SetExtConfigs(const trusk::callback::ExtConfigMap& ext) override;
  void SetLang(std::string lang) override { Lang = std::move(lang); }
  void SetRemoteCall(CallIncPtr remote_call) override { RemoteCallInc = std::move(remote_call); }
  void SetRequestHeader(StringMapPtr header) override {
    request_header_ = std::move(header);
    request_header_shared_ = false;
  }
  // Reads the request's own map in place instead of a copy: the handler
  // copies it before its first change (DeleteRequestHeader) and before it
  // hands the map out (GetRequestHeader), so neither reaches the request.
  // The map must not change while the handler reads it.
  void ShareRequestHeader(StringMapPtr header) {
    request_header_ = std::move(header);
    request_header_shared_ = request_header_ != nullptr;
  }
  void SetResponseHeader(StringMapPtr header) { response_header_ = std::move(header); }
  void SetServiceConfig(const config::Service* service) override { ServiceConfig = service; }
  void SetTopicAttributes(StringMapPtr attributes) override {
    topic_attributes_ = std::move(attributes);
  }
  // Set by the executor when the framework was started with
  // "defaultEnableValidation": validation then runs also without a service
  // record.
  void SetDefaultEnableValidation(bool on) { default_enable_validation_ = on; }
  // Set by the executor with the custom functions: the route's name for
  // that set of functions (router::CustomValidationOptions::RuleSetID).
  // Validators holding custom functions are cached under it; without one
  // (0) they are made for the one validation.
  void SetCustomValidationRuleSet(std::uint64_t id) { custom_validation_rule_set_ = id; }

  // ---- Hooks ----
  Result<void> PreHandle(const AnyValue& request) override;
  CallResult PostHandleV1(const AnyValue& request, AnyValue response,
                          std::optional<Error> err) override;
  CallResult PostHandleV2(AnyValue response, std::optional<Error> err) override;
  std::optional<Error> PostHandleV3(const AnyValue& request, std::optional<Error> err) override;
  std::optional<Error> PostHandleV4(std::optional<Error> err) override;
  // No value: no error. No service record (and validation not forced): a
  // debug line and no error. Otherwise the request's validator runs with this
  // handler's language, combine flag and custom functions.
  Result<void> Validation(const RequestValue& request) override;

  // ---- Request headers ----
  StringMapPtr GetRequestHeader() const override;
  void RangeRequestHeader(
      const std::function<void(const std::string&, const std::string&)>& fn) const;
  // A new map with the same entries; null when the map is absent.
  StringMapPtr CloneRequestHeader() const;
  std::pair<std::string, bool> GetRequestHeaderValWithKey(std::string_view key) const;
  std::string GetRequestHeaderValWithKeySilence(std::string_view key) const;
  // The value under key1 when present (even empty), else under key2.
  std::string GetRequestHeaderValWithKeyEitherSilence(std::string_view key1,
                                                      std::string_view key2) const;
  // The first entry, in key order, whose key equals `key` under case folding.
  std::pair<std::string, bool> GetRequestHeaderValWithKeyIgnoreCase(std::string_view key) const;
  std::string GetRequestHeaderValWithKeyIgnoreCaseSilence(std::string_view key) const;
  bool IsRequestHeaderExistsKey(std::string_view key) const;
  bool IsRequestHeaderExistsKeyIgnoreCase(std::string_view key) const;
  void DeleteRequestHeader(std::string_view key);
  // "[k:v k2:v2]"; empty text when the map is absent.
  std::string RequestHeaderToString() const;

  // ---- Reply headers ----
  StringMapPtr GetResponseHeader() const override { return response_header_; }
  // Creates the map on first use.
  void AddResponseHeader(std::string_view key, std::string_view value);
  void RangeResponseHeader(
      const std::function<void(const std::string&, const std::string&)>& fn) const;
  StringMapPtr CloneResponseHeader() const;
  std::pair<std::string, bool> GetResponseHeaderValWithKey(std::string_view key) const;
  std::string GetResponseHeaderValWithKeySilence(std::string_view key) const;
  std::string GetResponseHeaderValWithKeyEitherSilence(std::string_view key1,
                                                       std::string_view key2) const;
  std::pair<std::string, bool> GetResponseHeaderValWithKeyIgnoreCase(std::string_view key) const;
  void DeleteResponseHeader(std::string_view key);
  std::string ResponseHeaderToString() const;

  // ---- Topic attributes (no lock; empty text when absent) ----
  StringMapPtr GetTopicAttributes() const { return topic_attributes_; }
  std::string GetMsgTopicType() const { return TopicValue(topic::kType); }
  std::string GetMsgTopicID() const { return TopicValue(topic::kId); }
  std::string GetSourceORG() const { return TopicValue(topic::kSrcOrg); }
  std::string GetSourceWKS() const { return TopicValue(topic::kSrcWks); }
  std::string GetSourceENV() const { return TopicValue(topic::kSrcEnv); }
  std::string GetSourceAZ() const { return TopicValue(topic::kSrcAz); }
  std::string GetSourceServiceID() const { return TopicValue(topic::kSrcSvrId); }
  std::string GetSourceSU() const { return TopicValue(topic::kSrcSu); }
  std::string GetSourceNodeID() const { return TopicValue(topic::kSrcNodeId); }
  std::string GetSourceInstanceID() const { return TopicValue(topic::kSrcInsId); }

  // ---- Other accessors ----
  // The header "_currentSu" when the request has it; otherwise the topic
  // attribute "dstSu" (else "dstDcn"), falling back to the service record's
  // Su when that is empty or there are no topic attributes.
  std::string GetCurrentSU() const override;
  contexts::HandlerContextsPtr GetHandlerContexts() const;
  std::string GetTraceID() const;
  const std::string& RequestBody() const { return Body; }
  // Marks the reply to be discarded (the executor adds "_DISCARD_RESPONSE").
  void DiscardResponse() { DiscardResponseFlag = true; }
  bool IsDiscardResponse() const override { return DiscardResponseFlag; }
  // Adds the reply header "_dxc_." + key, which the transaction layer passes
  // on to the coordinator.
  void AddRootKVToSecondStageMethod(std::string_view key, std::string_view value);

  // Fills an outgoing request's pass-through header list from this request:
  // the span contexts' list, then (when a service key is given) the
  // downstream entry's list; when the list is then non-empty, repeated keys
  // are removed and `original_header` receives a copy of the request headers.
  void FillingPassThroughHeaderKeyListIfNecessary(const std::string* service_key,
                                                  std::vector<std::string>& list,
                                                  StringMapPtr& original_header) const;

  // Remote calls: each prepares the request (drops "_currentSu" from its
  // header, sets the service record, fills the pass-through header list with
  // the service key where one is given) and forwards to RemoteCallInc, which
  // must be set. ReplyTo forwards unchanged.
  using RequestPtr = client::mesh::RequestPtr;
  using CallOptions = std::vector<client::mesh::CallOption>;
  remote::SyncResult SyncCall(const Context& ctx, const std::string& dst_su,
                              const std::string& service_key, const RequestPtr& req,
                              codec::CodecValue response, const CallOptions& opts = {});
  Result<void> AsyncCall(const Context& ctx, const std::string& dst_su,
                         const std::string& service_key, const RequestPtr& req,
                         const CallOptions& opts = {});
  remote::SyncResult SemiSyncCall(const Context& ctx, const std::string& dst_su,
                                  const std::string& service_key, const RequestPtr& req,
                                  codec::CodecValue response, const CallOptions& opts = {});
  remote::SyncResult SyncCallw(const Context& ctx, const std::string& element_type,
                               const std::string& element_id, const std::string& service_key,
                               const RequestPtr& req, codec::CodecValue response,
                               const CallOptions& opts = {});
  Result<void> AsyncCallw(const Context& ctx, const std::string& element_type,
                          const std::string& element_id, const std::string& service_key,
                          const RequestPtr& req, const CallOptions& opts = {});
  remote::SyncResult SemiSyncCallw(const Context& ctx, const std::string& element_type,
                                   const std::string& element_id, const std::string& service_key,
                                   const RequestPtr& req, codec::CodecValue response,
                                   const CallOptions& opts = {});
  remote::SyncResult SyncCalls(const Context& ctx, const RequestPtr& req,
                               codec::CodecValue response, const CallOptions& opts = {});
  Result<void> AsyncCalls(const Context& ctx, const RequestPtr& req, const CallOptions& opts = {});
  remote::SyncResult SemiSyncCalls(const Context& ctx, const RequestPtr& req,
                                   codec::CodecValue response, const CallOptions& opts = {});
  Result<void> ReplyTo(const Context& ctx, const client::mesh::ResponsePtr& resp);

 private:
  std::string TopicValue(std::string_view key) const;
  void PrepareRemoteCall(const RequestPtr& req, const std::string* service_key) const;

  StringMapPtr topic_attributes_;
  // Mutable: a shared map is replaced by the handler's own copy on first
  // hand-out (GetRequestHeader is const).
  mutable StringMapPtr request_header_;
  mutable bool request_header_shared_ = false;  // request_header_ is the request's
  mutable std::shared_mutex request_header_mu_;
  StringMapPtr response_header_;
  mutable std::shared_mutex response_header_mu_;
  bool default_enable_validation_ = false;
  std::uint64_t custom_validation_rule_set_ = 0;
};

// ---- Pass-through header lists -------------------------------------------------

// Appends to `list` the keys of the request's span contexts (the text split at
// every ",", parts kept as they are) and, when `service_key` is given, the
// pass-through list of that downstream entry. Nothing without a record.
void AppendPassThroughHeaderKeys(const contexts::HandlerContexts* hc,
                                 const std::string* service_key, std::vector<std::string>& list);

// The list without repeated keys: first occurrences, in order.
std::vector<std::string> RemoveDuplicateValues(const std::vector<std::string>& list);

// A copy of the entry under `key`, else under the lower-cased key, else none.
std::optional<config::Downstream> GetDownstreamServiceConfig(const config::DownstreamMap* map,
                                                             std::string_view key);

}  // namespace kit::handler

namespace kit::handler {
class MethodTable;
// The tag by which a class's method table is found (kit/handler/base/method.h).
template <class H>
struct ClassTag;
}  // namespace kit::handler

// KIT_METHODS_DECL(Class): declares the method table of Class; stands after
// the class in its own namespace, in the class's header.
#define KIT_METHODS_DECL(Cls)                                                          \
  const ::kit::handler::MethodTable& KitHandlerMethods(::kit::handler::ClassTag<Cls>); \
  static_assert(true)
