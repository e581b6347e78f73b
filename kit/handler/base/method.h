// Handler method tables: how a handler class describes its methods to the
// route table and the executor.
//
// A handler class lists the methods that routes may name, once, next to the
// class and in the class's own namespace (the table is found by
// argument-dependent lookup, like KIT_RECORD):
//
//   class QueueHandler : public kit::handler::Handler {
//    public:
//     kit::Result<QueueResult> CreateQueues(const CreateQueuesRequest& req);
//     kit::Result<void> Ping();
//   };
//   KIT_METHODS_DECL(QueueHandler);                    // in the header
//   KIT_METHODS(QueueHandler, CreateQueues, Ping);     // in one source file
//
// A handler method takes no parameter or one (by value, by reference or by
// pointer) and returns kit::Result<R> or kit::Result<void>; the error is the
// method's error result. Methods with more parameters may be listed too: the
// route table refuses them when a route names one. From each member-function
// pointer the table keeps the method's name, its parameter and result type
// names, and the closures the executor calls: make a fresh parameter object,
// decode a body into it, validate it through the handler's Validation, call
// the method on a handler object, and encode a result.
//
// Tables are built once, on first use, and only read afterwards; every
// operation here is safe from any thread (the handler object and the
// parameter belong to one request).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "kit/codec/codec.h"
#include "kit/common/result.h"
#include "kit/handler/base/handler.h"
#include "kit/validation/validation.h"

namespace kit::handler {

namespace detail {

// The spelled name of a type, as the compiler writes it.
template <class T>
constexpr std::string_view TypeNameOf() {
  std::string_view p = __PRETTY_FUNCTION__;
  std::size_t b = p.find("T = ");
  if (b == std::string_view::npos) return "?";
  b += 4;
  std::size_t e = p.find(';', b);
  if (e == std::string_view::npos) e = p.rfind(']');
  return p.substr(b, e - b);
}

// The name after the last "::" that is not inside template arguments.
std::string UnqualifiedName(std::string_view name);

template <class T>
struct ResultOf {
  static constexpr bool kIsResult = false;
};
template <class T>
struct ResultOf<std::expected<T, Error>> {
  static constexpr bool kIsResult = true;
  using type = T;
};

template <class M>
struct MemberTraits {
  static constexpr bool kIsMember = false;
};
#define KIT_METHOD_TRAITS_(QUAL)                        \
  template <class R, class C, class... A>               \
  struct MemberTraits<R (C::*)(A...) QUAL> {            \
    static constexpr bool kIsMember = true;             \
    using Return = R;                                   \
    using Class = C;                                    \
    using Args = std::tuple<A...>;                      \
    static constexpr std::size_t kArity = sizeof...(A); \
  };
KIT_METHOD_TRAITS_()
KIT_METHOD_TRAITS_(const)
KIT_METHOD_TRAITS_(noexcept)
KIT_METHOD_TRAITS_(const noexcept)
KIT_METHOD_TRAITS_(&)
KIT_METHOD_TRAITS_(const&)
#undef KIT_METHOD_TRAITS_

// The object a parameter is decoded into: P for P, P&, const P& and P*.
template <class A>
struct ParamStorage {
  using type = std::remove_cvref_t<A>;
};
template <class P>
struct ParamStorage<P*> {
  using type = std::remove_cv_t<P>;
};
template <class P>
struct ParamStorage<P* const> {
  using type = std::remove_cv_t<P>;
};

template <class T>
struct Pointee {
  using type = void;
  static constexpr bool kIsPointer = false;
};
template <class T>
struct Pointee<T*> {
  using type = std::remove_cv_t<T>;
  static constexpr bool kIsPointer = true;
};
template <class T>
struct Pointee<std::shared_ptr<T>> {
  using type = std::remove_cv_t<T>;
  static constexpr bool kIsPointer = true;
};
template <class T, class D>
struct Pointee<std::unique_ptr<T, D>> {
  using type = std::remove_cv_t<T>;
  static constexpr bool kIsPointer = true;
};
template <class T>
struct Pointee<std::optional<T>> {
  using type = T;
  static constexpr bool kIsPointer = true;
};

template <class T>
codec::CodecValue ToCodec(const void* p) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (Pointee<T>::kIsPointer) {
    using P = typename Pointee<T>::type;
    if (!v) {
      static const std::optional<P> kNull;
      return codec::ValueOf(kNull);
    }
    return codec::ValueOf(*v);
  } else {
    return codec::ValueOf(v);
  }
}

template <class T>
const AnyValue::Ops* AnyOps() {
  static const AnyValue::Ops ops{&typeid(T), &ToCodec<T>};
  return &ops;
}

template <class P>
Result<void> ValidateErased(const void* p, const ValidationSettings& settings) {
  return kit::validation::ValidateValue<P>(*static_cast<const P*>(p), settings);
}

}  // namespace detail

