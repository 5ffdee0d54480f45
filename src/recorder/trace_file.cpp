#include "recorder/trace_file.h"

#include <algorithm>
#include <chrono>

#include "base/fs.h"
#include "base/path.h"
#include "base/time.h"

namespace vs::recorder {

trace::EnvInfo env_info(driver::ScreenSize size) {
  trace::EnvInfo env;
  env.os = std::string(kTraceOs);
  env.resolution = {std::max<uint32_t>(size.width, 1), std::max<uint32_t>(size.height, 1)};
  return env;
}

std::string recorded_now() { return format_rfc3339_utc(std::chrono::system_clock::now()); }

void drop_superseded(std::vector<trace::Step>& steps, const std::set<size_t>& positions) {
  if (positions.empty()) return;
  std::vector<trace::Step> kept;
  kept.reserve(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!positions.contains(i)) kept.push_back(std::move(steps[i]));
  }
  for (size_t i = 0; i < kept.size(); ++i) kept[i].id = trace::numbered_id('s', i + 1);
  steps = std::move(kept);
}

Result<uint64_t, RecordError> write_trace(const std::string& path, const trace::Header& header,
                                          const std::vector<trace::Step>& steps) {
  std::string text = trace::header_line(header);
  text += '\n';
  for (const trace::Step& s : steps) {
    text += trace::step_line(s);
    text += '\n';
  }
  const std::optional<Path> folder = Path(path).parent();
  if (folder && !folder->empty()) {
    if (auto made = create_dir_all(folder->str()); !made)
      return err(RecordError(record_error::WriteTrace{path, std::move(made).error()}));
  }
  if (auto written = atomic_write(path, text); !written)
    return err(RecordError(record_error::WriteTrace{path, std::move(written).error()}));
  return static_cast<uint64_t>(steps.size());
}

}  // namespace vs::recorder
