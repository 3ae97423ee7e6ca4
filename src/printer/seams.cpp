#include "printer/seams.h"

#include "base/guarded.h"

namespace printer {

namespace {

base::Guarded<Timings> currentTimings{Timings{}};
base::Guarded<Seams> currentSeams;

}  // namespace

Timings timings() { return currentTimings.Get(); }
void SetTimingsForTest(const Timings& timings) { currentTimings.Set(timings); }
Seams seams() { return currentSeams.Get(); }
void SetSeamsForTest(const Seams& seams) { currentSeams.Set(seams); }

}  // namespace printer
