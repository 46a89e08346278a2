// SPDX-License-Identifier: MIT
// Background jobs: the fixed job table and one worker thread per job.
#ifndef SHRED_JOBS_H
#define SHRED_JOBS_H

namespace shred {

// Stops every job, joins every worker and frees every slot.
void stop_all_jobs();
// The same, then empties the table and numbers jobs from 1 again.
void reset_jobs();

}  // namespace shred

#endif  // SHRED_JOBS_H
