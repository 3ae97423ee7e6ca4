#include "printer/seams.h"

#include "base/guarded.h"

namespace printer {

namespace {

// Never destroyed: the module's tasks read them for as long as the process
// runs.
base::Guarded<Timings>& currentTimings = *new base::Guarded<Timings>(Timings{});
base::Guarded<Seams>& currentSeams = *new base::Guarded<Seams>();

}  // namespace

Timings timings() { return currentTimings.Get(); }
void SetTimingsForTest(const Timings& timings) { currentTimings.Set(timings); }
Seams seams() { return currentSeams.Get(); }
void SetSeamsForTest(const Seams& seams) { currentSeams.Set(seams); }

}  // namespace printer
