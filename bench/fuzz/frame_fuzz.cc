// Feeds arbitrary bytes to the frame readers: they must never read past the
// input, and a message frame they accept must survive a write and a re-read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/common/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto pm = kit::Bytes2protoMsg(in);
  (void)kit::Bytes2Error(in);
  (void)kit::String2protoMsg(in);
  (void)kit::String2Error(in);
  if (pm) {
    auto again = kit::Bytes2protoMsg(kit::ProtoMsg2BytesCompatible(*pm, nullptr, true));
    if (!again || again->ID != pm->ID || again->SessionName != pm->SessionName ||
        *again->TopicAttribute != *pm->TopicAttribute || *again->AppProps != *pm->AppProps ||
        again->Body != pm->Body) {
      std::abort();
    }
  }
  return 0;
}
