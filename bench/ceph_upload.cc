// Driver: the object-store client's Upload of a 512 MiB file (multipart,
// five parts in flight) beside curl --upload-file of the same file to the
// same store (one signed PUT, the payload hash computed by sha256sum first,
// as the client hashes every part), one run each.
//
//   ceph_upload <dir of a started testing/services/s3>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "testing/services.h"
#include "velko-binary-operator/pkg/utils/ceph/ceph_client.h"
#include "velko-binary-operator/pkg/utils/files.h"
#include "velko-binary-operator/pkg/utils/shell.h"

namespace {

// 512 MiB in bytes, a whole multiple of the 1 MiB chunk below, so the write loop stops at exactly
// kSize after 512 chunks.
constexpr std::uint64_t kSize = 512ull * 1024 * 1024;

// Turns a steady_clock span into fractional seconds, e.g. 1500 ms gives 1.5.
double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <s3 service dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  auto env = kit::testing::ReadServiceEnv(dir + "/env");
  const std::string host = env["S3_HOST"], bucket = env["S3_BUCKET"];
  const std::string access = env["S3_ACCESS_KEY"], secret = env["S3_SECRET_KEY"];
  const std::string region = env["S3_REGION"];
  // Only the host is checked; bucket, keys and region are passed on as read.
  if (host.empty()) {
    std::fprintf(stderr, "no S3_HOST in %s/env\n", dir.c_str());
    return 1;
  }

  // The file is removed only after both uploads succeed, so an early return leaves it in the
  // service directory.
  const std::string file = dir + "/bench-upload.bin";
  {
    // The fixed seed gives the same bytes on every run. Each 1 MiB chunk is filled eight bytes per
    // 64-bit draw, 131072 draws per chunk.
    std::mt19937_64 gen(42);
    std::string chunk(1 << 20, '\0');
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (std::uint64_t done = 0; done < kSize; done += chunk.size()) {
      for (std::size_t i = 0; i < chunk.size(); i += 8) {
        const auto v = gen();
        std::memcpy(chunk.data() + i, &v, 8);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }

  // The curl timing includes the sha256sum pass, matching the client, which hashes its parts
  // inside its own timing.
  const auto curl_start = std::chrono::steady_clock::now();
  const std::string q = velko::utils::ShellQuote(file);
  // cut keeps the 64 hex digits of sha256sum's output. The empty Expect header stops curl from
  // waiting for a 100-continue reply before it sends the body.
  const std::string cmd =
      "h=$(sha256sum " + q + " | cut -c1-64) && curl -sS -f -o /dev/null --aws-sigv4 " +
      velko::utils::ShellQuote("aws:amz:" + region + ":s3") + " -u " +
      velko::utils::ShellQuote(access + ":" + secret) + " -H \"x-amz-content-sha256: $h\"" +
      " -H 'Expect:' --upload-file " + q + " " +
      velko::utils::ShellQuote("http://" + host + "/" + bucket + "/bench-curl");
  auto curl = velko::utils::RunBash(cmd);
  const double curl_s = Seconds(std::chrono::steady_clock::now() - curl_start);
  if (!curl) {
    std::fprintf(stderr, "curl failed: %s\n", curl.error().Text().c_str());
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  // The client takes the secret key before the access key, the reverse of curl's -u pair.
  auto up = velko::utils::NewCephClient(host, region, secret, access)
                .Upload(bucket, file, "bench-upload");
  const double upload_s = Seconds(std::chrono::steady_clock::now() - start);
  if (!up) {
    std::fprintf(stderr, "Upload failed: %s\n", up.error().Text().c_str());
    return 1;
  }
  std::remove(file.c_str());

  const double mib = static_cast<double>(kSize) / (1024 * 1024);
  std::printf("%-44s %8.2f s %9.1f MiB/s\n", "curl --upload-file (sha256sum + one PUT)", curl_s,
              mib / curl_s);
  std::printf("%-44s %8.2f s %9.1f MiB/s\n", "Upload (multipart, 5 parts in flight)", upload_s,
              mib / upload_s);
  // curl_s / upload_s is Upload's throughput over curl's; e.g. curl 10 s and Upload 8 s give 1.25.
  std::printf("Upload / curl throughput: %.2f (target >= 0.90)\n", curl_s / upload_s);
  return 0;
}
