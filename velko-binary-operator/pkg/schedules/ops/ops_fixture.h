// What the schedules' tests share: a pool on a test server and the log.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "testing/log_capture.h"
#include "velko-binary-operator/pkg/mysql/base_operator.h"

namespace velko::schedules::ops {

class OpsTest : public ::testing::Test {
 protected:
  // Publishes a pool on 127.0.0.1:`port` in slot_.
  void UsePool(int port, const std::string& user, const std::string& password) {
    mysql::ConnectOptions o;
    o.Port = static_cast<unsigned>(port);
    o.User = user;
    o.Password = password;
    auto pool = mysql::Pool::Create(o);
    ASSERT_TRUE(pool);
    slot_.Set(std::move(*pool));
  }
  bool Logged(std::string_view part) const {
    for (const auto& m : log_.Messages()) {
      if (m.find(part) != std::string::npos) return true;
    }
    return false;
  }

  kit::testing::LogCapture log_;
  mysql::PoolSlot slot_;
};

}  // namespace velko::schedules::ops
