// SPDX-License-Identifier: MIT
// Background jobs: the fixed job table and one worker thread per job.
#ifndef SHRED_JOBS_H
#define SHRED_JOBS_H

namespace shred {

// Stops every job, joins every worker and frees every slot.
void stop_all_jobs();
// The same, then empties the table and numbers jobs from 1 again.
void reset_jobs();

// Marks the calling thread as one that runs a job's work (its worker, or a
// file worker of its walk), where a callback may run: such a thread must
// never reset or stop the job table that its own job lives in.
void mark_job_thread();
bool on_job_thread();

}  // namespace shred

#endif  // SHRED_JOBS_H
