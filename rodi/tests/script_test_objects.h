// Script-visible objects for the tests: one of every kind of member, and a count
// of live instances so that tests can see objects being released.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "script/dispatch.h"

class CTestObj : public scr::CDispObject {
  SCR_DECLARE_DISPATCH()
public:
  static inline int live = 0;

  explicit CTestObj(std::string name = "obj") : name_(std::move(name)) { ++live; }

  std::string Echo(const std::string& text) { return text; }
  int32_t Add(int32_t a, int32_t b) { return a + b; }
  std::string Concat(std::optional<std::string> text) { return text ? *text : "<none>"; }
  std::string Kind(const scr::Variant& v) {
    static const char* const kNames[] = {"Empty",  "Null", "Bool",   "Int",   "Double",
                                         "String", "Date", "Object", "Array", "Bytes"};
    return kNames[static_cast<int>(v.Type())];
  }
  void Fail(const std::string& message, int32_t code) { throw scr::CDispException(message, code); }
  void Crash() { throw std::runtime_error("crash"); }
  scr::CRef<CTestObj> MakeChild(const std::string& name) {
    auto child = scr::MakeRef<CTestObj>(name);
    lastChild = child.get();
    return child;
  }
  std::string NameOf(CTestObj* other) { return other ? other->name_ : "<not an object>"; }
  bool IsLastChild(CTestObj* other) { return other != nullptr && other == lastChild; }
  std::vector<scr::Variant> List() { return {scr::Variant(1), scr::Variant("two"), scr::Variant(3.5)}; }
  std::vector<uint8_t> Bytes() { return {0, 1, 255}; }
  int32_t ByteCount(const scr::Variant& v) { return static_cast<int32_t>(v.GetBytes().size()); }
  scr::Variant Today() { return scr::Variant::Date(1704067200000.0); }  // 2024-01-01 UTC

  const std::string& GetName() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  int32_t GetCount() const { return static_cast<int32_t>(items_.size()); }
  std::string Item(int32_t index) { return index >= 0 && index < GetCount() ? items_[static_cast<size_t>(index)] : ""; }
  std::string GetForm(const std::string& key) {
    auto it = form_.find(key);
    return it == form_.end() ? "" : it->second;
  }
  void SetForm(const std::string& key, const std::string& value) { form_[key] = value; }

  CTestObj* lastChild = nullptr;

protected:
  ~CTestObj() override { --live; }

private:
  std::string name_;
  std::vector<std::string> items_{"a", "b", "c"};
  std::map<std::string, std::string> form_;
};

inline const scr::DispatchMap& CTestObj::ClassDispatchMap() {
  static const scr::DispatchMap map =
      scr::DispatchBuilder<CTestObj, scr::CDispObject>("CTestObj")
          .Method("Echo", &CTestObj::Echo)
          .Method("Add", &CTestObj::Add, scr::Defaults(10))
          .Method("Concat", &CTestObj::Concat)
          .Method("Kind", &CTestObj::Kind)
          .Method("Fail", &CTestObj::Fail)
          .Method("Crash", &CTestObj::Crash)
          .Method("MakeChild", &CTestObj::MakeChild)
          .Method("NameOf", &CTestObj::NameOf)
          .Method("IsLastChild", &CTestObj::IsLastChild)
          .Method("List", &CTestObj::List)
          .Method("Bytes", &CTestObj::Bytes)
          .Method("ByteCount", &CTestObj::ByteCount)
          .Method("Today", &CTestObj::Today)
          .Method("Item", &CTestObj::Item)
          .RawMethod("Sum",
                     [](CTestObj&, std::vector<scr::Variant>& args) {
                       double sum = 0;
                       for (const auto& a : args) sum += a.ToDouble();
                       return scr::Variant(sum);
                     })
          .Method("Twice", [](CTestObj& self, const std::string& text) { return self.Echo(text) + text; })
          .Property("Name", &CTestObj::GetName, &CTestObj::SetName)
          .Property("Count", &CTestObj::GetCount)
          .ParamProperty("Form", &CTestObj::GetForm, &CTestObj::SetForm);
  return map;
}

/// A derived class: inherits the members of CTestObj and replaces one.
class CDerivedObj : public CTestObj {
  SCR_DECLARE_DISPATCH()
public:
  std::string Echo(const std::string& text) { return "derived:" + text; }
  int32_t Extra() { return 7; }
};

inline const scr::DispatchMap& CDerivedObj::ClassDispatchMap() {
  static const scr::DispatchMap map = scr::DispatchBuilder<CDerivedObj, CTestObj>("CDerivedObj")
                                          .Method("Echo", &CDerivedObj::Echo)
                                          .Method("Extra", &CDerivedObj::Extra);
  return map;
}
