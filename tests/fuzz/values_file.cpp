// The values file reader. The values a file gives are written back as a
// YAML mapping of texts, which must read as the same names and values in
// the same order.
#include "codec/content.h"
#include "codec/yaml.h"
#include "commands/values.h"

#include "fuzz_target.h"

using namespace vs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ScratchFile file("flow.values.yaml");
  commands::BusinessValues values;
  const Path path(file.write(fuzz::as_text(data, size)));
  if (!commands::read_values_file(path, values)) {
    FUZZ_CHECK(values.empty(), "a refused file left values behind");
    return 0;
  }
  codec::Content doc = codec::Content::map();
  for (const auto& v : values) {
    FUZZ_CHECK(commands::values_file_may_set(v.name), v.name);
    doc.put(v.name, codec::Content::str(v.value));
  }
  const std::string written = values.empty() ? std::string("{}\n") : yaml::write(doc);
  commands::BusinessValues again;
  auto reread = commands::read_values_file(Path(file.write(written)), again);
  FUZZ_CHECK(reread.ok(), written + "\n" + reread.error());
  FUZZ_CHECK(again.size() == values.size(), written);
  for (size_t i = 0; i < values.size(); ++i) {
    FUZZ_CHECK(again[i].name == values[i].name && again[i].value == values[i].value,
               written + "\n" + again[i].name + "=" + again[i].value);
  }
  return 0;
}
