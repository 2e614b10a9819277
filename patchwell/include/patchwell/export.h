// patchwell/export.h: the one export macro of patchwell.
#pragma once
#define PATCHWELL_API __attribute__((visibility("default")))
