// som/progid/kernel_obj.h: the small system objects scripts create by ProgID.
//   "DVN.Kernel"      CKernelObj:     Restart(commandLine) asks the application to
//                                     end and start again with that command line
//                                     (empty: this program).
//   "DVN.WebService"  CWebServiceObj: Suspend() makes every web connection that is
//                                     sending a file close it, remembering where it
//                                     was; Resume() reopens them and goes on. Used
//                                     around operations that replace web files.
#pragma once

#include <string>

#include "script/dispatch.h"

class CKernelObj : public scr::CDispObject {
  SCR_DECLARE_DISPATCH()
public:
  void Restart(const std::string& commandLine);
};

class CWebServiceObj : public scr::CDispObject {
  SCR_DECLARE_DISPATCH()
public:
  void Suspend();
  void Resume();
};
