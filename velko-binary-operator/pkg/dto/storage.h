// Where the platform keeps backup archives: the object store's access, as the
// BACKUP and RECOVERY requests carry it.
#pragma once

#include <string>

#include "kit/common/record.h"

namespace velko::dto {

// Access to the S3-compatible object store. `Url` is the store's host or
// host:port, without a scheme; `CertContent` the base64 of the CA
// certificate's PEM text (optional).
struct StorageCeph {
  std::string Url;
  std::string Region;
  std::string Bucket;
  std::string AccessKey;
  std::string SecretKey;
  std::string CertContent;
};
KIT_RECORD(StorageCeph, KIT_F(Url, "url"), KIT_F(Region, "region"), KIT_F(Bucket, "bucket"),
           KIT_F(AccessKey, "accessKey"), KIT_F(SecretKey, "secretKey"),
           KIT_F(CertContent, "certContent"));

}  // namespace velko::dto
