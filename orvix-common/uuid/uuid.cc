/*
 * Draws a random UUID from libuuid and returns its lower-case text form with every dash removed.
 */
#include "orvix-common/uuid/uuid.h"

#include <uuid/uuid.h>

namespace orvix::uuid {

std::string Getuuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  std::string out;
  out.reserve(32);
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '-') out += *p;
  }
  return out;
}

}  // namespace orvix::uuid
