// SPDX-License-Identifier: MIT
// The layout check of layout.c, built as C++: the header's structs must be
// free of gaps there as well.
#include "layout.c"
