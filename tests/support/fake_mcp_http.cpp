/*
 * Picks a canned JSON-RPC reply for each request from its HTTP method, its id, its JSON-RPC method
 * and its tool name. The constructor gives the test server a handler that runs answer_lingering,
 * which takes the reply from answer and sets a hold on event streams. No state is kept between
 * requests, so they may come in any order.
 */
#include "support/fake_mcp_http.h"

#include "codec/json.h"

namespace vs::test {

namespace {

// No content-length is sent, so the client learns that the stream has ended only from the
// connection closing.
Reply stream(std::string body) {
  return Reply::raw("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream; charset=utf-8\r\nconnection: close\r\n\r\n" +
                    body);
}

Reply answer(const RecordedRequest& r);

Reply answer_lingering(const RecordedRequest& r, std::chrono::milliseconds linger) {
  Reply reply = answer(r);
  if (reply.bytes.find("text/event-stream") != std::string::npos) reply.hold = linger;
  return reply;
}

Reply answer(const RecordedRequest& r) {
  if (r.method == "GET")
    return stream(": keep-alive\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\","
                  "\"params\":{\"level\":\"info\"}}\n\n");
  auto msg = json::parse(r.body);
  if (!msg.ok() || !msg->is_object()) return Reply::make(400, R"({"error":"bad"})");
  // This comes before the method is looked at, so even an "initialize" without an id gets the 202.
  const json::Value* id = msg->get("id");
  if (id == nullptr) return Reply::raw("HTTP/1.1 202 Accepted\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  // The id goes back as JSON text, so the number 3 stays 3 and the string "a" keeps its quotes.
  const std::string rid = json::write(*id);
  const json::Value* method = msg->get("method");
  const std::string m = method && method->is_string() ? method->as_string() : "";
  const json::Value* params = msg->get("params");
  const json::Value* name = params && params->is_object() ? params->get("name") : nullptr;
  const std::string tool = name && name->is_string() ? name->as_string() : "";
  if (m == "initialize")
    return Reply::make(200, R"({"jsonrpc": "2.0", "id": )" + rid + R"(, "result": {"protocolVersion": "v1"}})",
                       {{"mcp-session-id", "sess-42"}});
  // The second notification splits its JSON over two data lines, the latter without a space after
  // the colon, so a reader must join them before parsing.
  if (m == "tools/call" && tool == "echo")
    return stream(
        "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"p\":1}}\n\n"
        "data: {\"jsonrpc\":\"2.0\",\n"
        "data:\"method\":\"notifications/progress\",\"params\":{\"p\":2}}\n\n"
        "data: {\"jsonrpc\":\"2.0\",\"id\":\"other\",\"result\":{}}\n\n"
        "data: {\"jsonrpc\":\"2.0\",\"id\":" +
        rid + ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"echoed\"}]}}\n\n");
  // The id 7 belongs to the server's own request; no answer to the caller's id follows.
  if (m == "tools/call" && tool == "ask")
    return stream("data: {\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"roots/list\"}\n\n");
  if (m == "tools/call" && tool == "fail")
    return Reply::make(500, R"({"jsonrpc":"2.0","id":)" + rid + R"(,"error":{"code":-32603,"message":"broken"}})");
  return Reply::make(200, R"({"jsonrpc":"2.0","id":)" + rid + R"(,"result":{"ok":true}})");
}

}  // namespace

FakeMcpHttp::FakeMcpHttp(std::chrono::milliseconds linger)
    : server_([linger](const RecordedRequest& r) { return answer_lingering(r, linger); }) {}

}  // namespace vs::test
