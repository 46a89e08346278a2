// SPDX-License-Identifier: MIT
// Starting and stopping the library.
#include "texts.h"
#include "jobs.h"
#include "messages.h"
#include "random.h"
#include "shred.h"

namespace {

void reset_texts() {
    shred::clear_error();
    shred::publish_stats(0, 0, 0, 0);
}

}  // namespace

extern "C" {

int32_t shred_init(void) {
    // A callback on a job's own thread would free the slot its job runs in.
    if (shred::on_job_thread()) {
        shred::publish_error(MSG_INIT_FROM_JOB);
        return -1;
    }
    reset_texts();
    if (shred::random_device_open() != 0) {
        shred::publish_error(MSG_RANDOM_INIT);
        return -1;
    }
    shred::reset_jobs();
    // Emptying the table stops and joins jobs that were still running; their
    // last words (a cancellation message, a file's figures) land after the
    // reset above, so both texts are reset once more now that none is left.
    reset_texts();
    return 0;
}

void shred_cleanup(void) {
    if (shred::on_job_thread()) return;
    shred::stop_all_jobs();
    shred::random_device_close();
}

}  // extern "C"
