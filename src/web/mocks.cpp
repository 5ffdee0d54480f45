/*
 * Answers a paused request from the staged mocks, or lets it continue when none fits. The first
 * fit in list order wins, so a mock for "/orders/1" must come before one for "/orders" with the
 * same method to be reached.
 */
#include "web/mocks.h"

namespace vs::web {

namespace {

std::vector<std::pair<std::string, std::string>> cors_headers() {
  return {{"access-control-allow-origin", "*"},
          {"access-control-allow-methods", "*"},
          {"access-control-allow-headers", "*"}};
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A plain, case-sensitive substring test with no wildcards; an empty substring occurs in every
// URL.
bool url_matches(const driver::WebMock& m, const std::string& url) {
  return url.find(m.url_contains) != std::string::npos;
}

}  // namespace

cdp::InterceptDecision mock_decision(const std::vector<driver::WebMock>& mocks,
                                     const cdp::PausedRequest& request) {
  const std::string method = ascii_upper(request.method);
  if (method == "OPTIONS") {
    // The mock's method is not checked here, because a preflight asks on behalf of a later
    // request. An OPTIONS request that leaves this loop fits no mock's URL, so the next loop
    // passes it on too.
    for (const auto& m : mocks) {
      if (url_matches(m, request.url)) {
        cdp::FulfillRequest f;
        f.status = 204;
        f.headers = cors_headers();
        return f;
      }
    }
  }
  for (const auto& m : mocks) {
    if (!url_matches(m, request.url)) continue;
    if (m.method && *m.method != method) continue;
    cdp::FulfillRequest f;
    f.status = m.status;
    f.headers = cors_headers();
    f.headers.emplace_back("content-type", m.content_type);
    f.body = m.body;
    return f;
  }
  return cdp::ContinueRequest{};
}

}  // namespace vs::web
