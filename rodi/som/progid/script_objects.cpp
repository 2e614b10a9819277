// som/progid/script_objects.cpp: the ProgID table of the system's own objects.
#include "som/progid/script_objects.h"

#include <mutex>

#include "script/dispatch.h"
#include "som/progid/file_obj.h"
#include "som/progid/ini_set.h"
#include "som/progid/kernel_obj.h"
#include "som/progid/simple_mail.h"
#include "som/progid/sql_objs.h"
#include "som/progid/wsfs_objs.h"

namespace {

template <class T>
scr::ObjectCreator Creator() {
  return [] { return scr::CRef<scr::CDispObject>(scr::MakeRef<T>()); };
}

}  // namespace

void RegisterScriptObjects() {
  static std::once_flag once;
  std::call_once(once, [] {
    scr::RegisterProgID("DVN.SQLDBO", Creator<CSQLDBObj>());
    scr::RegisterProgID("DVN.SQLQO", Creator<CSQLQueryObj>());
    scr::RegisterProgID("DVN.SimpleMail", Creator<CSimpleMail>());
    scr::RegisterProgID("DVN.FileObject", Creator<CFileObj>());
    scr::RegisterProgID("DVN.WSFileSystem", Creator<CWSFileSystem2Obj>());
    scr::RegisterProgID("DVN.Kernel", Creator<CKernelObj>());
    scr::RegisterProgID("DVN.WebService", Creator<CWebServiceObj>());
    scr::RegisterProgID("DVN.IniSet", Creator<CIniSet>());
  });
}
