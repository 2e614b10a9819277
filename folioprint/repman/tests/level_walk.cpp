// level_walk.cpp: the generator's walk over a provider, for the tests.
#include "level_walk.h"

#include <gtest/gtest.h>

#include <basekit/sqlw.h>

#include <sstream>

#include "repman/data_level.h"
#include "repman/rep_context.h"

namespace folioprint_test {

using namespace folioprint;
using namespace gridcore;

// Binds the provider to a database and context made here, then writes each first-level row
// followed by its second-level rows. The locals are destroyed in reverse order, so the provider's
// references go before the holder and context it was bound to.
std::string walkProvider(TemplateEnv& env, IDataProv* raw, const std::map<std::string, std::string>& p) {
  CMapStringToString params, settings = env.settings();
  CMapStringToPtr objects;
  for (const auto& [k, v] : p) params.SetAt(k, v);
  CRepContext ctx(&params, &settings, &objects);
  struct Holder : CDBHolder {
    sqlw::SQLDB db;
    sqlw::SQLDB* database() override { return &db; }
  } holder;
  holder.db.Open(env.db.path.c_str(), 1);
  holder.db.initEx();
  RefPtr<IDataProv> prov(raw);
  RefPtr<IDataLevel> level;
  RefPtr<IMultiDataProv> multi;
  // The provider must offer both interfaces: Bind() goes through the first, Child() through the
  // second.
  prov->QueryInterface(IID_IDataLevel, level.putVoid());
  prov->QueryInterface(IID_IMultiDataProv, multi.putVoid());
  EXPECT_EQ(level->Bind(&holder, &ctx), S_OK);
  std::ostringstream out;
  auto rows = [&](auto* data, const char* prefix) {
    int32_t records = 0, fields = 0;
    data->RecordCount(&records);
    data->FieldCount(&fields);
    // The count is read once; the walk ends there or at the first NextRow() that fails, whichever
    // comes first.
    for (int32_t r = 0; r < records; ++r) {
      out << prefix;
      for (int32_t f = 0; f < fields; ++f) {
        std::string name, value;
        data->FieldName(f, &name);
        data->ValueText(name, &value);
        out << (f ? "|" : "") << value;
      }
      out << "\n";
      // The child set is fetched before the parent moves on, so its rows belong to the line just
      // written. If Child() fails, the row simply has no "2:" lines.
      if (std::string(prefix) == "1:") {
        RefPtr<IDataSet> set;
        if (Succeeded(multi->Child("SubBody1", set.put()))) {
          int32_t n = 0, setFields = 0;
          set->RecordCount(&n);
          set->FieldCount(&setFields);
          for (int32_t s = 0; s < n; ++s) {
            out << "2:";
            for (int32_t f = 0; f < setFields; ++f) {
              std::string name, value;
              set->FieldName(f, &name);
              set->ValueText(name, &value);
              out << (f ? "|" : "") << value;
            }
            out << "\n";
            if (Failed(set->NextRow())) break;
          }
        }
      }
      if (Failed(data->NextRow())) break;
    }
  };
  prov->FirstRow();
  rows(prov.get(), "1:");
  // Names beyond the list.
  std::string name;
  // The name is not cleared between the two calls, so a call that writes nothing shows the earlier
  // text again.
  prov->FieldName(4, &name);
  out << "field4:" << name;
  prov->FieldName(-1, &name);
  out << " field-1:" << name << "\n";
  objects.RemoveKey("l1");
  return out.str();
}

}  // namespace folioprint_test