template <class T>
AnyValue AnyValue::Of(T&& v) {
  using U = std::decay_t<T>;
  return AnyValue(std::make_shared<U>(std::forward<T>(v)), detail::AnyOps<U>());
}

// The encoding of a method's (or a hook's) result with `encoder`: absent
// encodes as the encoder writes no value (no bytes); a null pointer or empty
// optional as a JSON null value; anything else as the value.
Result<std::string> EncodeValue(const codec::Encoder& encoder, const AnyValue& value);

// One handler method.
class MethodInfo {
 public:
  struct Ops {
    AnyValue (*new_param)();
    Result<void> (*decode)(const codec::Decoder& decoder, std::string_view body,
                           const AnyValue& param);
    RequestValue (*request)(const AnyValue& param);
    CallResult (*invoke)(Handler& handler, const AnyValue& param);
  };

  MethodInfo(std::string name, std::vector<std::string> in_params,
             std::vector<std::string> out_params, const Ops* ops)
      : name_(std::move(name)),
        in_params_(std::move(in_params)),
        out_params_(std::move(out_params)),
        ops_(ops) {}

  const std::string& Name() const { return name_; }
  // Parameter type names in order (the handler object not counted).
  const std::vector<std::string>& InParams() const { return in_params_; }
  // Result type names in order; the last is the error.
  const std::vector<std::string>& OutParams() const { return out_params_; }
  std::size_t InParamCount() const { return in_params_.size(); }
  bool HasParam() const { return in_params_.size() == 1; }
  // True when the method has a result besides its error.
  bool HasResult() const { return out_params_.size() >= 2; }
  // True when the executor can call it (at most one parameter).
  bool Callable() const { return ops_ != nullptr; }

  // A fresh, default-made parameter object; absent without parameter.
  AnyValue NewParam() const;
  // Decodes `body` into the parameter object (a reference target of its
  // type); the decoder's error as it is.
  Result<void> Decode(const codec::Decoder& decoder, std::string_view body,
                      const AnyValue& param) const;
  // The parameter as the validator sees it; no value without parameter.
  RequestValue Request(const AnyValue& param) const;
  // The handler's Validation of the parameter.
  Result<void> Validate(Handler& handler, const AnyValue& param) const {
    return handler.Validation(Request(param));
  }
  // Calls the method on `handler`, which must be an object of the class the
  // table describes, with the parameter made by NewParam.
  CallResult Invoke(Handler& handler, const AnyValue& param) const;
  Result<std::string> Encode(const codec::Encoder& encoder, const AnyValue& result) const {
    return EncodeValue(encoder, result);
  }

 private:
  std::string name_;
  std::vector<std::string> in_params_;
  std::vector<std::string> out_params_;
  const Ops* ops_;  // null for a method with more than one parameter
};

namespace detail {

template <class Tuple>
struct FirstArg {
  using type = int;  // no parameter
};
template <class A, class... Rest>
struct FirstArg<std::tuple<A, Rest...>> {
  using type = A;
};

template <auto M>
struct MethodOps {
  using Traits = MemberTraits<decltype(M)>;
  using C = typename Traits::Class;
  using Ret = typename Traits::Return;
  static constexpr bool kHasParam = Traits::kArity == 1;
  using Arg = typename FirstArg<typename Traits::Args>::type;
  using S = typename ParamStorage<Arg>::type;

