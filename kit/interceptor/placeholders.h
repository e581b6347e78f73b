// Stand-ins for the server interceptors "LOGGING", "APM" and "TRANSACTION".
//
// Each has its final name and passes every request and reply through
// untouched, so that the route table's default interceptor list has its
// final shape. They are replaced by the real interceptors of the same names.
// Stateless and safe from any thread.
#pragma once

#include "kit/interceptor/interceptor.h"

namespace kit::interceptor {

// "LOGGING": for now does nothing.
InterceptorPtr LoggingServerInterceptor();
// "APM": for now does nothing.
InterceptorPtr ApmServerInterceptor();
// "TRANSACTION": for now does nothing.
InterceptorPtr TransactionInterceptor();

}  // namespace kit::interceptor
