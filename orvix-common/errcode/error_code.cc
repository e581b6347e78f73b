/*
 * Maps member-operation type numbers to their words for OperateTypeMap; unlisted numbers give the
 * empty view.
 */
#include "orvix-common/errcode/error_code.h"

namespace orvix::errcode {

std::string_view OperateTypes::operator[](int type) const {
  switch (type) {
    case 0:
      return "start";
    case 1:
      return "stop";
    case 2:
      return "restart";
    default:
      return {};
  }
}

}  // namespace orvix::errcode
