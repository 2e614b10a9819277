// script/dispatch.h: dispatch maps, the member tables through which scripts reach
// C++ objects, and the ProgID registry of creatable objects.
//
// A script-visible class derives from CDispObject (or from a class that does),
// puts SCR_DECLARE_DISPATCH() in its body and defines ClassDispatchMap with a
// DispatchBuilder, one line per member:
//
//   class CMapObj : public scr::CDispObject {
//     SCR_DECLARE_DISPATCH()
//   public:
//     std::string Get(const std::string& name);
//     void Set(const std::string& name, const std::string& value);
//     int32_t GetCount() const;
//     std::string GetItem(const std::string& name);
//     void SetItem(const std::string& name, const std::string& value);
//   };
//
//   const scr::DispatchMap& CMapObj::ClassDispatchMap() {
//     static const scr::DispatchMap map = scr::DispatchBuilder<CMapObj, scr::CDispObject>("CMapObj")
//         .Method("Get", &CMapObj::Get)
//         .Method("Set", &CMapObj::Set)
//         .Property("Count", &CMapObj::GetCount)                       // read-only
//         .ParamProperty("Item", &CMapObj::GetItem, &CMapObj::SetItem); // Item("k"), Item("k", v)
//     return map;
//   }
//
// Members:
// - Method: a member function or a lambda taking (T&, args...). Parameters may be
//   std::string, int32_t, int16_t, bool, double, Variant, a pointer or CRef to a
//   script-visible class (null when the script passed something else) and
//   std::optional<X> (optional: nullopt when missing or undefined). scr::Defaults(...)
//   gives values for the trailing parameters when they are missing or undefined.
//   Results: void, those same types, const char*, std::vector<Variant> (an
//   array), std::vector<uint8_t> (a byte array).
// - Property: a getter and an optional setter taking the value. Scripts read
//   and assign it (obj.Name, obj.Name = v).
// - ParamProperty: a getter with parameters and an optional setter with the same
//   parameters followed by the value. Scripts call it: Form("x") reads,
//   Form("x", v) writes (F(x) = v is no assignment the script language allows).
// - RawMethod: takes the arguments as a list of Variants, for anything else.
// A derived class's map starts with all members of its base's map; a member of
// the same name replaces the base's. Names are looked up without regard to case.
//
// Failures: a member throws CDispException; the script sees an Error whose
// message and description are the text and whose number is the code.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "script/object.h"
#include "script/variant.h"

namespace scr {

/// The automation exception: what a member throws to fail the script's call.
class CDispException : public std::exception {
public:
  explicit CDispException(std::string message, int32_t code = 0) : message_(std::move(message)), code_(code) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const { return message_; }
  /// The error code (0 when none); scripts see it as the error's number.
  int32_t Code() const { return code_; }

private:
  std::string message_;
  int32_t code_;
};

/// How the engine converts a script value handed to a parameter.
enum class ParamHint : uint8_t {
  Value,   // as it is
  String,  // String(value); undefined and null give ""
  Int,     // ToInt32
  Double,  // ToNumber
  Bool,    // ToBoolean
};

/// Parameters of one accessor: hints of all parameters, and how many are required.
struct Signature {
  static constexpr size_t kVarArgs = std::numeric_limits<size_t>::max();
  std::vector<ParamHint> hints;
  size_t required = 0;
  /// hints.size(), or kVarArgs for a raw method without an upper bound.
  size_t max = 0;
};

/// Calls one accessor. args holds the arguments the script passed (missing ones
/// are absent, undefined ones empty). Throws CDispException.
using Invoker = std::function<Variant(CDispObject& self, std::vector<Variant>& args)>;

enum class MemberKind : uint8_t { Method, Property, ParamProperty };

struct DispMember {
  std::string name;
  MemberKind kind = MemberKind::Method;
  Invoker get;  // the method, or the property's getter
  Signature getSig;
  Invoker set;  // the setter, empty when read-only; the value is its last argument
  Signature setSig;
};

/// The member table of one class. Immutable once built.
class DispatchMap {
public:
  DispatchMap(std::string className, const DispatchMap* base);

  const std::string& ClassName() const { return className_; }
  /// The member of that name, compared without case; null when none.
  const DispMember* Find(std::string_view name) const;
  const std::vector<DispMember>& Members() const { return members_; }
  /// True when this is map or a map derived from it.
  bool DerivesFrom(const DispatchMap& map) const;

