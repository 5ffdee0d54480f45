// The HTTP branch of the out-of-band check: one request, judged in the order
// status, body text, JSON path, header; the first failure is the verdict.

#include "base/http.h"
#include "base/unicode.h"
#include "driver/oob.h"
#include "driver/oob_detail.h"

namespace vs::driver::oob_detail {

Result<OobVerdict, DriverError> check_api(const OobProbe::Api& p, const AttemptLimits& limits) {
  std::string method = p.method;
  for (char& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  bool with_body;
  if (method == "GET" || method == "HEAD" || method == "DELETE") {
    with_body = false;
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    with_body = true;
  } else {
    return err(DriverError::element_query("unsupported http method '" + method + "' in api assertion"));
  }

  http::Request req;
  req.method = method;
  req.url = p.url;
  for (const auto& [name, value] : p.headers) req.headers.push_back({name, value});
  if (with_body) {
    if (p.body) {
      // A text body is sent as written, under the content type the step
      // declares (plain text when it declares none); any other body (a
      // mapping, a list, a number) is sent as JSON.
      bool has_type = false;
      for (const auto& [name, value] : p.headers)
        if (ascii_iequal(name, "content-type")) has_type = true;
      const bool text = p.body->is_string();
      if (!has_type) req.headers.push_back({"content-type", text ? "text/plain" : "application/json"});
      req.body = text ? p.body->as_string() : json::write(*p.body);
    } else {
      req.body = std::string();
    }
  }
  req.sensitive_headers = p.secret_headers;
  req.connect_timeout = limits.connect;
  req.total_timeout = limits.total;

  auto sent = http::send(req);
  if (!sent) return OobVerdict::fail("request failed: " + sent.error().message);
  const http::Response& resp = sent.value();
  const uint16_t status = resp.status;
  const std::string st = std::to_string(status);

  std::optional<std::string> header_value;
  if (p.header) header_value = joined_header(resp, *p.header);
  // Bytes that are not UTF-8 are replaced; a body over the cap reads as
  // the empty text.
  const std::string body = lossy_utf8(resp.body);

  if (p.status) {
    if (status != *p.status)
      return OobVerdict::fail("expected status " + std::to_string(*p.status) + ", got " + st);
  } else if (status < 200 || status > 299) {
    return OobVerdict::fail("expected a 2xx status, got " + st);
  }

  if (p.body_contains && body.find(*p.body_contains) == std::string::npos)
    return OobVerdict::fail("response body does not contain '" + *p.body_contains + "' (status " + st + ")");

  if (p.body_json) {
    const std::string& path = *p.body_json;
    auto doc = json::parse(body);
    if (!doc) return OobVerdict::fail("response body is not valid JSON (status " + st + ")");
    auto leaf_r = resolve_json_path(*doc, path);
    if (!leaf_r)
      return OobVerdict::fail("path '" + path + "' stops at segment '" + leaf_r.error() + "' (status " + st + ")");
    const json::Value& leaf = *leaf_r.value();
    if (p.count) {
      if (!leaf.is_array())
        return OobVerdict::fail("path '" + path + "' is " + std::string(json_kind(leaf)) +
                                ", count requires an array (status " + st + ")");
      uint64_t n = leaf.as_array().size();
      bool ok = p.count->kind == CountExpect::Kind::Exactly ? n == p.count->n : n >= p.count->n;
      if (!ok)
        return OobVerdict::fail("path '" + path + "' has " + std::to_string(n) + " elements, expected " +
                                p.count->text() + " (status " + st + ")");
    } else {
      if (leaf.is_array() || leaf.is_object())
        return OobVerdict::fail("path resolves to a non-scalar; assert a leaf value");
      if (p.equals)
        if (auto msg = compare_json_leaf(leaf, *p.equals, status)) return OobVerdict::fail(std::move(*msg));
    }
  }

  if (p.header)
    if (auto msg = check_header(*p.header, header_value, p.header_equals, p.header_contains, status))
      return OobVerdict::fail(std::move(*msg));

  return OobVerdict::pass(body);
}

}  // namespace vs::driver::oob_detail
