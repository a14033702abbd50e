#pragma once
// The analysis half of the loop engine in one include: input layout and
// signal primitives, the correlation window cache, stable sustain detection,
// the centroid drift penalty, candidate sources, period estimates, the
// static-synth seam model and the general seam score.
#include "analysis/loop_cache.hpp"
#include "analysis/loop_candidates.hpp"
#include "analysis/loop_drift.hpp"
#include "analysis/loop_layout.hpp"
#include "analysis/loop_period.hpp"
#include "analysis/loop_seam.hpp"
#include "analysis/loop_sustain.hpp"
#include "analysis/loop_synth_seam.hpp"
