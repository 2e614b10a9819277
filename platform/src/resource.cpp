// Registry of embedded resource modules.
#include <platform/resource.h>

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<const ResourceModule*> modules;
};

// Constructed on first use: registrars run as static initialisers of other objects.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

const ResourceEntry* findIn(const ResourceModule* m, const char* type, const char* name) {
  for (size_t i = 0; i < m->count; ++i) {
    const ResourceEntry& e = m->entries[i];
    if (strcasecmp(e.type, type) == 0 && strcmp(e.name, name) == 0) return &e;
  }
  return nullptr;
}

}  // namespace

ResourceRegistrar::ResourceRegistrar(const ResourceModule* module) : module_(module) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.modules.push_back(module);
}

ResourceRegistrar::~ResourceRegistrar() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.modules.erase(std::remove(r.modules.begin(), r.modules.end(), module_), r.modules.end());
}

const ResourceModule* FindResourceModule(const char* name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const ResourceModule* m : r.modules)
    if (strcmp(m->name, name) == 0) return m;
  return nullptr;
}

const ResourceEntry* FindResource(const ResourceModule* module, const char* type, const char* name) {
  if (type == nullptr || name == nullptr) return nullptr;
  if (module) return findIn(module, type, name);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const ResourceModule* m : r.modules)
    if (const ResourceEntry* e = findIn(m, type, name)) return e;
  return nullptr;
}

}  // namespace platform
