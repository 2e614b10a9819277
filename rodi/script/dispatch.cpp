// dispatch.cpp: member tables, the base object's empty map, and the ProgID registry.
#include "script/dispatch.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

namespace scr {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

struct ProgIdRegistry {
  std::mutex lock;
  std::map<std::string, ObjectCreator> creators;  // lower-case ProgID -> creator
};

ProgIdRegistry& Registry() {
  static ProgIdRegistry registry;
  return registry;
}

}  // namespace

const DispatchMap& CDispObject::GetDispatchMap() const { return ClassDispatchMap(); }

const DispatchMap& CDispObject::ClassDispatchMap() {
  static const DispatchMap map("CDispObject", nullptr);
  return map;
}

DispatchMap::DispatchMap(std::string className, const DispatchMap* base)
    : className_(std::move(className)), base_(base) {
  if (base) {
    members_ = base->members_;
    index_ = base->index_;
  }
}

const DispMember* DispatchMap::Find(std::string_view name) const {
  auto it = index_.find(Lower(name));
  return it == index_.end() ? nullptr : &members_[it->second];
}

bool DispatchMap::DerivesFrom(const DispatchMap& map) const {
  for (const DispatchMap* m = this; m; m = m->base_)
    if (m == &map) return true;
  return false;
}

void DispatchMap::Add(DispMember member) {
  // Engines number a class's members in 15 bits.
  if (members_.size() >= 32767) throw std::length_error("too many members in " + className_);
  std::string key = Lower(member.name);
  auto it = index_.find(key);
  if (it != index_.end()) {
    members_[it->second] = std::move(member);
  } else {
    index_.emplace(std::move(key), members_.size());
    members_.push_back(std::move(member));
  }
}

namespace detail {

void ApplyDefaults(std::vector<Variant>& args, size_t count, const std::vector<Variant>& defaults) {
  if (args.size() < count) args.resize(count);
  size_t first = count - std::min(count, defaults.size());
  for (size_t i = first; i < count; ++i)
    if (args[i].IsEmpty()) args[i] = defaults[i - first];
}

}  // namespace detail

void RegisterProgID(const std::string& progId, ObjectCreator create) {
  auto& reg = Registry();
  std::lock_guard<std::mutex> guard(reg.lock);
  reg.creators[Lower(progId)] = std::move(create);
}

CRef<CDispObject> CreateObjectByProgID(const std::string& progId) {
  ObjectCreator create;
  {
    auto& reg = Registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    auto it = reg.creators.find(Lower(progId));
    if (it == reg.creators.end()) return nullptr;
    create = it->second;
  }
  // The creator runs outside the lock: it may register further ProgIDs.
  try {
    return create ? create() : nullptr;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace scr
