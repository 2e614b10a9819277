#include <gtest/gtest.h>
#include "sheet_env.h"
