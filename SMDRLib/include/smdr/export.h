// smdr/export.h: the one export macro of the rating library.
#pragma once
#define SMDR_API __attribute__((visibility("default")))
