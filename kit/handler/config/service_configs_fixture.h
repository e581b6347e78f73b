// What the service configuration tests share: a record with every section
// set (made in service_configs_fixture.cc). The tests are split into files by
// group so that none is slow to compile.
#pragma once

#include "kit/handler/config/service_configs.h"

namespace kit::handler::config::testdata {

ServiceConfigs Populated();

}  // namespace kit::handler::config::testdata
