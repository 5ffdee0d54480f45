// The request interceptor of staged network mocks.
#pragma once

#include <vector>

#include "driver/records.h"
#include "web/cdp.h"

namespace vs::web {

// Decides one paused request against the mocks, in staged order:
// - an OPTIONS request whose URL contains some mock's substring is a CORS
//   preflight: 204 with permissive access-control headers and no body;
// - else the first mock whose substring occurs in the URL and whose method
//   is absent or equals the request's method (upper-cased; the mock's is
//   compared as written) answers with its status, the access-control
//   headers, its content type and its body;
// - else the request continues unchanged.
cdp::InterceptDecision mock_decision(const std::vector<driver::WebMock>& mocks,
                                     const cdp::PausedRequest& request);

}  // namespace vs::web
