// som/progid/kernel_obj.cpp: restart and the suspension of web file transfers.
#include "som/progid/kernel_obj.h"

#include "app/rodi_app.h"
#include "http/engine_thread.h"
#include "http/request_socket.h"
#include "ports/file_port.h"

const scr::DispatchMap& CKernelObj::ClassDispatchMap() {
  static const scr::DispatchMap map =
      scr::DispatchBuilder<CKernelObj, scr::CDispObject>("CKernelObj").Method("Restart", &CKernelObj::Restart);
  return map;
}

void CKernelObj::Restart(const std::string& commandLine) { GetApp()->RequestRestart(ports::SplitCommandLine(commandLine)); }

const scr::DispatchMap& CWebServiceObj::ClassDispatchMap() {
  static const scr::DispatchMap map = scr::DispatchBuilder<CWebServiceObj, scr::CDispObject>("CWebServiceObj")
                                          .Method("Suspend", &CWebServiceObj::Suspend)
                                          .Method("Resume", &CWebServiceObj::Resume);
  return map;
}

// The connections belong to the engine thread; a scheduler script calls from another.
void CWebServiceObj::Suspend() {
  if (!GetHttpEngine().RunOnEngineThread([] { CRequestSocket::SuspendFileTransfers(); }))
    CRequestSocket::SuspendFileTransfers();
}

void CWebServiceObj::Resume() {
  if (!GetHttpEngine().RunOnEngineThread([] { CRequestSocket::ResumeFileTransfers(); }))
    CRequestSocket::ResumeFileTransfers();
}
