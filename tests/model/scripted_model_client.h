// A model client for tests: answers from a script, in order, and records
// the system and user text of every call. A call past the end of the script
// fails with a Backend error, so a test that expects fewer calls sees it.
// Single-threaded, as every model client is used.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "model/client.h"

namespace vs::test {

class ScriptedModelClient final : public model::ModelClient {
 public:
  struct Call {
    std::string system;
    std::string user;
  };

  ScriptedModelClient() = default;
  explicit ScriptedModelClient(std::vector<std::string> answers) {
    for (std::string& a : answers) script_.emplace_back(std::move(a));
  }

  // Queues one answer, or one failed call.
  void answer(std::string text) { script_.emplace_back(std::move(text)); }
  void fail(model::AgentError e) { script_.emplace_back(vs::err(std::move(e))); }

  Result<std::string, model::AgentError> complete(std::string_view system,
                                                  std::string_view user) override {
    calls_.push_back({std::string(system), std::string(user)});
    if (script_.empty())
      return vs::err(model::AgentError::backend(model::AgentError::Fault::Transport,
                                                "the script has no answer left"));
    Result<std::string, model::AgentError> next = std::move(script_.front());
    script_.pop_front();
    return next;
  }

  std::pair<std::string, std::string> identity() const override { return {"scripted", "script"}; }

  const std::vector<Call>& calls() const { return calls_; }

 private:
  std::deque<Result<std::string, model::AgentError>> script_;
  std::vector<Call> calls_;
};

}  // namespace vs::test