  /// Adds a member, replacing one of the same name (builders only).
  void Add(DispMember member);

private:
  std::string className_;
  const DispatchMap* base_;
  std::vector<DispMember> members_;
  std::unordered_map<std::string, size_t> index_;  // lower-case name -> member
};

/// Values of trailing parameters that a script may leave out.
struct Defaults {
  template <class... V>
  explicit Defaults(V&&... values) : values{Variant(std::forward<V>(values))...} {}
  std::vector<Variant> values;
};

namespace detail {

template <class... A>
struct TypeList {};

template <class F>
struct FnTraits;
#define SCR_FN_TRAITS(QUALS)              \
  template <class R, class C, class... A> \
  struct FnTraits<R (C::*)(A...) QUALS> { \
    using Ret = R;                        \
    using Args = TypeList<A...>;          \
  };
SCR_FN_TRAITS()
SCR_FN_TRAITS(const)
SCR_FN_TRAITS(noexcept)
SCR_FN_TRAITS(const noexcept)
#undef SCR_FN_TRAITS

template <class L>
struct DropFirst;
template <class First, class... A>
struct DropFirst<TypeList<First, A...>> {
  using type = TypeList<A...>;
};

// Arguments of a callable in the form the builder takes: a member function, or
// a lambda whose first parameter is the object.
template <class F>
auto ArgsOf() {
  if constexpr (std::is_member_function_pointer_v<F>)
    return typename FnTraits<F>::Args{};
  else
    return typename DropFirst<typename FnTraits<decltype(&F::operator())>::Args>::type{};
}
template <class F>
auto RetOf() {
  if constexpr (std::is_member_function_pointer_v<F>)
    return std::type_identity<typename FnTraits<F>::Ret>{};
  else
    return std::type_identity<typename FnTraits<decltype(&F::operator())>::Ret>{};
}

template <class T>
struct IsCRef : std::false_type {};
template <class T>
struct IsCRef<CRef<T>> : std::true_type {};

template <class A, class = void>
struct ArgConv {
  static_assert(sizeof(A) == 0, "parameter type not supported by the dispatch layer");
};
template <>
struct ArgConv<std::string> {
  static constexpr ParamHint kHint = ParamHint::String;
  static constexpr bool kOptional = false;
  static std::string From(const Variant& v) { return v.ToString(); }
};
template <>
struct ArgConv<int32_t> {
  static constexpr ParamHint kHint = ParamHint::Int;
  static constexpr bool kOptional = false;
  static int32_t From(const Variant& v) { return v.ToInt32(); }
};
template <>
struct ArgConv<int16_t> {
  static constexpr ParamHint kHint = ParamHint::Int;
  static constexpr bool kOptional = false;
  static int16_t From(const Variant& v) { return static_cast<int16_t>(v.ToInt32()); }
};
template <>
struct ArgConv<bool> {
  static constexpr ParamHint kHint = ParamHint::Bool;
  static constexpr bool kOptional = false;
  static bool From(const Variant& v) { return v.ToBool(); }
};
template <>
struct ArgConv<double> {
  static constexpr ParamHint kHint = ParamHint::Double;
  static constexpr bool kOptional = false;
  static double From(const Variant& v) { return v.ToDouble(); }
};
template <>
struct ArgConv<Variant> {
  static constexpr ParamHint kHint = ParamHint::Value;
  static constexpr bool kOptional = false;
  static const Variant& From(const Variant& v) { return v; }
};
template <class O>
struct ArgConv<O*, std::enable_if_t<std::is_base_of_v<CDispObject, O>>> {
  static constexpr ParamHint kHint = ParamHint::Value;
  static constexpr bool kOptional = false;
  static O* From(const Variant& v) { return dynamic_cast<O*>(v.GetObject()); }
};
template <class O>
struct ArgConv<CRef<O>> {
  static constexpr ParamHint kHint = ParamHint::Value;
  static constexpr bool kOptional = false;
  static CRef<O> From(const Variant& v) { return CRef<O>(dynamic_cast<O*>(v.GetObject())); }
};
template <class X>
struct ArgConv<std::optional<X>> {
  static constexpr ParamHint kHint = ArgConv<X>::kHint;
  static constexpr bool kOptional = true;
  static std::optional<X> From(const Variant& v) {
    if (v.IsEmpty()) return std::nullopt;
    return X(ArgConv<X>::From(v));
  }
};

template <class A>
using Conv = ArgConv<std::remove_cvref_t<A>>;

template <class R>
Variant ToVariant(R&& value) {
  using D = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<D, int16_t>)
    return Variant(static_cast<int32_t>(value));
  else
    return Variant(std::forward<R>(value));
}

template <class... A>
Signature MakeSignature(TypeList<A...>, size_t defaults) {
  Signature sig;
  sig.hints = {Conv<A>::kHint...};
  sig.max = sizeof...(A);
  constexpr bool optional[] = {Conv<A>::kOptional..., false};
  size_t required = sig.max > defaults ? sig.max - defaults : 0;
  while (required > 0 && optional[required - 1]) --required;
  sig.required = required;
  return sig;
}

void ApplyDefaults(std::vector<Variant>& args, size_t count, const std::vector<Variant>& defaults);

template <class T, class R, class F, class... A, size_t... I>
Variant CallWith(const F& f, T& self, std::vector<Variant>& args, TypeList<A...>, std::index_sequence<I...>) {
  if constexpr (std::is_void_v<R>) {
    std::invoke(f, self, Conv<A>::From(args[I])...);
    return Variant();
  } else {
    return ToVariant(std::invoke(f, self, Conv<A>::From(args[I])...));
  }
}

template <class T, class F, class... A>
Invoker MakeInvoker(F f, TypeList<A...> list, std::vector<Variant> defaults) {
  using R = typename decltype(RetOf<F>())::type;
  return [f = std::move(f), defaults = std::move(defaults), list](CDispObject& self, std::vector<Variant>& args) {
    ApplyDefaults(args, sizeof...(A), defaults);
    return CallWith<T, R>(f, static_cast<T&>(self), args, list, std::index_sequence_for<A...>{});
  };
}

}  // namespace detail

