// The records of the RECOVERY request: the request, the object-store access
// it carries, the result the platform receives as a callback, and the
// platform's reply to that callback.
#pragma once

#include <cstdint>
#include <string>

#include "kit/common/record.h"
#include "velko-binary-operator/pkg/dto/storage.h"

namespace velko::dto {

struct RecoveryDTO {
  std::int64_t TaskId = 0;
  StorageCeph Storage;
  bool IsCompress = false;  // not read: the unpacked files tell
  bool IsEncrypt = false;   // not read: the unpacked files tell
  std::string EncryptKey;
  std::string FilePath;  // object key of the archive, and its file name on disk
  std::int64_t FileSize = 0;  // not read
};
KIT_RECORD(RecoveryDTO, KIT_F(TaskId, "taskId"), KIT_F(Storage, "storageCeph"),
           KIT_F(IsCompress, "isCompress"), KIT_F(IsEncrypt, "isEncrypt"),
           KIT_F(EncryptKey, "encryptKey"), KIT_F(FilePath, "filePath"),
           KIT_F(FileSize, "fileSize"));

struct RecoveryResultDTO {
  std::int64_t TaskId = 0;
  bool RecoverySuccess = false;
  std::string ErrorMsg;
};
KIT_RECORD(RecoveryResultDTO, KIT_F(TaskId, "taskId"),
           KIT_F(RecoverySuccess, "recoverySuccess"), KIT_F(ErrorMsg, "errorMsg"));

// The platform's reply to a result callback: accepted only when ErrorCode is
// exactly "0".
struct CallbackResponse {
  std::string ErrorCode;
  std::string ErrorMsg;
};
KIT_RECORD(CallbackResponse, KIT_F(ErrorCode, "errorCode"), KIT_F(ErrorMsg, "errorMsg"));

}  // namespace velko::dto
