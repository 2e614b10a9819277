// level_walk.h: a spreadsheet provider walked as the generator walks it: the first
// level's rows, under each the second level ("SubBody1"), as text lines.
#pragma once

#include <gridcore/dataprov.h>

#include <map>
#include <string>

#include "template_env.h"

namespace folioprint_test {

/// Binds prov (whose creation reference it takes over) to the environment's database
/// with params, then writes "1:" and "2:" lines of field values joined by "|", and a
/// last line with the first level's field names at 4 and -1.
std::string walkProvider(TemplateEnv& env, gridcore::IDataProv* prov, const std::map<std::string, std::string>& params);

}  // namespace folioprint_test
