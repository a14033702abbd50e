#pragma once
// Precompiled once for all test programs (QM_PCH): what nearly every test unit
// includes, parsed once per build instead of once per unit. The paths header
// comes first, as the forced include it replaces did; the rest are headers
// that mean the same wherever they are included (no unit defines a macro
// they read).
#include "tests/tools/test_paths.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