  static AnyValue NewParam() {
    if constexpr (kHasParam) {
      return AnyValue::Of(S{});
    } else {
      return AnyValue();
    }
  }

  static Result<void> Decode(const codec::Decoder& decoder, std::string_view body,
                             const AnyValue& param) {
    if constexpr (kHasParam) {
      S* s = param.As<S>();
      if (s == nullptr) return Fail(Error("handler method parameter of another type"));
      return decoder.Decode(body, codec::Ref(*s));
    } else {
      return {};
    }
  }

  static RequestValue Request(const AnyValue& param) {
    if constexpr (kHasParam) {
      S* s = param.As<S>();
      if (s == nullptr) return RequestValue{};
      return RequestValue{s, &typeid(S), &ValidateErased<S>};
    } else {
      return RequestValue{};
    }
  }

  static CallResult Invoke(Handler& handler, const AnyValue& param) {
    C& self = static_cast<C&>(handler);
    auto call = [&]() -> Ret {
      if constexpr (kHasParam) {
        S* s = param.As<S>();
        if constexpr (std::is_pointer_v<std::remove_cv_t<Arg>>) {
          return (self.*M)(s);
        } else {
          return (self.*M)(*s);
        }
      } else {
        return (self.*M)();
      }
    };
    if constexpr (kHasParam) {
      if (param.As<S>() == nullptr) {
        return CallResult{AnyValue(), Error("handler method parameter of another type")};
      }
    }
    Ret r = call();
    if (!r) return CallResult{AnyValue(), std::move(r).error()};
    if constexpr (std::is_void_v<typename ResultOf<Ret>::type>) {
      return CallResult{};
    } else {
      return CallResult{AnyValue::Of(std::move(*r)), std::nullopt};
    }
  }

  static constexpr MethodInfo::Ops kOps{&NewParam, &Decode, &Request, &Invoke};
};

template <class... A>
std::vector<std::string> TypeNames() {
  return {std::string(TypeNameOf<A>())...};
}

template <class Tuple>
struct TupleTypeNames;
template <class... A>
struct TupleTypeNames<std::tuple<A...>> {
  static std::vector<std::string> Get() { return TypeNames<A...>(); }
};

}  // namespace detail

// The description of method M (a member-function pointer) under `name`.
template <auto M>
MethodInfo MakeMethod(std::string_view name) {
  using Traits = detail::MemberTraits<decltype(M)>;
  static_assert(Traits::kIsMember, "a handler method is a member-function pointer");
  using C = typename Traits::Class;
  using Ret = typename Traits::Return;
  static_assert(std::is_base_of_v<Handler, C>, "a handler method belongs to a Handler class");
  static_assert(detail::ResultOf<Ret>::kIsResult,
                "a handler method returns kit::Result<R> or kit::Result<void>");
  std::vector<std::string> in = detail::TupleTypeNames<typename Traits::Args>::Get();
  std::vector<std::string> out;
  using R = typename detail::ResultOf<Ret>::type;
  if constexpr (!std::is_void_v<R>) out.emplace_back(detail::TypeNameOf<R>());
  out.emplace_back("kit::Error");
  const MethodInfo::Ops* ops = nullptr;
  if constexpr (Traits::kArity <= 1) ops = &detail::MethodOps<M>::kOps;
  return MethodInfo(std::string(name), std::move(in), std::move(out), ops);
}

// The methods of one handler class and how to make its objects.
class MethodTable {
 public:
  // The table of class H (derived from Handler); `class_name` is the class's
  // name as written, qualified or not. A class that is not
  // default-constructible has no default object: its routes make their
  // handlers with a factory (router::NewHandlerWith).
  template <class H>
  static MethodTable Of(std::string_view class_name, std::initializer_list<MethodInfo> methods) {
    static_assert(std::is_base_of_v<Handler, H>,
                  "a handler class derives from kit::handler::Handler");
    std::unique_ptr<Handler> (*factory)() = nullptr;
    if constexpr (std::is_default_constructible_v<H>) {
      factory = []() -> std::unique_ptr<Handler> { return std::make_unique<H>(); };
    }
    return MethodTable(&typeid(H), detail::UnqualifiedName(class_name), factory,
                       std::vector<MethodInfo>(methods));
  }

