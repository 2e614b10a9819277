// platform/export.h: the stand-in layer is compiled into basekit and exported from it.
#pragma once
#define PLATFORM_API __attribute__((visibility("default")))
