// Random identifiers.
//
// Thread-safe: draws from the system's random source.
#pragma once

#include <string>

namespace orvix::uuid {

// A random version-4 UUID as 32 lower-case hexadecimal digits, without the
// dashes of its usual text form.
std::string Getuuid();

}  // namespace orvix::uuid
