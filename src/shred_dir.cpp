// The directory walker.
#include "shred.h"
#include "shred_internal.h"

extern "C" {

int32_t shred_dir_internal(const char *path, shred_method method, int32_t passes,
                           int32_t recursive, const shred_context *context) {
    (void)method;
    (void)passes;
    (void)recursive;
    (void)context;
    if (path == nullptr || path[0] == '\0')
        return shred_detail::fail("Invalid directory path: NULL or empty");
    return shred_detail::fail("Directory walker not built yet: %s", path);
}

}  // extern "C"
