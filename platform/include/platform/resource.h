// platform/resource.h: read-only resources embedded in a library by cmake/Embed.cmake.
//
// Each library that embeds files gets one module, registered when the library loads.
// Resources are found by module, type and name; names are texts (numeric names are
// written in decimal, "101").
#pragma once

#include <platform/export.h>

#include <cstddef>
#include <string>

namespace platform {

struct ResourceEntry {
  const char* type;
  const char* name;
  const unsigned char* data;
  size_t size;
};

struct ResourceModule {
  const char* name;
  const ResourceEntry* entries;
  size_t count;
};

/// Registers a module for lookups for as long as the object lives.
class PLATFORM_API ResourceRegistrar {
public:
  explicit ResourceRegistrar(const ResourceModule* module);
  ~ResourceRegistrar();
  ResourceRegistrar(const ResourceRegistrar&) = delete;
  ResourceRegistrar& operator=(const ResourceRegistrar&) = delete;

private:
  const ResourceModule* module_;
};

/// The module registered under that name, or null.
PLATFORM_API const ResourceModule* FindResourceModule(const char* name);

/// The resource of that type and name (types compare without regard to case, as
/// resource types always did); a null module searches every registered module.
/// Null when none matches.
PLATFORM_API const ResourceEntry* FindResource(const ResourceModule* module, const char* type,
                                               const char* name);

}  // namespace platform
