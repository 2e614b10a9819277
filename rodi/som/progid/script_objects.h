// som/progid/script_objects.h: the objects scripts create by ProgID ("DVN.SQLDBO",
// "DVN.SQLQO", "DVN.SimpleMail", "DVN.FileObject", "DVN.WSFileSystem",
// "DVN.Kernel", "DVN.WebService", "DVN.IniSet"), entered in the process-wide ProgID
// registry of script/dispatch.h.
#pragma once

/// Registers every ProgID above. Call once at start-up before the first script
/// runs (the start-up code does, before the HTTP engine thread starts); further
/// calls do nothing.
void RegisterScriptObjects();
