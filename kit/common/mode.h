// Process-wide switches set once at framework start, read everywhere.
#pragma once

namespace kit {

// Older behaviours kept for the broker operator (reply keys, log keys, print
// forms). Set by the framework start before anything else runs; read without
// a lock afterwards.
bool LegacyMode();
void SetLegacyMode(bool on);

}  // namespace kit
