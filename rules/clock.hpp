#pragma once
// The rule engine's two time sources: the wall clock for the times it reports and judges
// schedules by, the steady clock for the intervals it measures (cool-downs, stays).
#include "common/clock.hpp"
