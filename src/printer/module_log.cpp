/*
 * Makes the printer logger on first call and never deletes it.
 */
#include "printer/module_log.h"

namespace printer {

const app::Logger& moduleLog() {
  static const app::Logger& log = *new app::Logger(app::GetLogger("printer"));
  return log;
}

}  // namespace printer