/// Builds the map of class T on top of the map of its base B.
template <class T, class B>
class DispatchBuilder {
  static_assert(std::is_base_of_v<CDispObject, T> && std::is_base_of_v<B, T>);

public:
  explicit DispatchBuilder(std::string className) : map_(std::move(className), &B::ClassDispatchMap()) {}

  template <class F>
  DispatchBuilder&& Method(std::string name, F fn, Defaults defaults = Defaults()) && {
    DispMember m;
    m.name = std::move(name);
    m.kind = MemberKind::Method;
    Accessor(fn, std::move(defaults.values), m.get, m.getSig);
    map_.Add(std::move(m));
    return std::move(*this);
  }

  /// fn(T&, std::vector<Variant>& args) -> Variant, called with minArgs to maxArgs arguments.
  template <class F>
  DispatchBuilder&& RawMethod(std::string name, F fn, size_t minArgs = 0, size_t maxArgs = Signature::kVarArgs) && {
    DispMember m;
    m.name = std::move(name);
    m.kind = MemberKind::Method;
    m.get = [fn = std::move(fn)](CDispObject& self, std::vector<Variant>& args) -> Variant {
      return fn(static_cast<T&>(self), args);
    };
    m.getSig.required = minArgs;
    m.getSig.max = maxArgs;
    map_.Add(std::move(m));
    return std::move(*this);
  }

  template <class G>
  DispatchBuilder&& Property(std::string name, G getter) && {
    return std::move(*this).Property(std::move(name), getter, nullptr);
  }
  template <class G, class S>
  DispatchBuilder&& Property(std::string name, G getter, S setter) && {
    DispMember m;
    m.name = std::move(name);
    m.kind = MemberKind::Property;
    Accessor(getter, {}, m.get, m.getSig);
    if constexpr (!std::is_null_pointer_v<S>) Accessor(setter, {}, m.set, m.setSig);
    map_.Add(std::move(m));
    return std::move(*this);
  }

  template <class G>
  DispatchBuilder&& ParamProperty(std::string name, G getter) && {
    return std::move(*this).ParamProperty(std::move(name), getter, nullptr);
  }
  template <class G, class S>
  DispatchBuilder&& ParamProperty(std::string name, G getter, S setter) && {
    DispMember m;
    m.name = std::move(name);
    m.kind = MemberKind::ParamProperty;
    Accessor(getter, {}, m.get, m.getSig);
    if constexpr (!std::is_null_pointer_v<S>) Accessor(setter, {}, m.set, m.setSig);
    map_.Add(std::move(m));
    return std::move(*this);
  }

  operator DispatchMap() && { return std::move(map_); }

private:
  template <class F>
  static void Accessor(F fn, std::vector<Variant> defaults, Invoker& invoker, Signature& sig) {
    auto args = detail::ArgsOf<F>();
    sig = detail::MakeSignature(args, defaults.size());
    invoker = detail::MakeInvoker<T>(fn, args, std::move(defaults));
  }

  DispatchMap map_;
};

/// Puts the dispatch-map declarations into a class body; define ClassDispatchMap
/// with a DispatchBuilder.
#define SCR_DECLARE_DISPATCH()                         \
public:                                                \
  static const ::scr::DispatchMap& ClassDispatchMap(); \
  const ::scr::DispatchMap& GetDispatchMap() const override { return ClassDispatchMap(); }

/// Makes a new object for a ProgID; returns null when it cannot.
using ObjectCreator = std::function<CRef<CDispObject>()>;

/// Registers (or replaces) the creator of a ProgID for the whole process.
void RegisterProgID(const std::string& progId, ObjectCreator create);
/// Creates the object of a registered ProgID (compared without case). Null when
/// the ProgID is unknown or its creator fails.
CRef<CDispObject> CreateObjectByProgID(const std::string& progId);

}  // namespace scr
