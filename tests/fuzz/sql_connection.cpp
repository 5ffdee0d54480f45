// Reading the secrets out of a connection string from the environment. The
// whole string comes first; every password the database client itself reads
// from the string is among them; a string naming another scheme is one
// that starts with it.
#include <libpq-fe.h>

#include <algorithm>
#include <string>

#include "driver/oob.h"
#include "fuzz_target.h"

using namespace vs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  if (input.find('\0') != std::string_view::npos) return 0;
  const std::vector<std::string> secrets = driver::sql_connection_secrets(input);
  if (input.empty()) {
    FUZZ_CHECK(secrets.empty(), "an empty string has no secrets");
    return 0;
  }
  FUZZ_CHECK(!secrets.empty() && secrets.front() == input, "the whole string comes first");
  for (const std::string& s : secrets) FUZZ_CHECK(!s.empty(), "an empty secret");

  const std::string text(input);
  char* error = nullptr;
  if (PQconninfoOption* options = PQconninfoParse(text.c_str(), &error)) {
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
      if (std::string_view(o->keyword) != "password" || o->val == nullptr || *o->val == '\0') continue;
      const std::string password = o->val;
      FUZZ_CHECK(std::find(secrets.begin(), secrets.end(), password) != secrets.end(), password);
    }
    PQconninfoFree(options);
  }
  PQfreemem(error);

  if (auto scheme = driver::foreign_sql_scheme(input))
    FUZZ_CHECK(input.substr(0, scheme->size() + 3) == *scheme + "://", *scheme);
  return 0;
}
