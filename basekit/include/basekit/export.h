// basekit/export.h: the one export macro of basekit.
#pragma once
#define BASEKIT_API __attribute__((visibility("default")))
