/*
 * Routes a step by its form alone to the assertion grammar or the web sentence reader, and answers
 * other forms with an error.
 */
#include "grammar/sap.h"

#include "grammar/assertions.h"
#include "grammar/web.h"

namespace vs::grammar::sap {

RulesResult<Actions> resolve(const flow::FlowStep& step) {
  using Kind = flow::FlowStep::Kind;
  if (step.is(Kind::Assert)) return assertions::resolve(*step.text());
  if (step.is(Kind::Plain)) return web::resolve_plain(*step.text());
  return err(handled_before_dispatch(step));
}

}  // namespace vs::grammar::sap
