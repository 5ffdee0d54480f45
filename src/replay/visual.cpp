// The screenshot check of a replayed `visual_diff` assertion: one capture,
// the step's masks and the flow's redaction regions painted over it, a pixel
// comparison with the baseline minted at recording time, and on a mismatch
// the masked actual picture and a diff picture in the run directory's
// `visual` folder. The pixel and file work is the evidence layer's; this
// adds the replay's error shape.
#include <utility>

#include "evidence/baselines.h"
#include "replay/polling.h"
#include "replay/steps.h"

namespace vs::replay {

Result<std::optional<std::string>, ReplayError> check_visual(driver::AppDriver& driver, const std::string& baseline,
                                                            std::optional<double> threshold,
                                                            const std::vector<std::string>& masks,
                                                            const VisualPaths& paths) {
  const evidence::VisualPaths where{paths.baselines, paths.run_dir};
  // The driver answers rectangles in the pixels of its captures, so masks
  // and pictures already share one scale.
  return evidence::check_visual(driver, baseline, threshold, masks, paths.redaction, where, 1.0)
      .map_err(ReplayError::from_driver);
}

}  // namespace vs::replay
