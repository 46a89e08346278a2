/* SPDX-License-Identifier: MIT */
/* Built with -Wpadded -Werror, in C99 and as C++: no struct of the public
   header may have a gap the compiler fills in. Then every field is checked
   to begin where the one before it ends, and each struct to end where its
   last field does, as the header promises; on a 64-bit ABI the offsets
   that 1.1 clients were built with are checked too. A field added to a
   struct gets its line in the table below. */
#include <shred.h>
#include <stddef.h>
#include <stdio.h>

struct field {
    const char *name;
    size_t offset;
    size_t size;
};

#define FIELD(type, member) {#type "." #member, offsetof(type, member), sizeof(((type *)0)->member)}
#define END(type) {#type " end", sizeof(type), 0}

static const struct field pattern_fields[] = {
    FIELD(shred_pattern, kind), FIELD(shred_pattern, byte), FIELD(shred_pattern, triple),
    END(shred_pattern)};

/* The first-tier context: its gap on 64-bit ABIs is an unnamed field,
   which offsetof cannot name, so on_progress is checked on its own. */
static const struct field context_fields[] = {FIELD(shred_context, cancel_flag),
                                              FIELD(shred_context, user_id)};

static const struct field options_fields[] = {
    FIELD(shred_options, size),    FIELD(shred_options, method),
    FIELD(shred_options, passes),  FIELD(shred_options, flags),
    FIELD(shred_options, threads),
#if UINTPTR_MAX > 0xFFFFFFFFu
    FIELD(shred_options, reserved),
#endif
    FIELD(shred_options, cancel),  FIELD(shred_options, on_event),
    FIELD(shred_options, user),    FIELD(shred_options, progress_interval_ms),
    FIELD(shred_options, reserved_tail), END(shred_options)};

static const struct field outcome_fields[] = {
    FIELD(shred_outcome, size),          FIELD(shred_outcome, error),
    FIELD(shred_outcome, message),       FIELD(shred_outcome, files_shredded),
    FIELD(shred_outcome, files_failed),  FIELD(shred_outcome, files_left),
    FIELD(shred_outcome, dirs_removed),  FIELD(shred_outcome, dirs_kept),
    FIELD(shred_outcome, symlinks_left), FIELD(shred_outcome, fifos_left),
    FIELD(shred_outcome, sockets_left),  FIELD(shred_outcome, devices_left),
    FIELD(shred_outcome, others_removed), FIELD(shred_outcome, bytes_written),
    FIELD(shred_outcome, passes_completed), FIELD(shred_outcome, duration_ms),
    FIELD(shred_outcome, dirs_left),     FIELD(shred_outcome, files_in_place),
    FIELD(shred_outcome, files_relocated), FIELD(shred_outcome, files_shared),
    FIELD(shred_outcome, files_inline),  FIELD(shred_outcome, files_encoded),
    FIELD(shred_outcome, files_placement_unknown), FIELD(shred_outcome, journal_checkpoints),
    FIELD(shred_outcome, files_copied), FIELD(shred_outcome, files_journaled),
    END(shred_outcome)};

static const struct field event_fields[] = {
    FIELD(shred_event, size),         FIELD(shred_event, kind),
    FIELD(shred_event, path),         FIELD(shred_event, file_size),
    FIELD(shred_event, link_count),   FIELD(shred_event, pass_index),
    FIELD(shred_event, pass_count),   FIELD(shred_event, pattern_kind),
    FIELD(shred_event, entry_type),   FIELD(shred_event, bytes_done),
    FIELD(shred_event, bytes_total),  FIELD(shred_event, reason),
    FIELD(shred_event, error),        FIELD(shred_event, message),
    FIELD(shred_event, placement),    FIELD(shred_event, reserved),
    FIELD(shred_event, stage),        FIELD(shred_event, reserved2),
    FIELD(shred_event, walk_files_total), FIELD(shred_event, walk_bytes_total),
    END(shred_event)};

static const struct field storage_fields[] = {
    FIELD(shred_storage, size),    FIELD(shred_storage, flags), FIELD(shred_storage, known),
    FIELD(shred_storage, fs_type), FIELD(shred_storage, source), END(shred_storage)};

static int failures = 0;

static void expect(int holds, const char *what, const char *name, size_t found, size_t wanted) {
    if (holds) return;
    printf("layout: %s %s at %zu, expected %zu\n", name, what, found, wanted);
    ++failures;
}

/* Each field, and the struct's end, where the field before it ends. */
static void check_contiguous(const struct field *fields, size_t count) {
    size_t k;
    expect(fields[0].offset == 0, "begins", fields[0].name, fields[0].offset, 0);
    for (k = 1; k < count; ++k) {
        size_t wanted = fields[k - 1].offset + fields[k - 1].size;
        expect(fields[k].offset == wanted, "begins", fields[k].name, fields[k].offset, wanted);
    }
}

#define COUNT(table) (sizeof(table) / sizeof(table)[0])

int main(void) {
    check_contiguous(pattern_fields, COUNT(pattern_fields));
    check_contiguous(context_fields, COUNT(context_fields));
    check_contiguous(options_fields, COUNT(options_fields));
    check_contiguous(outcome_fields, COUNT(outcome_fields));
    check_contiguous(event_fields, COUNT(event_fields));
    check_contiguous(storage_fields, COUNT(storage_fields));
    {
        /* user_id's end, rounded up to a pointer's alignment. */
        size_t after = offsetof(shred_context, user_id) + sizeof(int32_t);
        size_t wanted = (after + sizeof(void *) - 1) / sizeof(void *) * sizeof(void *);
        expect(offsetof(shred_context, on_progress) == wanted, "begins",
               "shred_context.on_progress", offsetof(shred_context, on_progress), wanted);
        expect(sizeof(shred_context) == wanted + sizeof(void *), "ends", "shred_context",
               sizeof(shred_context), wanted + sizeof(void *));
    }
#if UINTPTR_MAX > 0xFFFFFFFFu
    /* Where clients built against 1.1 on a 64-bit ABI have them. */
    expect(offsetof(shred_context, on_progress) == 16, "begins", "shred_context.on_progress",
           offsetof(shred_context, on_progress), 16);
    expect(offsetof(shred_options, cancel) == 24, "begins", "shred_options.cancel",
           offsetof(shred_options, cancel), 24);
    /* 1.1 ended at 48 bytes; 1.2 appends the progress pace. */
    expect(offsetof(shred_options, progress_interval_ms) == 48, "begins",
           "shred_options.progress_interval_ms", offsetof(shred_options, progress_interval_ms), 48);
    expect(sizeof(shred_options) == 56, "ends", "shred_options", sizeof(shred_options), 56);
#else
    /* No gap on a 32-bit ABI: cancel follows threads. */
    expect(offsetof(shred_options, cancel) == 20, "begins", "shred_options.cancel",
           offsetof(shred_options, cancel), 20);
#endif
    if (failures != 0) return 1;
    printf("layout: every field of the public structs where the header places it\n");
    return 0;
}
