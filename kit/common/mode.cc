/*
 * Holds the legacy-mode switch in one atomic flag, read and written with relaxed ordering.
 */
#include "kit/common/mode.h"

#include <atomic>

namespace kit {
namespace {
std::atomic<bool> g_legacy{false};
}
bool LegacyMode() { return g_legacy.load(std::memory_order_relaxed); }
void SetLegacyMode(bool on) { g_legacy.store(on, std::memory_order_relaxed); }
}  // namespace kit
