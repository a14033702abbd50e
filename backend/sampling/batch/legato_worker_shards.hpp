#pragma once
// The legato worker's run on a shard process of its own, as a batch renders
// its legato layers: a take that crashes the plug-in takes only its shard
// down (its pairs go to a fresh one, and a take that crashes two is a failed
// job), a take that outlives the take watchdog is stopped with its shard and
// is a failed job, and the run ends with the instrument of every take that
// was written and names the others.
#include <string>
#include <vector>

#include "common/value.hpp"
#include "sampling/engine/worker_protocol.hpp"
#include "sampling/legato/legato_run.hpp"

namespace qm::sampling {

// The run of `p` (the legato worker's parameters) on shard processes, their
// log and progress lines relayed through `out`; `payload` gives the take
// watchdog ("take_watchdog_s"). Without a state to give the shard it runs
// here, as sample_legato; pairs a shard handed back (it could not load)
// render here too. Throws as sample_legato: "All <n> legato jobs failed. ..."
// when no take was written.
LegatoRunResult sample_legato_on_shards(SampleLegatoParams p, const Json& payload, const EmitFn& out);

// The legato worker's entry with its run on shards.
int isolated_legato_worker_main(const std::vector<std::string>& argv);

}  // namespace qm::sampling