  const std::type_info& Type() const { return *type_; }
  // The class's unqualified name.
  const std::string& ClassName() const { return class_name_; }
  // Whether New() makes objects (the class is default-constructible).
  bool HasDefaultObject() const { return factory_ != nullptr; }
  // A fresh object of the class; null when it has no default object.
  std::unique_ptr<Handler> New() const { return factory_ ? factory_() : nullptr; }
  // The method of that name (the first when listed twice); null when none.
  const MethodInfo* Find(std::string_view name) const;
  const std::vector<MethodInfo>& Methods() const { return methods_; }

 private:
  MethodTable(const std::type_info* type, std::string class_name,
              std::unique_ptr<Handler> (*factory)(), std::vector<MethodInfo> methods)
      : type_(type),
        class_name_(std::move(class_name)),
        factory_(factory),
        methods_(std::move(methods)) {}

  const std::type_info* type_;
  std::string class_name_;
  std::unique_ptr<Handler> (*factory_)();
  std::vector<MethodInfo> methods_;
};

// The tag by which a class's table is found: ClassTag<Derived> does not
// convert to ClassTag<Base>, so a class without its own table has none.
template <class H>
struct ClassTag {};

// True when H has a method table (KIT_METHODS).
template <class H>
concept Describable = std::is_base_of_v<Handler, H> && requires {
  { KitHandlerMethods(ClassTag<H>{}) } -> std::same_as<const MethodTable&>;
};

template <Describable H>
const MethodTable& MethodsOf() {
  return KitHandlerMethods(ClassTag<H>{});
}

}  // namespace kit::handler

// KIT_METHODS(Class, Method, ...): the method table of Class (up to 64
// methods); stands in exactly one source file, in the class's namespace, so
// that the table's closures are compiled once.
#define KIT_METHODS(Cls, ...)                                                               \
  const ::kit::handler::MethodTable& KitHandlerMethods(::kit::handler::ClassTag<Cls>) {     \
    static const ::kit::handler::MethodTable kTable = ::kit::handler::MethodTable::Of<Cls>( \
        #Cls, {KIT_METHODS_EACH_(Cls __VA_OPT__(, ) __VA_ARGS__)});                         \
    return kTable;                                                                          \
  }                                                                                         \
  static_assert(true)

#define KIT_METHODS_ONE_(Cls, m) ::kit::handler::MakeMethod<&Cls::m>(#m),
#define KIT_METHODS_PARENS_ ()
#define KIT_METHODS_EXPAND_(...) \
  KIT_METHODS_EXPAND3_(          \
      KIT_METHODS_EXPAND3_(KIT_METHODS_EXPAND3_(KIT_METHODS_EXPAND3_(__VA_ARGS__))))
#define KIT_METHODS_EXPAND3_(...) \
  KIT_METHODS_EXPAND2_(           \
      KIT_METHODS_EXPAND2_(KIT_METHODS_EXPAND2_(KIT_METHODS_EXPAND2_(__VA_ARGS__))))
#define KIT_METHODS_EXPAND2_(...) \
  KIT_METHODS_EXPAND1_(           \
      KIT_METHODS_EXPAND1_(KIT_METHODS_EXPAND1_(KIT_METHODS_EXPAND1_(__VA_ARGS__))))
#define KIT_METHODS_EXPAND1_(...) __VA_ARGS__
#define KIT_METHODS_EACH_(Cls, ...) \
  __VA_OPT__(KIT_METHODS_EXPAND_(KIT_METHODS_EACH_HELPER_(Cls, __VA_ARGS__)))
#define KIT_METHODS_EACH_HELPER_(Cls, m, ...) \
  KIT_METHODS_ONE_(Cls, m) __VA_OPT__(KIT_METHODS_EACH_AGAIN_ KIT_METHODS_PARENS_(Cls, __VA_ARGS__))
#define KIT_METHODS_EACH_AGAIN_() KIT_METHODS_EACH_HELPER_
