// app/warden_pipe.cpp: the "refreshstate" note into warden's pipe.
#include "app/warden_pipe.h"

#include <basekit/namedpipe.h>

#include "app/rodi_app.h"

void NotifyWarden() {
  static const char kNote[] = "refreshstate\n";
  try {
    try {
      CNamedPipe::ServerAvailable(".", kWardenPipeName, 100);
    } catch (CNamedPipeException&) {
      // Only a wait: opening the pipe below tells what is wrong.
    }
    CNamedPipe pipe;
    pipe.Open(".", kWardenPipeName, platform::GENERIC_WRITE, 0);
    pipe.Write(kNote, sizeof kNote - 1);
    pipe.Close();
  } catch (CNamedPipeException& e) {
    LogMain("%s", e.what());
  } catch (...) {
  }
}
